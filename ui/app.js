// The kiosk screen: start-up, the visit from welcome to review, and the idle return.
import { api, apiOr, KEY, readObject, setLockHandler } from './api.js';
import { lockAdmin, openAdmin } from './admin.js';
import {
  buildVoucherKeys, cancelPayment, changeCopies, chooseMethod, openVoucher, pay, printOrPay,
  redeemVoucher, renderReview, retryPayment, stopPayTimer,
} from './checkout.js';
import { readItem, renderTiles } from './documents.js';
import { money } from './money.js';
import { S, setting } from './state.js';
import { $, cancelFinish, hooks, show, showText } from './shell.js';

const WELCOME_REFRESH_MS = 60000;
const POLL_MS = 1500;
const IDLE_CHECK_MS = 2000;
const EMPTY_SELECT_GRACE_MS = 180000;
const IDLE_SCREENS = ['select', 'review', 'method', 'voucher'];

// Reads the kiosk state and redraws the name, price line, notice and Wi-Fi card.
export async function refreshState() {
  let state;
  try {
    state = await api('/api/state');
  } catch {
    return;
  }
  if (!state.settings) return;
  S.state = state;
  const name = state.settings.kioskName || 'Dorvela';
  $('kiosk-name').textContent = name;
  document.title = name;
  const price = state.settings.pricePerPageCents || 0;
  showText($('price-line'), price > 0 ? `${money(price)} por página · pagamento com Pix` : '');
  showText($('welcome-notice'), price > 0 && !state.pixReady
    ? 'Pagamento Pix não configurado. Atendente: toque em Configurações.' : '');
  renderWifi(await apiOr('/api/wifi-qr', undefined, {}));
}

function renderWifi(wifi) {
  $('wifi-card').hidden = !wifi.svg;
  if (!wifi.svg) return;
  $('wifi-qr').innerHTML = wifi.svg;
  $('wifi-name').textContent = wifi.name || '';
  $('wifi-pass').textContent = wifi.password || '';
  $('wifi-pass-row').hidden = !wifi.password;
}

let visit = 0;

// Starts (or restarts) a visit: copies 1, the select screen, new upload links.
async function startVisit() {
  const thisVisit = ++visit;
  refreshState();
  S.copies = 1;
  showPlaceholder();
  show('select');
  renderItems();
  const links = await apiOr('/api/upload/open', {}, {});
  if (thisVisit !== visit || S.screen !== 'select') return;
  renderLinks(links);
}

function renderLinks(links) {
  const local = $('local-qr');
  if (links.svg) local.innerHTML = links.svg;
  local.hidden = !links.svg;
  showText($('local-error'), links.svg ? '' : links.localError || links.error || '');
  const relay = Boolean(links.relaySvg || links.relayError);
  $('relay-col').hidden = !relay;
  $('qr-columns').classList.toggle('two', relay);
  const relayBox = $('relay-qr');
  if (links.relaySvg) relayBox.innerHTML = links.relaySvg;
  relayBox.hidden = !links.relaySvg;
  showText($('relay-error'), links.relaySvg ? '' : links.relayError || '');
  $('step-camera').textContent = links.svg && links.relaySvg
    ? 'Abra a câmera do celular e aponte para um dos QR Codes'
    : 'Abra a câmera do celular e aponte para o QR Code';
}

// Puts "Preparando…" into the local QR box until new links arrive; hides the relay column.
function showPlaceholder() {
  const local = $('local-qr');
  local.textContent = 'Preparando…';
  local.hidden = false;
  $('local-error').hidden = true;
  $('relay-col').hidden = true;
  $('qr-columns').classList.remove('two');
}

// Ends the visit and returns to the welcome screen.
export async function reset() {
  visit++;
  stopPayTimer();
  cancelFinish();
  Object.assign(S, { items: [], meta: {}, payment: null, paidId: null, voucherBalance: null, method: null, copies: 1 });
  $('print-root').replaceChildren();
  await apiOr('/api/reset', {}, {});
  showPlaceholder();
  $('add-error').hidden = true;
  show('welcome');
  refreshState();
}

let polling = false;

// Lists the items on the select screen and starts reading new ones.
async function pollItems() {
  if (S.screen !== 'select' || polling) return;
  polling = true;
  const answer = await apiOr('/api/items', undefined, {}).finally(() => { polling = false; });
  const items = Array.isArray(answer.items) ? answer.items : [];
  if (S.screen !== 'select') return;
  if (items.map((i) => i.id).join('\n') === S.items.map((i) => i.id).join('\n')) return;
  S.items = items;
  renderItems();
  for (const item of items) {
    if (!S.meta[item.id]) readItem(item);
  }
}

function isReading(item) {
  const meta = S.meta[item.id];
  return !meta || (!(meta.pages > 0) && !meta.error);
}

// Redraws the item count, the tiles and the continue button.
function renderItems() {
  const count = S.items.length;
  $('item-count').textContent = count ? `${count} de ${setting('maxItems', 0)}` : '';
  const grid = $('tiles');
  if (count === 0) {
    const empty = document.createElement('p');
    empty.className = 'muted empty';
    empty.textContent = 'Nenhum arquivo ainda. Os arquivos enviados aparecem aqui.';
    grid.replaceChildren(empty);
  } else {
    renderTiles(grid, S.items, removeItem);
  }
  const reading = S.items.some(isReading);
  const anyPages = S.items.some((item) => S.meta[item.id]?.pages > 0);
  const button = $('btn-continue');
  button.disabled = reading || !anyPages;
  button.textContent = reading ? 'Lendo arquivos…' : 'Continuar';
}

async function removeItem(item) {
  await apiOr('/api/items/remove', { id: item.id }, {});
  S.items = S.items.filter((i) => i.id !== item.id);
  delete S.meta[item.id];
  renderItems();
}

// Sends the files chosen on the kiosk computer one after the other.
async function addLocalFiles(input) {
  const files = [...input.files];
  input.value = '';
  const errorLine = $('add-error');
  errorLine.hidden = true;
  for (const file of files) {
    const failure = await sendLocalFile(file);
    if (failure !== null) showText(errorLine, `${file.name}: ${failure}`);
  }
  pollItems();
}

// Posts one file to the service; returns null when it was added, else the refusal.
async function sendLocalFile(file) {
  try {
    const res = await fetch(`/api/local/add?name=${encodeURIComponent(file.name)}`, {
      method: 'POST',
      headers: { 'X-Kiosk-Key': KEY, 'Content-Type': file.type || 'application/octet-stream' },
      body: file,
    });
    const answer = await readObject(res);
    if (answer.ok === true) return null;
    return answer.message || 'não foi possível adicionar.';
  } catch {
    return 'não foi possível adicionar.';
  }
}

async function continueToReview() {
  apiOr('/api/upload/close', {}, {});
  await refreshState();
  renderReview();
  show('review');
}

function checkIdle() {
  if (!S.state || !IDLE_SCREENS.includes(S.screen)) return;
  const idle = Date.now() - S.lastTouch;
  if (S.screen === 'select' && S.items.length === 0 && idle < EMPTY_SELECT_GRACE_MS) return;
  if (idle > setting('idleTimeoutSeconds', 0) * 1000) reset();
}

function trackTouches() {
  const touched = () => { S.lastTouch = Date.now(); };
  window.addEventListener('pointerdown', touched, true);
  window.addEventListener('keydown', touched, true);
  window.addEventListener('contextmenu', (e) => e.preventDefault());
  window.addEventListener('wheel', (e) => { if (e.ctrlKey) e.preventDefault(); }, { passive: false });
}

function on(id, handler) {
  $(id).addEventListener('click', handler);
}

function wireButtons() {
  on('btn-start', startVisit);
  on('btn-admin', openAdmin);
  on('btn-select-cancel', reset);
  on('btn-continue', continueToReview);
  on('btn-review-back', startVisit);
  on('btn-minus', () => changeCopies(-1));
  on('btn-plus', () => changeCopies(1));
  on('btn-print', printOrPay);
  on('m-pix', () => pay('pix'));
  on('m-card', () => pay('card'));
  on('m-voucher', openVoucher);
  on('btn-method-back', () => { renderReview(); show('review'); });
  on('btn-voucher-back', chooseMethod);
  on('btn-voucher-use', redeemVoucher);
  on('btn-pay-retry', retryPayment);
  on('btn-pay-cancel', cancelPayment);
  on('btn-done', reset);
  $('pick-photos').addEventListener('change', (e) => addLocalFiles(e.target));
  $('pick-pdfs').addEventListener('change', (e) => addLocalFiles(e.target));
}

function start() {
  Object.assign(hooks, { reset, refreshState, renderItems });
  setLockHandler(lockAdmin);
  trackTouches();
  wireButtons();
  buildVoucherKeys();
  refreshState();
  show('welcome');
  setInterval(() => { if (S.screen === 'welcome') refreshState(); }, WELCOME_REFRESH_MS);
  setInterval(pollItems, POLL_MS);
  setInterval(checkIdle, IDLE_CHECK_MS);
}

start();
