// The review screen: files, pages, copies and the total.
import { money } from './money.js';
import { fitsKiosk, prepareAhead } from './prepare.js';
import { S, pageCount, printableItems, setting, totalCents } from './state.js';
import { $, showText } from './shell.js';

const TOO_BIG = 'Documento grande demais para imprimir aqui.';

// Draws the review: files, pages, copies, total and the print button, and starts preparing
// the sheets; an order too big to print safely is refused here, before any payment.
export function renderReview() {
  const price = setting('pricePerPageCents', 0);
  const pages = pageCount();
  $('rv-files').textContent = String(printableItems().length);
  $('rv-pages').textContent = String(pages);
  $('rv-copies').textContent = String(S.copies);
  $('btn-minus').disabled = S.copies <= 1;
  $('btn-plus').disabled = S.copies >= setting('maxCopies', 1);
  $('rv-sheets').textContent = `${pages * S.copies} página(s) no total`;
  $('rv-total').textContent = price > 0 ? money(totalCents()) : 'Grátis';
  $('btn-print').textContent = price > 0 ? `Pagar ${money(totalCents())}` : 'Imprimir';
  const fits = fitsKiosk(pages, S.copies);
  showText($('rv-too-big'), fits ? '' : TOO_BIG);
  $('btn-print').hidden = !fits;
  $('btn-print').disabled = !fits;
  prepareAhead(printableItems(), S.copies);
}

// Changes the copies by `step` within 1 and the kiosk's maximum, and redraws.
export function changeCopies(step) {
  S.copies = Math.min(Math.max(S.copies + step, 1), Math.max(setting('maxCopies', 1), 1));
  renderReview();
}
