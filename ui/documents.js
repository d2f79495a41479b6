// Reading customer files: page counts, thumbnails, tiles and the A4 sheets to print.
import { KEY } from './api.js';
import { S, printableItems } from './state.js';

const PDFJS_BASE = new URL('./pdfjs/', import.meta.url);

// The standard fonts folder of PDF.js, passed with every document opened.
export const FONTS = new URL('standard_fonts/', PDFJS_BASE).href;

// Options for every document: standard fonts, the image decoders (JBIG2 and CCITT scans,
// JPEG 2000), CMaps for CJK text and ICC profiles. Without them such pages draw blank.
const OPEN_OPTIONS = {
  standardFontDataUrl: FONTS,
  wasmUrl: new URL('wasm/', PDFJS_BASE).href,
  cMapUrl: new URL('cmaps/', PDFJS_BASE).href,
  cMapPacked: true,
  iccUrl: new URL('iccs/', PDFJS_BASE).href,
  enableXfa: false,
};

const DPI_SCALE = 200 / 72;
const MAX_SIDE = 3300;
const THUMB_SIDE = 300;

let pdfjsPromise = null;
let pdfjsFailures = 0;

// Resolves to the PDF.js module, loaded once with its worker. A failed load is tried again by
// the next file (under a new address: the browser keeps a failed module import), so one
// hiccup does not fail every PDF until the page reloads.
function loadPdfjs() {
  const retry = pdfjsFailures ? `?tentativa=${pdfjsFailures}` : '';
  pdfjsPromise ||= import(`./pdfjs/pdf.min.mjs${retry}`).then((lib) => {
    lib.GlobalWorkerOptions.workerSrc = new URL('pdf.worker.min.mjs', PDFJS_BASE).href;
    return lib;
  }, (err) => {
    pdfjsFailures++;
    pdfjsPromise = null;
    throw err;
  });
  return pdfjsPromise;
}

// Opens the PDF at `url`; rejects when PDF.js cannot (damaged, password-protected).
export async function openPdf(url) {
  const lib = await loadPdfjs();
  const task = lib.getDocument({ url, ...OPEN_OPTIONS });
  try {
    return await task.promise;
  } catch (err) {
    task.destroy();
    throw err;
  }
}

// Releases an open document with its worker-side resources.
export function releasePdf(doc) {
  return doc.loadingTask.destroy();
}

// Returns the address of the stored file of `item`, with the kiosk key.
export function fileURL(item) {
  return `/files/${encodeURIComponent(item.id)}?k=${encodeURIComponent(KEY)}`;
}

// Resolves to the fully decoded image at `url`; rejects when the browser cannot decode it.
export async function loadImage(url) {
  const img = new Image();
  img.decoding = 'async';
  img.src = url;
  await img.decode();
  return img;
}

// Returns a white canvas of `w` × `h` pixels and its 2D context.
function whiteCanvas(w, h) {
  const canvas = document.createElement('canvas');
  canvas.width = w;
  canvas.height = h;
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#fff';
  ctx.fillRect(0, 0, w, h);
  return { canvas, ctx };
}

// Frees a canvas's pixels now rather than at garbage collection.
function releaseCanvas(canvas) {
  canvas.width = 0;
  canvas.height = 0;
}

// Draws `page` of a PDF at `scale` into a white canvas sized to the nearest whole pixel.
async function drawPage(page, scale) {
  const viewport = page.getViewport({ scale });
  const { canvas, ctx } = whiteCanvas(Math.round(viewport.width), Math.round(viewport.height));
  await page.render({ canvasContext: ctx, canvas, viewport }).promise;
  return canvas;
}

// Counts the pages of `item` and makes its thumbnail into S.meta; never rejects.
export async function readItem(item) {
  S.meta[item.id] = { pages: 0, thumb: '', error: '' };
  try {
    S.meta[item.id] = item.kind === 'pdf' ? await readPdf(item) : await readPhoto(item);
  } catch (err) {
    console.error(`não foi possível ler ${item.name}:`, err);
    const error = item.kind === 'pdf' ? 'PDF não pôde ser aberto' : 'Formato de foto não suportado';
    S.meta[item.id] = { pages: 0, thumb: '', error };
  }
}

async function readPdf(item) {
  const doc = await openPdf(fileURL(item));
  try {
    const page = await doc.getPage(1);
    const size = page.getViewport({ scale: 1 });
    const canvas = await drawPage(page, THUMB_SIDE / Math.max(size.width, size.height));
    const thumb = canvas.toDataURL('image/jpeg', 0.8);
    releaseCanvas(canvas);
    return { pages: doc.numPages, thumb, error: '' };
  } finally {
    await releasePdf(doc);
  }
}

// Decodes the photo once, keeps a small copy for the tile and frees the full-size pixels at
// once, so the tile never holds the whole picture.
async function readPhoto(item) {
  const res = await fetch(fileURL(item));
  if (!res.ok) throw new Error(`foto indisponível (${res.status})`);
  const bitmap = await createImageBitmap(await res.blob());
  try {
    const factor = Math.min(1, THUMB_SIDE / Math.max(bitmap.width, bitmap.height));
    const { canvas, ctx } = whiteCanvas(Math.max(1, Math.round(bitmap.width * factor)),
      Math.max(1, Math.round(bitmap.height * factor)));
    ctx.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
    const thumb = canvas.toDataURL('image/jpeg', 0.8);
    releaseCanvas(canvas);
    return { pages: 1, thumb, error: '' };
  } finally {
    bitmap.close();
  }
}

// Brings the tiles of `grid` in line with `items`: a new item gets a tile, a removed one loses
// it, and a tile whose item changed is redrawn in place; other tiles are left untouched, so a
// tap on their "×" is never lost. `onRemove(item)` is the tile's "×".
export function renderTiles(grid, items, onRemove) {
  const tiles = new Map();
  for (const child of [...grid.children]) {
    if (child.tileId !== undefined && items.some((i) => i.id === child.tileId)) tiles.set(child.tileId, child);
    else child.remove();
  }
  let previous = null;
  for (const item of items) {
    const tile = tiles.get(item.id) || makeTile(item, onRemove);
    fillTile(tile, S.meta[item.id]);
    const place = previous ? previous.nextSibling : grid.firstChild;
    if (place !== tile) grid.insertBefore(tile, place);
    previous = tile;
  }
}

function makeTile(item, onRemove) {
  const tile = document.createElement('div');
  tile.className = 'tile';
  tile.tileId = item.id;
  const thumb = document.createElement('div');
  thumb.className = 'tile-thumb';
  const remove = textElement('button', 'tile-remove', '×');
  remove.type = 'button';
  remove.setAttribute('aria-label', `Remover ${item.name}`);
  remove.addEventListener('click', () => onRemove(item));
  tile.append(thumb, textElement('div', 'tile-name', item.name), textElement('div', 'tile-info', ''), remove);
  return tile;
}

// Returns the line under a tile's name for `meta`: the error, the page count, or what is
// under way.
function tileInfo(meta) {
  if (meta?.error) return meta.error;
  if (meta?.pages > 0) return `${meta.pages} página(s)`;
  return meta?.converting ? 'Convertendo documento…' : 'Lendo…';
}

// Shows `meta` (thumbnail, page count, conversion or error) in `tile`; does nothing when it
// already does.
function fillTile(tile, meta) {
  const look = JSON.stringify([meta?.thumb || '', meta?.error || '', meta?.pages || 0, Boolean(meta?.converting)]);
  if (tile.look === look) return;
  tile.look = look;
  const thumb = tile.querySelector('.tile-thumb');
  if (meta?.thumb) {
    const img = document.createElement('img');
    img.src = meta.thumb;
    img.alt = '';
    thumb.replaceChildren(img);
  } else if (meta?.error) {
    thumb.replaceChildren(textElement('span', 'tile-warn', '⚠'));
  } else {
    thumb.replaceChildren(textElement('span', 'spinner', ''));
  }
  const info = tile.querySelector('.tile-info');
  info.textContent = tileInfo(meta);
  info.className = meta?.error ? 'tile-info error' : 'tile-info';
}

function textElement(tag, className, text) {
  const el = document.createElement(tag);
  el.className = className;
  el.textContent = text;
  return el;
}

// Sheets are encoded by two workers, so that two encodings run at once beside the decoding.
const SHEET_WORKERS = 2;
// A worker is replaced by a fresh one once its landscape sheets reach this many bytes. A
// landscape sheet is a new blob with the tag that turns it, made from the JPEG the worker's
// canvas encoded, and the browser keeps that first JPEG's bytes (about the sheet's size) until
// the worker collects its garbage, which a worker that allocates little seldom does: they added
// up sheet after sheet (about 2 MiB a 12-megapixel photo). Ending the worker lets them go at
// once; small landscape sheets (slides) seldom cost a new worker.
const TURNED_BYTES_PER_WORKER = 4 * 1024 * 1024;
const sheetWorkers = []; // { worker, waiters: Map id -> { resolve, reject, turned }, turnedBytes, retired }
let nextSheetId = 0;

// Returns the sheet worker with the fewest sheets under way, starting workers on first use and
// in place of those retired.
function pickSheetWorker() {
  while (sheetWorkers.length < SHEET_WORKERS) sheetWorkers.push(startSheetWorker());
  return sheetWorkers.reduce((best, w) => (w.waiters.size < best.waiters.size ? w : best));
}

// Takes `entry` out of the pool (a fresh worker starts in its place at once) and ends it once
// its sheets under way are delivered.
function retireSheetWorker(entry) {
  const at = sheetWorkers.indexOf(entry);
  if (at >= 0) {
    sheetWorkers.splice(at, 1);
    sheetWorkers.push(startSheetWorker());
  }
  entry.retired = true;
  if (entry.waiters.size === 0) entry.worker.terminate();
}

// Starts one worker that draws and encodes sheets; a worker that fails rejects its sheets
// under way and is replaced by a fresh one at the next pick.
function startSheetWorker() {
  const entry = {
    worker: new Worker(new URL('./sheet_worker.js', import.meta.url), { type: 'module' }),
    waiters: new Map(),
    turnedBytes: 0,
    retired: false,
  };
  entry.worker.onmessage = ({ data }) => {
    const waiter = entry.waiters.get(data.id);
    entry.waiters.delete(data.id);
    if (waiter.turned && data.blob) entry.turnedBytes += data.blob.size;
    if (entry.retired || entry.turnedBytes >= TURNED_BYTES_PER_WORKER) retireSheetWorker(entry);
    if (!data.blob) return waiter.reject(new Error(data.error));
    const sheet = URL.createObjectURL(data.blob);
    waiter.resolve({
      sheet,
      preview: data.previewBlob ? URL.createObjectURL(data.previewBlob) : '',
      colour: typeof data.colour === 'boolean' ? data.colour : null,
    });
  };
  entry.worker.onerror = (event) => {
    for (const waiter of entry.waiters.values()) waiter.reject(new Error(`sheet worker: ${event.message}`));
    entry.waiters.clear();
    const at = sheetWorkers.indexOf(entry);
    if (at >= 0) sheetWorkers.splice(at, 1);
  };
  return entry;
}

// Resolves to { sheet, preview, colour }: the addresses of the sheet's JPEG and, when `preview`,
// of a small copy of it ('' otherwise), and with `detect` whether the page has colour (else
// null). `adopt`: the bitmap's pixels are stored as shown (made from a canvas, not a photo that
// may keep its orientation apart); `gray`: the sheet and its preview are drawn in gray. The
// bitmap is handed over and closed.
function encodeSheet(bitmap, w, h, { opaque, adopt, preview, gray = false, detect = false }) {
  const entry = pickSheetWorker();
  const id = nextSheetId++;
  const made = new Promise((resolve, reject) => entry.waiters.set(id, { resolve, reject, turned: w > h }));
  entry.worker.postMessage({ id, bitmap, w, h, opaque, adopt, preview, gray, detect }, [bitmap]);
  return made;
}

// Resolves to { sheet, colour } for one portrait sheet of `source` as toSheet draws it.
async function drawOneSheet(source, w, h, { opaque = false, adopt = false, gray = false, detect = false } = {}) {
  const fromCanvas = !(source instanceof ImageBitmap);
  const bitmap = fromCanvas ? await createImageBitmap(source) : source;
  const made = await encodeSheet(bitmap, w, h, { opaque, adopt: fromCanvas || adopt, preview: false, gray, detect });
  return { sheet: made.sheet, colour: made.colour };
}

// Resolves to one portrait sheet (address of a JPEG, quality 0.92) of `source` (a canvas or an
// image bitmap) drawn at `w` × `h` on white; a landscape source is turned a quarter clockwise.
// `opaque` tells that the source has no transparent pixel, `adopt` that a bitmap's pixels are
// stored as shown (a canvas's always are), `gray` that the sheet is drawn in gray. A canvas may
// be reused once this returns; a bitmap is handed over and closed.
export async function toSheet(source, w, h, how = {}) {
  return (await drawOneSheet(source, w, h, how)).sheet;
}

// Frees the sheets that buildPages made.
export function releaseSheets(sheets) {
  for (const sheet of sheets) URL.revokeObjectURL(sheet);
}

// At most this many sheets wait for their JPEG encoding while the next pages render; after a
// photo, one, as the next photo is already being decoded: a photo's pixels are held by at most
// three sheets at once, however many photos there are.
const ENCODES_IN_FLIGHT = 2;
const PHOTO_ENCODES_IN_FLIGHT = 1;

// The sheets of one print in order, encoded while later pages are drawn.
class SheetQueue {
  // `onSheet()` is called as each sheet is finished, in order.
  constructor(onSheet) {
    this.sheets = [];
    this.inFlight = [];
    this.onSheet = onSheet;
  }

  // Queues the sheet of `source` (`how` as toSheet takes it), which may be reused once this
  // returns; waits while more than `limit` encodings are under way.
  async add(source, w, h, how = {}, limit = ENCODES_IN_FLIGHT) {
    const sheet = drawOneSheet(source, w, h, how);
    sheet.then((made) => this.onSheet(made.sheet), () => {}); // failures are reported by done()
    this.sheets.push(sheet);
    this.inFlight.push(sheet);
    while (this.inFlight.length > limit) await this.inFlight.shift().catch(() => {});
  }

  // Resolves to every sheet's address (the list's `colour` holding what each sheet's colour
  // detection found); on a failure frees the others and rejects.
  async done() {
    const settled = await Promise.allSettled(this.sheets);
    const made = settled.filter((r) => r.status === 'fulfilled').map((r) => r.value);
    const failed = settled.find((r) => r.status === 'rejected');
    if (failed) {
      releaseSheets(made.map((m) => m.sheet));
      throw failed.reason;
    }
    const sheets = made.map((m) => m.sheet);
    sheets.colour = made.map((m) => m.colour);
    return sheets;
  }
}

// At most this many photos are decoded at once: the one whose sheet is drawn now and the next.
const DECODES_IN_FLIGHT = 2;

// Starts decoding `page`'s photo (nothing for a PDF page); returns { page, photo } where photo
// is the decoding's promise or null.
function startPage(page) {
  if (!page) return null;
  const photo = page.item.kind === 'pdf' ? null : decodePhoto(page.item);
  photo?.catch(() => {}); // a failure is reported when the page's turn comes
  return { page, photo };
}

// Frees the bitmap of a photo decoded for a page that is not drawn after all.
function dropPage(started) {
  started?.photo?.then(({ bitmap }) => bitmap.close(), () => {});
}

// Draws, one after another, the sheets of the pages that `next()` names ({ item, n }: page n
// of an item, 1 for a photo; null when none is left), each with a small preview; in gray with
// `gray`, and with `detect` each told to have colour or not. A PDF stays open while the pages
// named follow on in it; the next page's photo is decoded while the current sheet is made.
// `onSheet(page, { sheet, preview, colour })` receives each as its encoding finishes and owns it
// from then on. Stops before the next page when `signal` aborts; resolves once every sheet begun
// is delivered; rejects with the first failure.
export async function drawSheets(next, { signal, onSheet, gray = false, detect = false }) {
  const inFlight = [];
  const ahead = []; // pages named and started, not drawn yet
  let open = null; // { id, doc }: the PDF of the last page drawn
  let failure = null;
  const fill = () => {
    while (ahead.length < DECODES_IN_FLIGHT && !signal?.aborted) {
      const started = startPage(next());
      if (!started) break;
      ahead.push(started);
    }
  };
  try {
    for (fill(); ahead.length > 0; fill()) {
      signal?.throwIfAborted();
      const { page, photo } = ahead.shift();
      let made;
      if (photo) {
        const { bitmap, w, h, opaque, adopt } = await photo;
        made = encodeSheet(bitmap, w, h, { opaque, adopt, preview: true, gray, detect });
      } else {
        if (open?.id !== page.item.id) {
          if (open) await releasePdf(open.doc);
          open = null;
          open = { id: page.item.id, doc: await openPdf(fileURL(page.item)) };
        }
        const canvas = await drawPrintPage(open.doc, page.n);
        made = encodeSheet(await createImageBitmap(canvas), canvas.width, canvas.height,
          { opaque: true, adopt: true, preview: true, gray, detect });
        releaseCanvas(canvas);
      }
      const delivered = made.then((sheet) => onSheet(page, sheet));
      delivered.catch(() => {}); // failures are reported below
      inFlight.push(delivered);
      while (inFlight.length > (photo ? PHOTO_ENCODES_IN_FLIGHT : ENCODES_IN_FLIGHT)) await inFlight.shift();
    }
  } catch (err) {
    failure = err;
  } finally {
    ahead.splice(0).forEach(dropPage);
    if (open) await releasePdf(open.doc).catch(() => {});
  }
  const settled = await Promise.allSettled(inFlight);
  failure ??= settled.find((r) => r.status === 'rejected')?.reason;
  if (failure) throw failure;
}

// Returns the sheets of every page of `items` (the printable items by default), in item and
// page order; free them with releaseSheets. `onSheet()` is called as each sheet is finished; when `signal`
// aborts, drawing stops before the next page, what was made is freed and this rejects. The
// next photo is decoded while the current sheet is made. With `gray` the sheets are drawn in
// gray; with `detect` the list's `colour` tells for each sheet whether it has colour.
export async function buildPages(items = printableItems(), { signal, onSheet = () => {}, gray = false, detect = false } = {}) {
  const queue = new SheetQueue(onSheet);
  const photos = new Map(); // item index -> its photo's decoding, begun ahead
  const decodeFrom = (i) => {
    for (let j = i; j < Math.min(items.length, i + DECODES_IN_FLIGHT); j++) {
      if (items[j].kind === 'pdf' || photos.has(j)) continue;
      const photo = decodePhoto(items[j]);
      photo.catch(() => {}); // a failure is reported when the photo's turn comes
      photos.set(j, photo);
    }
  };
  let failure = null;
  try {
    for (let i = 0; i < items.length; i++) {
      signal?.throwIfAborted();
      decodeFrom(i);
      if (items[i].kind === 'pdf') {
        await addPdfSheets(items[i], queue, signal, { gray, detect });
      } else {
        const photo = photos.get(i);
        photos.delete(i);
        const { bitmap, w, h, opaque, adopt } = await photo;
        await queue.add(bitmap, w, h, { opaque, adopt, gray, detect }, PHOTO_ENCODES_IN_FLIGHT);
      }
    }
  } catch (err) {
    failure = err;
  } finally {
    for (const photo of photos.values()) dropPage({ photo });
  }
  const sheets = await queue.done().catch((err) => {
    failure ??= err;
    return [];
  });
  if (!failure && signal?.aborted) failure = signal.reason;
  if (failure) {
    releaseSheets(sheets);
    throw failure;
  }
  return sheets;
}

async function addPdfSheets(item, queue, signal, look) {
  const doc = await openPdf(fileURL(item));
  try {
    for (let n = 1; n <= doc.numPages; n++) {
      signal?.throwIfAborted();
      const canvas = await drawPrintPage(doc, n);
      await queue.add(canvas, canvas.width, canvas.height, { opaque: true, ...look }); // drawn on white
      releaseCanvas(canvas);
    }
  } finally {
    await releasePdf(doc);
  }
}

// Draws page `n` of the open PDF `doc` at 200 dots per inch, its longer side at most 3300 px,
// on white; free the canvas with releaseCanvas.
async function drawPrintPage(doc, n) {
  const page = await doc.getPage(n);
  const size = page.getViewport({ scale: 1 });
  const scale = Math.min(DPI_SCALE, MAX_SIDE / Math.max(size.width, size.height));
  const canvas = await drawPage(page, scale);
  page.cleanup();
  return canvas;
}

// Decodes the photo of `item` once, upright, into a bitmap that the sheet worker scales to the
// sheet's size `w` × `h` (at most 3300 px on its longer side; photos are never enlarged) and
// frees once the sheet is drawn. `opaque` tells a JPEG; `adopt` one stored as shown and already
// at its sheet's size. The decoder is not asked to scale: its scaled decodes stay in the
// renderer's memory well after the bitmap is closed, so memory grew with every photo.
async function decodePhoto(item) {
  const { bitmap, jpeg } = await decodeInWorker(fileURL(item));
  const factor = Math.min(1, MAX_SIDE / Math.max(bitmap.width, bitmap.height));
  const w = Math.max(1, Math.round(bitmap.width * factor));
  const h = Math.max(1, Math.round(bitmap.height * factor));
  // A JPEG stored as shown at its sheet's size gives a bitmap the sheet worker may take as it is.
  return { bitmap, w, h, opaque: jpeg !== null, adopt: jpeg?.orientation === 1 && factor === 1 };
}

// Resolves to { bitmap, jpeg } for the photo at `url`: the bitmap upright (its orientation tag
// applied) and, for a JPEG, its header's { width, height, orientation } (null otherwise);
// rejects with why it cannot be read. Each photo is downloaded and decoded by a worker of its
// own, ended once it answered: a downloaded photo is a blob whose bytes the browser keeps until
// the script that read it collects its garbage, and this page, which hands its heavy work to
// workers, seldom does (the bytes of every photo of a visit added up); an ended worker's go at
// once.
function decodeInWorker(url) {
  const worker = new Worker(new URL('./photo_worker.js', import.meta.url), { type: 'module' });
  const decoded = new Promise((resolve, reject) => {
    worker.onmessage = ({ data }) => (data.error ? reject(new Error(data.error)) : resolve(data));
    worker.onerror = (event) => reject(new Error(`photo worker: ${event.message || 'failed'}`));
  });
  worker.postMessage({ url });
  return decoded.finally(() => worker.terminate());
}
