// The review's pages: a preview of every page that will print, grouped by file, with a short
// list of the files that jumps to each group; the page choice of a PDF (pages tapped on and
// off, "Todas as páginas", a range typed on the keypad), a file taken out (after asking) and
// brought back, and a page seen large.
import { askConfirm, closeConfirm } from './confirm_dialog.js';
import {
  allChosen, allPages, bringBack, choosable, choosePages, formatRange, parseRange, takenOutItems,
  togglePage,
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
let reviewIds = []; // the files of the review in order, taken out or not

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
  const jump = document.createElement('nav');
  jump.id = 'rv-jump';
  jump.className = 'jump-list';
  jump.setAttribute('aria-label', 'Arquivos do pedido');
  jump.hidden = true;
  $('s-review').querySelector('.review-side h1').after(jump);
  const state = textElement('p', 'page-view-state', '');
  state.id = 'page-view-state';
  state.hidden = true;
  $('page-view-img').after(state);
  watchPrepared(showPreview);
}

// Starts the review of a newly frozen order: no notice, no open panel, every group drawn anew.
export function openReviewPages() {
  closeConfirm();
  closeRange();
  closePageView();
  for (const group of groups.values()) group.remove();
  groups = new Map();
  previews = new Map();
  reviewIds = orderItems().map((item) => item.id);
  renderGroups();
}

// Brings the groups in line with the order: every group shows its chosen pages, a file taken
// out stays listed, greyed, with the button that brings it back, and a file no longer in the
// review loses its group.
export function renderGroups() {
  const items = orderItems();
  const listed = reviewFiles();
  const box = $('rv-groups');
  for (const [id, group] of groups) {
    if (listed.some((file) => file.id === id)) continue;
    group.remove();
    groups.delete(id);
  }
  for (const file of listed) {
    if (!groups.has(file.id)) {
      const group = makeGroup(file);
      groups.set(file.id, group);
      box.append(group);
    }
    const out = !items.includes(file);
    groups.get(file.id).classList.toggle('out', out);
    if (out) fillTakenOut(groups.get(file.id));
    else fillGroup(groups.get(file.id), file);
  }
  renderJumpList(listed);
  $('rv-empty').hidden = items.length > 0;
  $('rv-help').hidden = items.length === 0;
  $('rv-help').textContent = items.some(choosable)
    ? 'Toque numa página para vê-la maior. Nos PDFs, toque no número para tirar ou pôr a página.'
    : 'Toque numa página para vê-la maior.';
}

// Returns the files of the review in order: those in the order and those taken out.
function reviewFiles() {
  const all = [...orderItems(), ...takenOutItems()];
  return reviewIds.map((id) => all.find((file) => file.id === id)).filter(Boolean);
}

// With several files, a short list at the top ("3 arquivos: curriculo, foto 1, foto 2") whose
// names jump to each file's pages.
function renderJumpList(files) {
  const jump = $('rv-jump');
  jump.hidden = files.length < 2;
  if (jump.hidden) return jump.replaceChildren();
  const parts = [textElement('span', 'jump-count', `${files.length} arquivos: `)];
  files.forEach((file, i) => {
    if (i > 0) parts.push(document.createTextNode(', '));
    const link = textElement('button', 'jump-to', file.name);
    link.type = 'button';
    link.addEventListener('click', () => jumpTo(file.id));
    parts.push(link);
  });
  jump.replaceChildren(...parts);
}

// Brings the group of file `id` into view, its name first.
function jumpTo(id) {
  const group = groups.get(id);
  if (!group) return;
  group.scrollIntoView({ block: 'start' });
  group.querySelector('.group-name').focus({ preventScroll: true });
}

function makeGroup(item) {
  const group = document.createElement('section');
  group.className = 'page-group card';
  group.setAttribute('aria-label', item.name);
  const head = document.createElement('div');
  head.className = 'group-head';
  const name = textElement('h2', 'group-name', item.name);
  name.tabIndex = -1;
  head.append(name, textElement('span', 'group-info', ''));
  group.append(head);
  const out = document.createElement('div');
  out.className = 'group-out';
  const back = textElement('button', 'btn primary group-back', 'Incluir de novo');
  back.type = 'button';
  back.addEventListener('click', () => includeAgain(item.id));
  out.append(textElement('p', 'group-out-text', 'Nenhuma página deste arquivo será impressa.'), back);
  group.append(out);
  if (choosable(item)) {
    const actions = document.createElement('div');
    actions.className = 'group-actions';
    const all = textElement('button', 'btn group-all', '');
    all.type = 'button';
    const mark = textElement('span', 'group-all-mark', '✓');
    mark.setAttribute('aria-hidden', 'true');
    all.append(mark, document.createTextNode('Todas as páginas'));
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
  // Over a page not chosen: a strong veil that says so.
  preview.append(textElement('span', 'preview-veil', 'Não será impressa'));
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

// Shows a file taken out of the order in its group: greyed, with "Incluir de novo".
function fillTakenOut(group) {
  group.querySelector('.group-info').textContent = 'Fora do pedido';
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

// Takes page `n` of file `id` out of the choice when it is in, else puts it in. Returns
// whether the choice changed (taking out a file's last page asks first).
function togglePick(id, n) {
  const current = orderItems().find((i) => i.id === id);
  return current ? changeChoice(id, togglePage(current.chosen, n)) : Promise.resolve(false);
}

// Sets the pages of file `id` and redraws. A choice of no page asks first whether to take the
// file out of the order; kept, nothing changes. Resolves whether the choice changed.
async function changeChoice(id, pages) {
  const item = orderItems().find((i) => i.id === id);
  if (!item) return false;
  if (pages.length === 0) {
    const take = await askConfirm($('s-review'), `Tirar ${item.name} do pedido?`, 'Tirar', 'Manter');
    if (!take || !orderItems().includes(item)) return false;
  }
  choosePages(id, pages);
  onChange();
  return true;
}

// "Incluir de novo": the file comes back with every page; copies and the other files'
// choices stay as they are.
function includeAgain(id) {
  if (bringBack(id, reviewIds)) onChange();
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

// Shows whether the page seen large is chosen (for a PDF of several pages): on the page, a
// line and a veil when it will not print; the button says what it will do.
function showViewedPick() {
  const button = $('btn-page-view-pick');
  const current = viewing && orderItems().find((i) => i.id === viewing.item.id);
  const shown = Boolean(current && choosable(current));
  const on = shown && current.chosen.includes(viewing.n);
  button.hidden = !shown;
  $('page-view-img').classList.toggle('off', shown && !on);
  const state = $('page-view-state');
  state.hidden = !shown;
  state.classList.toggle('off', !on);
  state.textContent = on ? '✓ Esta página será impressa' : 'Esta página não será impressa';
  button.textContent = on ? 'Não imprimir esta página' : 'Imprimir esta página';
}

// The large view's button: the page seen goes in or out of the choice; when its file leaves
// the order, the view closes.
async function toggleViewedPage() {
  if (!viewing) return;
  const seen = viewing;
  await togglePick(seen.item.id, seen.n);
  if (viewing !== seen) return;
  if (orderItems().some((i) => i.id === seen.item.id)) showViewedPick();
  else closePageView();
}

function closePageView() {
  viewing = null;
  $('page-view').hidden = true;
  $('page-view-img').replaceChildren();
  $('page-view-img').classList.remove('off');
}

function textElement(tag, className, text) {
  const el = document.createElement(tag);
  el.className = className;
  el.textContent = text;
  return el;
}
