// Sheets prepared ahead of the print: drawn in the background from the moment the review
// opens, while the customer chooses pages and copies and pays, so that the print follows the
// approval at once. Each page is drawn once, with a small preview for the review: the chosen
// pages first, in print order, then the others (for their previews). A changed choice of pages
// or copies draws only pages not drawn yet; a file that leaves the order drops its sheets.
import { drawSheets } from './documents.js';
import { S, pageKey } from './state.js';

// Beyond these the kiosk cannot print safely: the sheets of the distinct pages are held in the
// browser at once (about 1 MiB each), and the print job holds every printed page.
export const MAX_SHEETS = 500;
export const MAX_PRINTED_PAGES = 2000;

// Returns whether `pages` distinct pages printed `copies` times are within what the kiosk can
// print safely.
export function fitsKiosk(pages, copies) {
  return pages <= MAX_SHEETS && pages * copies <= MAX_PRINTED_PAGES;
}

// Returns the key of the sheet of page `n` of the file `id`.
export function sheetKey(id, n) {
  return pageKey(id, n);
}

const held = new Map(); // key -> { sheet, preview }: the sheets drawn
const busy = new Set(); // keys of the sheets being drawn
const watchers = new Set(); // each called with a key when its sheet is drawn or dropped
let pages = []; // every page of the order's files: { item, n, key, chosen }, the chosen first
let allowed = false; // whether the order may be drawn (it fits the kiosk)
let drawing = null; // { abort, ended }: the drawing under way
let look = { gray: false, detect: false }; // how sheets are drawn: in gray; told colour or not

// Returns the page count and the chosen pages of `item`: an item of the frozen order carries
// them; any other item is printed whole, with its count in `meta`.
function pagesOf(item, meta) {
  const total = item.total ?? (meta[item.id]?.pages || 0);
  const chosen = item.chosen ?? Array.from({ length: total }, (_, i) => i + 1);
  return { total, chosen };
}

// Makes `items` the order to draw: its pages, the chosen first in print order; drops the
// sheets of files no longer in it.
function planOrder(items, meta) {
  const ids = new Set(items.map((item) => item.id));
  const inOrder = (key) => ids.has(key.slice(0, key.lastIndexOf('#')));
  for (const [key, made] of held) {
    if (inOrder(key)) continue;
    dropSheet(key, made);
  }
  for (const key of [...S.colourOf.keys()]) {
    if (!inOrder(key)) S.colourOf.delete(key);
  }
  const chosenPages = [];
  const otherPages = [];
  for (const item of items) {
    const { total, chosen } = pagesOf(item, meta);
    const on = new Set(chosen);
    for (let n = 1; n <= total; n++) {
      const page = { item, n, key: sheetKey(item.id, n), chosen: on.has(n) };
      (page.chosen ? chosenPages : otherPages).push(page);
    }
  }
  pages = [...chosenPages, ...otherPages];
}

function dropSheet(key, made) {
  held.delete(key);
  URL.revokeObjectURL(made.sheet);
  if (made.preview) URL.revokeObjectURL(made.preview);
  for (const watch of watchers) watch(key);
}

// Returns the key of a drawn sheet that is not chosen (to make room), or null.
function spareKey() {
  const chosen = new Set(pages.filter((p) => p.chosen).map((p) => p.key));
  for (const key of held.keys()) {
    if (!chosen.has(key)) return key;
  }
  return null;
}

// Returns the next page to draw, or null: at most MAX_SHEETS sheets are held, a chosen page
// taking the place of one that is not.
function pickPage() {
  for (const page of pages) {
    if (held.has(page.key) || busy.has(page.key)) continue;
    if (held.size + busy.size < MAX_SHEETS) return page;
    return page.chosen && spareKey() !== null ? page : null;
  }
  return null;
}

// Claims the next page to draw (making room for it), or returns null.
function claimPage() {
  const page = pickPage();
  if (!page) return null;
  if (held.size + busy.size >= MAX_SHEETS) {
    const spare = spareKey();
    dropSheet(spare, held.get(spare));
  }
  busy.add(page.key);
  return page;
}

// Starts drawing the pages not drawn yet, unless a drawing is under way; returns the drawing,
// or null when there is nothing to draw. A drawing that ends with pages left (the choice
// changed as it ended) is followed by another.
function startDrawing() {
  if (drawing) return drawing;
  if (!allowed || !pickPage()) return null;
  const abort = new AbortController();
  const run = { abort };
  const next = () => (abort.signal.aborted || !allowed ? null : claimPage());
  const onSheet = (page, made) => {
    if (drawing !== run) {
      URL.revokeObjectURL(made.sheet);
      if (made.preview) URL.revokeObjectURL(made.preview);
      return;
    }
    busy.delete(page.key);
    held.set(page.key, made);
    if (typeof made.colour === 'boolean') S.colourOf.set(page.key, made.colour);
    for (const watch of watchers) watch(page.key);
  };
  run.ended = drawSheets(next, { signal: abort.signal, onSheet, ...look }).then(() => null, (err) => err).then((err) => {
    if (drawing !== run) return err;
    drawing = null;
    busy.clear();
    if (!err) startDrawing();
    for (const watch of watchers) watch(null);
    return err;
  });
  drawing = run;
  return run;
}

// Starts drawing the sheets of `items` (the frozen order's items, with their chosen pages) in
// the background, keeping the sheets already drawn of the files still in it; an order too big
// for the kiosk at `copies` is not drawn further.
export function prepareAhead(items, copies, meta = S.meta) {
  planOrder(items, meta);
  allowed = fitsKiosk(pages.filter((p) => p.chosen).length, copies);
  startDrawing();
}

// Throws every prepared sheet away (stopping their drawing), and what was found of their colour.
export function dropPrepared() {
  dropSheets();
  S.colourOf.clear();
}

function dropSheets() {
  stopDrawing();
  for (const [key, made] of [...held]) dropSheet(key, made);
}

// Draws the sheets from now on in gray (`gray`) and telling their colour (`detect`); a change
// throws the sheets drawn otherwise away (what was found of their colour stays). Call
// prepareAhead afterwards to draw them again.
export function setSheetLook({ gray = false, detect = false }) {
  if (gray === look.gray && detect === look.detect) return;
  look = { gray, detect };
  dropSheets();
}

function stopDrawing() {
  drawing?.abort.abort(new Error('pedido mudou'));
  drawing = null;
  busy.clear();
  pages = [];
  allowed = false;
}

// Returns whether sheets are being drawn now.
export function isPreparing() {
  return drawing !== null;
}

// Returns the progress of the chosen pages of `items`: { done, total } sheets, or null when
// they are not being prepared.
export function preparedProgress(items, copies, meta = S.meta) {
  if (!allowed || !fitsKiosk(items.reduce((sum, item) => sum + pagesOf(item, meta).chosen.length, 0), copies)) {
    return null;
  }
  const keys = items.flatMap((item) => pagesOf(item, meta).chosen.map((n) => sheetKey(item.id, n)));
  return { done: keys.filter((key) => held.has(key)).length, total: keys.length };
}

// Returns the address of the preview of the sheet `key`, or '' while it is not drawn.
export function preparedPreview(key) {
  return held.get(key)?.preview || '';
}

// Returns the address of the sheet `key`, or '' while it is not drawn.
export function preparedSheet(key) {
  return held.get(key)?.sheet || '';
}

// Calls `watch(key)` whenever a sheet is drawn or dropped, and `watch(null)` when a drawing
// ends; returns the way to stop.
export function watchPrepared(watch) {
  watchers.add(watch);
  return () => watchers.delete(watch);
}

// Resolves to the sheets of the chosen pages of `items` (in item and page order), taking the
// prepared ones and drawing the rest now. `onProgress(done, total)` is called at once and as
// each chosen sheet is finished. The sheets become the caller's (free them with
// releaseSheets); every other prepared sheet is thrown away.
export async function takeSheets(items, copies, onProgress = () => {}, meta = S.meta) {
  planOrder(items, meta);
  allowed = true;
  const keys = pages.filter((p) => p.chosen).map((p) => p.key);
  const done = () => keys.filter((key) => held.has(key)).length;
  const watch = () => onProgress(done(), keys.length);
  watchers.add(watch);
  watch();
  try {
    let failures = 0;
    while (done() < keys.length) {
      const before = done();
      const run = startDrawing();
      const err = run ? await run.ended : new Error('nenhuma folha a desenhar');
      if (done() === before && (err || !drawing) && ++failures > 1) throw err || new Error('folhas não desenhadas');
    }
  } finally {
    watchers.delete(watch);
  }
  const sheets = keys.map((key) => held.get(key).sheet);
  stopDrawing();
  const taken = new Set(keys);
  for (const [key, made] of [...held]) {
    held.delete(key);
    if (!taken.has(key)) URL.revokeObjectURL(made.sheet);
    if (made.preview) URL.revokeObjectURL(made.preview);
  }
  return sheets;
}
