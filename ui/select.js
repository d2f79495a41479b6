// The select screen: the upload QR codes, the tiles of the visit's files, files picked on
// this computer, and the way on to the review.
import { apiOr, fetchWithin, KEY, reloadForNewKey } from './api.js';
import { readItem, renderTiles } from './documents.js';
import { openReview } from './review.js';
import { S, currentVisit, freezeOrder, setting } from './state.js';
import { $, show, showText } from './shell.js';
import { refreshState } from './welcome.js';

// Shows the upload links as QR codes, or why a way could not open.
export function renderLinks(links) {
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
export function showPlaceholder() {
  const local = $('local-qr');
  local.textContent = 'Preparando…';
  local.hidden = false;
  $('local-error').hidden = true;
  $('relay-col').hidden = true;
  $('qr-columns').classList.remove('two');
}

let polling = false;

// Returns the visit's files as the screen keeps them: the listed items (a document being
// converted has `converting`), then the documents whose conversion failed (kind "failed",
// with their `error`).
function listedFiles(answer) {
  const items = Array.isArray(answer.items) ? answer.items : [];
  const failed = Array.isArray(answer.failed) ? answer.failed : [];
  return [
    ...items.map((i) => ({ id: i.id, name: i.name, kind: i.kind, converting: i.converting === true })),
    ...failed.map((f) => ({ id: f.id, name: f.name, kind: 'failed', error: String(f.error || '') })),
  ];
}

// Returns a text that changes whenever the files or their conversions do.
function filesLook(items) {
  return items.map((i) => `${i.id} ${i.kind} ${i.converting ? 1 : 0}`).join('\n');
}

// Lists the items on the select screen and starts reading new ones, each once it is a PDF or
// a photo (a document is read when its conversion has ended).
export async function pollItems() {
  if (S.screen !== 'select' || polling) return;
  polling = true;
  const answer = await apiOr('/api/items', undefined, {}).finally(() => { polling = false; });
  const items = listedFiles(answer);
  if (S.screen !== 'select') return;
  if (filesLook(items) === filesLook(S.items)) return;
  S.items = items;
  for (const item of items) {
    const meta = S.meta[item.id];
    if (item.kind === 'failed') S.meta[item.id] = { pages: 0, thumb: '', error: item.error };
    else if (item.converting) S.meta[item.id] = { pages: 0, thumb: '', error: '', converting: true };
    else if (!meta || meta.converting) queueRead(item);
  }
  renderItems();
}

// At most this many files are read at once: each read holds a whole document or photo.
const READS_AT_ONCE = 2;
const waitingReads = [];
let readsRunning = 0;

// Counts `item` as being read and reads it as soon as fewer than READS_AT_ONCE reads run.
function queueRead(item) {
  S.meta[item.id] = { pages: 0, thumb: '', error: '' };
  waitingReads.push(item);
  startReads();
}

function startReads() {
  while (readsRunning < READS_AT_ONCE && waitingReads.length > 0) {
    const item = waitingReads.shift();
    if (!S.items.some((i) => i.id === item.id)) continue; // removed, or another visit
    readsRunning++;
    readItem(item).finally(() => {
      readsRunning--;
      renderItems();
      startReads();
    });
  }
}

// A document being converted counts as being read: the review waits for its pages.
function isReading(item) {
  const meta = S.meta[item.id];
  return !meta || (!(meta.pages > 0) && !meta.error);
}

// Redraws the item count, the tiles and the continue button.
export function renderItems() {
  const count = S.items.filter((item) => item.kind !== 'failed').length;
  $('item-count').textContent = count ? `${count} de ${setting('maxItems', 0)}` : '';
  const grid = $('tiles');
  if (S.items.length === 0) {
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

// Sends the files chosen on the kiosk computer one after the other, as long as their visit
// lasts: none of them reaches the next customer's.
export async function addLocalFiles(input) {
  const files = [...input.files];
  input.value = '';
  const errorLine = $('add-error');
  errorLine.hidden = true;
  const thisVisit = currentVisit();
  for (const file of files) {
    if (currentVisit() !== thisVisit) return;
    const failure = await sendLocalFile(file);
    if (failure !== null && currentVisit() === thisVisit) showText(errorLine, `${file.name}: ${failure}`);
  }
  if (currentVisit() === thisVisit) pollItems();
}

// A document's answer waits for its conversion: the converter's queue, then up to a minute.
const LOCAL_ADD_LIMIT_MS = 60000;
const LOCAL_DOCUMENT_LIMIT_MS = 600000;
const FILE_KINDS = /\.(pdf|jpe?g|png|heic|heif|webp|gif|bmp)$/i;

// Posts one file to the service; returns null when it was added, else the refusal.
async function sendLocalFile(file) {
  try {
    const { res, data: answer } = await fetchWithin(`/api/local/add?name=${encodeURIComponent(file.name)}`, {
      method: 'POST',
      headers: { 'X-Kiosk-Key': KEY, 'Content-Type': file.type || 'application/octet-stream' },
      body: file,
    }, FILE_KINDS.test(file.name) ? LOCAL_ADD_LIMIT_MS : LOCAL_DOCUMENT_LIMIT_MS);
    if (res.status === 403) reloadForNewKey();
    if (answer.ok === true) return null;
    return answer.message || 'não foi possível adicionar.';
  } catch {
    return 'não foi possível adicionar.';
  }
}

// "Continuar": closes the upload ways and shows the review.
export async function continueToReview() {
  apiOr('/api/upload/close', {}, {});
  await refreshState();
  freezeOrder();
  openReview();
  show('review');
}
