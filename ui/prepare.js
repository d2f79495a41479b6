// Sheets prepared ahead of the print: drawn in the background from the moment the review
// opens, while the customer chooses copies and pays, kept while the order stays the same and
// dropped when it changes, so that the print follows the approval at once.
import { buildPages, releaseSheets } from './documents.js';
import { S } from './state.js';

// Beyond these the kiosk cannot print safely: the sheets of the distinct pages are held in the
// browser at once (about 1 MiB each), and the print job holds every printed page.
export const MAX_SHEETS = 500;
export const MAX_PRINTED_PAGES = 2000;

// Returns the key of an order: each item's id and page count, in order, then the copies.
// Two orders with the same key print the same pages; `meta` maps ids to their page counts.
export function orderKey(items, copies, meta = S.meta) {
  return `${items.map((item) => `${item.id}:${meta[item.id]?.pages || 0}`).join('/')}×${copies}`;
}

// Returns the part of an order key that the sheets depend on (sheets are held once, whatever
// the copies).
function sheetsPart(key) {
  return key.slice(0, key.lastIndexOf('×'));
}

// Returns whether `pages` distinct pages printed `copies` times are within what the kiosk can
// print safely.
export function fitsKiosk(pages, copies) {
  return pages <= MAX_SHEETS && pages * copies <= MAX_PRINTED_PAGES;
}

let job = null; // { key, total, done, failed, abort, sheets, onProgress }

// Starts drawing the sheets of `items` for `copies` in the background, unless the sheets of the
// same pages are already prepared or under way; drops any other preparation. Too big an order
// is not prepared.
export function prepareAhead(items, copies, meta = S.meta) {
  const key = orderKey(items, copies, meta);
  if (job && !job.failed && sheetsPart(job.key) === sheetsPart(key)) {
    job.key = key;
    return;
  }
  dropPrepared();
  const total = items.reduce((sum, item) => sum + (meta[item.id]?.pages || 0), 0);
  if (total === 0 || !fitsKiosk(total, copies)) return;
  const abort = new AbortController();
  const started = { key, total, done: 0, failed: false, abort, onProgress: null };
  const onSheet = () => {
    started.done++;
    started.onProgress?.(started.done, started.total);
  };
  started.sheets = buildPages(items, { signal: abort.signal, onSheet });
  started.sheets.catch(() => { started.failed = true; });
  job = started;
}

// Throws the prepared sheets away (stopping their drawing); nothing when none are prepared.
export function dropPrepared() {
  if (!job) return;
  const dropped = job;
  job = null;
  dropped.abort.abort(new Error('pedido mudou'));
  dropped.sheets.then(releaseSheets, () => {});
}

// Returns the progress of the preparation of `items` × `copies`: { done, total } sheets, or
// null when those are not being prepared.
export function preparedProgress(items, copies, meta = S.meta) {
  if (!job || job.failed || sheetsPart(job.key) !== sheetsPart(orderKey(items, copies, meta))) return null;
  return { done: job.done, total: job.total };
}

// Resolves to the sheets of `items` (in item and page order), taking the prepared ones when
// they are of the same pages, else drawing them now. `onProgress(done, total)` is called at
// once and as each sheet is finished. The sheets become the caller's: free them with
// releaseSheets.
export function takeSheets(items, copies, onProgress = () => {}, meta = S.meta) {
  prepareAhead(items, copies, meta);
  const taken = job;
  job = null;
  if (!taken) return buildPages(items);
  taken.onProgress = onProgress;
  onProgress(taken.done, taken.total);
  return taken.sheets;
}
