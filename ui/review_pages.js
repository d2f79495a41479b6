// The review's pages: a preview of every page that will print, grouped by file, the page
// choice of a PDF (pages tapped on and off, "Todas as páginas", a range typed on the keypad),
// and a page seen large.
import {
  allChosen, allPages, choosable, choosePages, formatRange, parseRange, togglePage,
} from './page_choice.js';
import { preparedPreview, preparedSheet, sheetKey, watchPrepared } from './prepare.js';
import { orderItems } from './state.js';
import { $, showText } from './shell.js';

const RANGE_KEYS = ['1', '2', '3', '4', '5', '6', '7', '8', '9', '-', '0', ',', '⌫'];
const MAX_RANGE_TEXT = 60;

let onChange = () => {};
let groups = new Map(); // file id -> its group element
let previews = new Map(); // sheet key -> the preview's picture box
let rangeFor = null; // the file whose range is being typed, or null
let rangeText = '';
let viewing = null; // the page seen large: { item, n }, or null

// Wires the keypad and the large view once; `changed()` is called after every change of the
// choice, to redraw the count, the total and the order.
export function setUpReviewPages(changed) {
  onChange = changed;
  const keys = RANGE_KEYS.map((key) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = key === '⌫' ? 'rkey wide' : 'rkey';
    button.textContent = key;
    if (key === '⌫') button.setAttribute('aria-label', 'Apagar');
    button.addEventListener('click', () => pressRangeKey(key));
    return button;
  });
  $('range-keys').replaceChildren(...keys);
  $('btn-range-ok').addEventListener('click', applyRange);
  $('btn-range-cancel').addEventListener('click', closeRange);
  $('btn-page-view-close').addEventListener('click', closePageView);
  $('btn-page-view-pick').addEventListener('click', toggleViewedPage);
  watchPrepared(showPreview);
}

// Starts the review of a newly frozen order: no notice, no open panel, every group drawn anew.
export function openReviewPages() {
  showText($('rv-left-out'), '');
  closeRange();
  closePageView();
  for (const group of groups.values()) group.remove();
  groups = new Map();
  previews = new Map();
  renderGroups();
}

// Brings the groups in line with the order: a file that left it loses its group, and every
// group shows its chosen pages.
export function renderGroups() {
  const items = orderItems();
  const box = $('rv-groups');
  for (const [id, group] of groups) {
    if (items.some((item) => item.id === id)) continue;
    group.remove();
    groups.delete(id);
  }
  for (const item of items) {
    if (!groups.has(item.id)) {
      const group = makeGroup(item);
      groups.set(item.id, group);
      box.append(group);
    }
    fillGroup(groups.get(item.id), item);
  }
  $('rv-empty').hidden = items.length > 0;
  $('rv-help').hidden = items.length === 0;
  $('rv-help').textContent = items.some(choosable)
    ? 'Toque numa página para vê-la maior. Nos PDFs, toque no número para tirar ou pôr a página.'
    : 'Toque numa página para vê-la maior.';
}

function makeGroup(item) {
  const group = document.createElement('section');
  group.className = 'page-group card';
  group.setAttribute('aria-label', item.name);
  const head = document.createElement('div');
  head.className = 'group-head';
  head.append(textElement('h2', 'group-name', item.name), textElement('span', 'group-info', ''));
  group.append(head);
  if (choosable(item)) {
    const actions = document.createElement('div');
    actions.className = 'group-actions';
    const all = textElement('button', 'btn group-all', 'Todas as páginas');
    all.type = 'button';
    all.addEventListener('click', () => changeChoice(item.id, allPages(item.total)));
    const range = textElement('button', 'btn group-range', 'Digitar páginas');
    range.type = 'button';
    range.setAttribute('aria-label', `Digitar páginas de ${item.name}`);
    range.addEventListener('click', () => openRange(item.id));
    actions.append(all, range);
    group.append(actions);
  }
  const grid = document.createElement('div');
  grid.className = 'previews';
  for (let n = 1; n <= item.total; n++) grid.append(makePreview(item, n));
  group.append(grid);
  return group;
}

function makePreview(item, n) {
  const key = sheetKey(item.id, n);
  const preview = document.createElement('div');
  preview.className = 'preview';
  preview.pageNumber = n;
  const look = document.createElement('button');
  look.type = 'button';
  look.className = 'preview-look';
  look.setAttribute('aria-label', `Ver a página ${n} de ${item.name} maior`);
  look.addEventListener('click', () => openPageView(item, n));
  look.pageNumber = n;
  preview.append(look);
  previews.set(key, look);
  showPreview(key);
  if (choosable(item)) {
    const pick = document.createElement('button');
    pick.type = 'button';
    pick.className = 'preview-pick';
    pick.setAttribute('aria-label', `Imprimir a página ${n}`);
    pick.append(textElement('span', 'pick-mark', ''), textElement('span', 'pick-number', String(n)));
    pick.addEventListener('click', () => togglePick(item.id, n));
    preview.append(pick);
  } else {
    preview.append(textElement('span', 'preview-number', item.kind === 'pdf' ? `Página ${n}` : 'Foto'));
  }
  return preview;
}

// Shows the preview of sheet `key` in its box: the picture once drawn, else the page number
// (a page beyond what the kiosk holds at once is never drawn: no spinner that never ends).
function showPreview(key) {
  if (viewing && sheetKey(viewing.item.id, viewing.n) === key) openPageView(viewing.item, viewing.n);
  const look = previews.get(key);
  if (!look) return;
  const src = preparedPreview(key);
  if (look.shown === src) return;
  look.shown = src;
  if (src) {
    const img = document.createElement('img');
    img.src = src;
    img.alt = '';
    look.replaceChildren(img);
  } else {
    look.replaceChildren(textElement('span', 'preview-wait', String(look.pageNumber)));
  }
}

// Shows which pages of `item` are chosen in its group.
function fillGroup(group, item) {
  const info = group.querySelector('.group-info');
  if (!choosable(item)) info.textContent = item.kind === 'pdf' ? '1 página' : 'Foto · 1 página';
  else if (allChosen(item)) info.textContent = `Todas as ${item.total} páginas`;
  else info.textContent = `${item.pages} de ${item.total} páginas: ${formatRange(item.chosen)}`;
  const all = group.querySelector('.group-all');
  all?.setAttribute('aria-pressed', String(allChosen(item)));
  const chosen = new Set(item.chosen);
  for (const preview of group.querySelectorAll('.preview')) {
    const on = chosen.has(preview.pageNumber);
    preview.classList.toggle('off', !on);
    preview.querySelector('.preview-pick')?.setAttribute('aria-pressed', String(on));
    const mark = preview.querySelector('.pick-mark');
    if (mark) mark.textContent = on ? '✓' : '';
  }
}

// Takes page `n` of file `id` out of the choice when it is in, else puts it in.
function togglePick(id, n) {
  const current = orderItems().find((i) => i.id === id);
  if (current) changeChoice(id, togglePage(current.chosen, n));
}

// Sets the pages of file `id` and redraws; says so when the file left the order.
function changeChoice(id, pages) {
  const removed = choosePages(id, pages);
  if (removed) {
    showText($('rv-left-out'), `“${removed}” saiu do pedido: nenhuma página escolhida. Para imprimir esse arquivo, toque em Voltar.`);
  }
  onChange();
}

function openRange(id) {
  const item = orderItems().find((i) => i.id === id);
  if (!item) return;
  rangeFor = id;
  rangeText = allChosen(item) ? '' : formatRange(item.chosen);
  $('range-title').textContent = `Páginas de ${item.name}`;
  $('range-help').textContent = `O arquivo tem ${item.total} páginas. Exemplo: 1-3, 5`;
  showText($('range-error'), '');
  renderRangeText();
  $('range-pad').hidden = false;
}

function closeRange() {
  rangeFor = null;
  $('range-pad').hidden = true;
}

function pressRangeKey(key) {
  showText($('range-error'), '');
  if (key === '⌫') rangeText = rangeText.endsWith(', ') ? rangeText.slice(0, -2) : rangeText.slice(0, -1);
  else if (rangeText.length >= MAX_RANGE_TEXT) return;
  else rangeText += key === ',' ? ', ' : key;
  renderRangeText();
}

function renderRangeText() {
  $('range-text').textContent = rangeText || ' ';
  $('btn-range-ok').disabled = rangeText.trim() === '';
}

// "Aplicar": a range that reads sets the pages; else its message shows and nothing changes.
function applyRange() {
  const item = orderItems().find((i) => i.id === rangeFor);
  if (!item) return closeRange();
  const result = parseRange(rangeText, item.total);
  if (result.error) return showText($('range-error'), result.error);
  closeRange();
  changeChoice(item.id, result.pages);
}

// Shows page `n` of `item` large: its sheet once drawn, else its preview.
function openPageView(item, n) {
  const key = sheetKey(item.id, n);
  const src = preparedSheet(key) || preparedPreview(key);
  viewing = { item, n };
  $('page-view-title').textContent = item.kind === 'pdf' ? `${item.name} · página ${n} de ${item.total}` : item.name;
  const box = $('page-view-img');
  if (src) {
    const img = document.createElement('img');
    img.src = src;
    img.alt = `Página ${n} de ${item.name}`;
    box.replaceChildren(img);
  } else {
    box.replaceChildren(textElement('span', 'spinner big', ''), textElement('p', 'muted', 'Preparando a página…'));
  }
  showViewedPick();
  $('page-view').hidden = false;
}

// Shows whether the page seen large is chosen, on its button (for a PDF of several pages).
function showViewedPick() {
  const button = $('btn-page-view-pick');
  const current = viewing && orderItems().find((i) => i.id === viewing.item.id);
  button.hidden = !current || !choosable(current);
  if (button.hidden) return;
  const on = current.chosen.includes(viewing.n);
  button.setAttribute('aria-pressed', String(on));
  button.textContent = on ? '✓ Imprimir esta página' : 'Imprimir esta página';
}

// The large view's button: the page seen goes in or out of the choice; when its file leaves
// the order, the view closes.
function toggleViewedPage() {
  if (!viewing) return;
  togglePick(viewing.item.id, viewing.n);
  if (orderItems().some((i) => i.id === viewing.item.id)) showViewedPick();
  else closePageView();
}

function closePageView() {
  viewing = null;
  $('page-view').hidden = true;
  $('page-view-img').replaceChildren();
}

function textElement(tag, className, text) {
  const el = document.createElement(tag);
  el.className = className;
  el.textContent = text;
  return el;
}
