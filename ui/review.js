// The review screen: files, pages, copies and the total.
import { money } from './money.js';
import { fitsKiosk, prepareAhead } from './prepare.js';
import { openReviewPages, renderGroups } from './review_pages.js';
import { S, orderItems, pageCount, setting, totalCents } from './state.js';
import { $, showText } from './shell.js';

const PRINTER_NOT_READY = 'A impressora não está pronta. Chame o atendente.';
const TOO_BIG = 'Documento grande demais para imprimir aqui.';

// Shows the review of a newly frozen order: every page of it, all pages chosen.
export function openReview() {
  openReviewPages();
  renderReview();
}

// Draws the review: the pages, files, page count, copies, total and the print button, and
// starts preparing the sheets; a printer that cannot print disables the button, and an order
// too big to print safely is refused here, before any payment.
export function renderReview() {
  renderGroups();
  const price = setting('pricePerPageCents', 0);
  const pages = pageCount();
  $('rv-files').textContent = String(orderItems().length);
  $('rv-pages').textContent = String(pages);
  $('rv-copies').textContent = String(S.copies);
  $('btn-minus').disabled = S.copies <= 1;
  $('btn-plus').disabled = S.copies >= setting('maxCopies', 1);
  $('rv-sheets').textContent = `${pages * S.copies} página(s) no total`;
  $('rv-total').textContent = price > 0 ? money(totalCents()) : 'Grátis';
  $('btn-print').textContent = price > 0 ? `Pagar ${money(totalCents())}` : 'Imprimir';
  const fits = fitsKiosk(pages, S.copies);
  const printerDown = S.state?.printerReady === false;
  showText($('review-notice'), printerDown ? PRINTER_NOT_READY : '');
  showText($('rv-too-big'), fits ? '' : TOO_BIG);
  $('btn-print').hidden = !fits;
  $('btn-print').disabled = !fits || printerDown || pages === 0;
  prepareAhead(orderItems(), S.copies);
}

// Changes the copies by `step` within 1 and the kiosk's maximum, and redraws.
export function changeCopies(step) {
  S.copies = Math.min(Math.max(S.copies + step, 1), Math.max(setting('maxCopies', 1), 1));
  renderReview();
}
