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

// Shows `meta` (thumbnail, page count or error) in `tile`; does nothing when it already does.
function fillTile(tile, meta) {
  const look = JSON.stringify([meta?.thumb || '', meta?.error || '', meta?.pages || 0]);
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
  info.textContent = meta?.error || (meta?.pages > 0 ? `${meta.pages} página(s)` : 'Lendo…');
  info.className = meta?.error ? 'tile-info error' : 'tile-info';
}

function textElement(tag, className, text) {
  const el = document.createElement(tag);
  el.className = className;
  el.textContent = text;
  return el;
}

let sheetWorker = null;
let nextSheetId = 0;
const sheetWaiters = new Map();

// Returns the worker that draws and encodes sheets, started on first use.
function startSheetWorker() {
  if (sheetWorker) return sheetWorker;
  sheetWorker = new Worker(new URL('./sheet_worker.js', import.meta.url), { type: 'module' });
  sheetWorker.onmessage = ({ data }) => {
    const waiter = sheetWaiters.get(data.id);
    sheetWaiters.delete(data.id);
    if (!data.blob) return waiter.reject(new Error(data.error));
    const sheet = URL.createObjectURL(data.blob);
    waiter.resolve({ sheet, preview: data.previewBlob ? URL.createObjectURL(data.previewBlob) : '' });
  };
  sheetWorker.onerror = (event) => {
    for (const waiter of sheetWaiters.values()) waiter.reject(new Error(`sheet worker: ${event.message}`));
    sheetWaiters.clear();
    sheetWorker = null;
  };
  return sheetWorker;
}

// Resolves to { sheet, preview }: the addresses of the sheet's JPEG and, when `preview`, of a
// small copy of it ('' otherwise). The bitmap is handed over and closed.
function encodeSheet(bitmap, w, h, opaque, preview) {
  const worker = startSheetWorker();
  const id = nextSheetId++;
  const made = new Promise((resolve, reject) => sheetWaiters.set(id, { resolve, reject }));
  worker.postMessage({ id, bitmap, w, h, opaque, preview }, [bitmap]);
  return made;
}

// Resolves to one portrait sheet (address of a JPEG, quality 0.92) of `source` (a canvas or an
// image bitmap) drawn at `w` × `h` on white; a landscape source is turned a quarter clockwise.
// `opaque` tells that the source has no transparent pixel. A canvas may be reused once this
// returns; a bitmap is handed over and closed.
export async function toSheet(source, w, h, opaque = false) {
  const bitmap = source instanceof ImageBitmap ? source : await createImageBitmap(source);
  return (await encodeSheet(bitmap, w, h, opaque, false)).sheet;
}

// Frees the sheets that buildPages made.
export function releaseSheets(sheets) {
  for (const sheet of sheets) URL.revokeObjectURL(sheet);
}

// At most this many sheets wait for their JPEG encoding while the next pages render.
const ENCODES_IN_FLIGHT = 2;

// The sheets of one print in order, encoded while later pages are drawn.
class SheetQueue {
  // `onSheet()` is called as each sheet is finished, in order.
  constructor(onSheet) {
    this.sheets = [];
    this.inFlight = [];
    this.onSheet = onSheet;
  }

  // Queues the sheet of `source` (`opaque` when it has no transparent pixel), which may be
  // reused once this returns; waits while too many encodings are under way.
  async add(source, w, h, opaque = false) {
    const bitmap = source instanceof ImageBitmap ? source : await createImageBitmap(source);
    const sheet = toSheet(bitmap, w, h, opaque);
    sheet.then(this.onSheet, () => {}); // failures are reported by done()
    this.sheets.push(sheet);
    this.inFlight.push(sheet);
    if (this.inFlight.length > ENCODES_IN_FLIGHT) await this.inFlight.shift().catch(() => {});
  }

  // Resolves to every sheet's address; on a failure frees the others and rejects.
  async done() {
    const settled = await Promise.allSettled(this.sheets);
    const made = settled.filter((r) => r.status === 'fulfilled').map((r) => r.value);
    const failed = settled.find((r) => r.status === 'rejected');
    if (failed) {
      releaseSheets(made);
      throw failed.reason;
    }
    return made;
  }
}

// Draws, one after another, the sheets of the pages that `next()` names ({ item, n }: page n
// of an item, 1 for a photo; null when none is left), each with a small preview. A PDF stays
// open while the pages named follow on in it. `onSheet(page, { sheet, preview })` receives
// each as its encoding finishes and owns it from then on. Stops before the next page when
// `signal` aborts; resolves once every sheet begun is delivered; rejects with the first failure.
export async function drawSheets(next, { signal, onSheet }) {
  const inFlight = [];
  let open = null; // { id, doc }: the PDF of the last page drawn
  let failure = null;
  try {
    for (let page = next(); page; page = next()) {
      signal?.throwIfAborted();
      let made;
      if (page.item.kind === 'pdf') {
        if (open?.id !== page.item.id) {
          if (open) await releasePdf(open.doc);
          open = null;
          open = { id: page.item.id, doc: await openPdf(fileURL(page.item)) };
        }
        const canvas = await drawPrintPage(open.doc, page.n);
        made = encodeSheet(await createImageBitmap(canvas), canvas.width, canvas.height, true, true);
        releaseCanvas(canvas);
      } else {
        const { bitmap, w, h } = await decodePhoto(page.item);
        made = encodeSheet(bitmap, w, h, false, true);
      }
      const delivered = made.then((sheet) => onSheet(page, sheet));
      delivered.catch(() => {}); // failures are reported below
      inFlight.push(delivered);
      if (inFlight.length > ENCODES_IN_FLIGHT) await inFlight.shift();
    }
  } catch (err) {
    failure = err;
  } finally {
    if (open) await releasePdf(open.doc).catch(() => {});
  }
  const settled = await Promise.allSettled(inFlight);
  failure ??= settled.find((r) => r.status === 'rejected')?.reason;
  if (failure) throw failure;
}

// Returns the sheets of every page of `items` (the printable items by default), in item and
// page order; free them with releaseSheets. `onSheet()` is called as each sheet is finished; when `signal`
// aborts, drawing stops before the next page, what was made is freed and this rejects.
export async function buildPages(items = printableItems(), { signal, onSheet = () => {} } = {}) {
  const queue = new SheetQueue(onSheet);
  let failure = null;
  try {
    for (const item of items) {
      signal?.throwIfAborted();
      if (item.kind === 'pdf') await addPdfSheets(item, queue, signal);
      else await addPhotoSheet(item, queue);
    }
  } catch (err) {
    failure = err;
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

async function addPdfSheets(item, queue, signal) {
  const doc = await openPdf(fileURL(item));
  try {
    for (let n = 1; n <= doc.numPages; n++) {
      signal?.throwIfAborted();
      const canvas = await drawPrintPage(doc, n);
      await queue.add(canvas, canvas.width, canvas.height, true); // drawn on white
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

async function addPhotoSheet(item, queue) {
  const { bitmap, w, h } = await decodePhoto(item);
  await queue.add(bitmap, w, h);
}

// Decodes the photo of `item` into a bitmap that the sheet worker frees once the sheet is drawn,
// with the sheet's size `w` × `h`: the photo scaled down to at most 3300 px on its longer side
// (photos are never enlarged).
async function decodePhoto(item) {
  const res = await fetch(fileURL(item));
  if (!res.ok) throw new Error(`foto indisponível (${res.status})`);
  const bitmap = await createImageBitmap(await res.blob());
  const factor = Math.min(1, MAX_SIDE / Math.max(bitmap.width, bitmap.height));
  return { bitmap, w: Math.round(bitmap.width * factor), h: Math.round(bitmap.height * factor) };
}
