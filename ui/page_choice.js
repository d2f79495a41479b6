// Choosing the pages of a PDF to print: ranges typed as "1-3, 5", pages tapped on and off, and
// the choice kept in the frozen order (each item's `chosen` page numbers and `pages` count).
import { S } from './state.js';

// The text shown for a range that cannot be read.
export const MALFORMED = 'Não entendi as páginas. Use números, traço e vírgula, como 1-3, 5.';

// Returns the text shown for a range that names a page outside 1…`total`.
export function outOfRange(total) {
  return `Este arquivo tem ${total} página(s). Escolha páginas de 1 a ${total}.`;
}

// Returns the pages 1…`total` in order.
export function allPages(total) {
  return Array.from({ length: Math.max(0, total) }, (_, i) => i + 1);
}

// Reads a range such as "1-3, 5" for a file of `total` pages. Parts are separated by commas
// and are a page or two pages joined by a dash (either way round); spaces and empty parts are
// ignored. Returns { pages } (in order, each once) or { error } with the text to show.
export function parseRange(text, total) {
  const parts = String(text).split(',').map((part) => part.trim()).filter((part) => part !== '');
  if (parts.length === 0) return { error: MALFORMED };
  const spans = [];
  for (const part of parts) {
    const match = /^(\d+)\s*(?:-\s*(\d+))?$/.exec(part);
    if (!match) return { error: MALFORMED };
    const first = Number(match[1]);
    const last = match[2] === undefined ? first : Number(match[2]);
    spans.push([Math.min(first, last), Math.max(first, last)]);
  }
  if (spans.some(([first, last]) => first < 1 || last > total)) return { error: outOfRange(total) };
  const chosen = new Set();
  for (const [first, last] of spans) {
    for (let n = first; n <= last; n++) chosen.add(n);
  }
  return { pages: [...chosen].sort((a, b) => a - b) };
}

// Returns `pages` (in order) as a range text: [1, 2, 3, 5] → "1-3, 5".
export function formatRange(pages) {
  const runs = [];
  for (const n of pages) {
    const run = runs.at(-1);
    if (run && n === run[1] + 1) run[1] = n;
    else runs.push([n, n]);
  }
  return runs.map(([first, last]) => (first === last ? `${first}` : `${first}-${last}`)).join(', ');
}

// Returns `pages` with page `n` taken out when it is in, else put in (in order).
export function togglePage(pages, n) {
  if (pages.includes(n)) return pages.filter((p) => p !== n);
  return [...pages, n].sort((a, b) => a - b);
}

// Returns whether the customer may choose pages of the order item `item`: a PDF of more than
// one page. Photos are one page each.
export function choosable(item) {
  return item.kind === 'pdf' && item.total > 1;
}

// Returns whether every page of `item` is chosen.
export function allChosen(item) {
  return item.chosen.length === item.total;
}

// Sets the pages of the order item `id` to `pages` (page numbers in order); a choice of no
// page takes the file out of the order and keeps it aside in `S.takenOut`, so that it can be
// brought back. Returns the file's name when it was taken out, else ''.
export function choosePages(id, pages) {
  const item = (S.order || []).find((i) => i.id === id);
  if (!item) return '';
  if (pages.length === 0) {
    S.order = S.order.filter((i) => i !== item);
    S.takenOut = [...(S.takenOut || []), item];
    return item.name;
  }
  item.chosen = [...pages];
  item.pages = pages.length;
  return '';
}

// Returns the files taken out of the order on the review, kept aside to be brought back.
export function takenOutItems() {
  return S.takenOut || [];
}

// Puts the file `id` that was taken out back into the order with every page chosen, at its
// place among `ids` (the review's files in order); the other files' choices stay. Returns
// whether it came back.
export function bringBack(id, ids) {
  const item = takenOutItems().find((i) => i.id === id);
  if (!item) return false;
  S.takenOut = takenOutItems().filter((i) => i !== item);
  item.chosen = allPages(item.total);
  item.pages = item.total;
  const place = (i) => ids.indexOf(i.id);
  S.order = [...(S.order || []), item].sort((a, b) => place(a) - place(b));
  return true;
}
