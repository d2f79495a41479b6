// The review screen: files, pages, copies and the total.
import { checkingColour, openColourChoice, renderColourChoice, setColourLook } from './colour_choice.js';
import { money } from './money.js';
import { fitsKiosk, prepareAhead } from './prepare.js';
import { openReviewPages, renderGroups } from './review_pages.js';
import { S, hasGrayPrice, orderItems, pageCount, setting, totalCents } from './state.js';
import { $, showText } from './shell.js';

const PRINTER_NOT_READY = 'A impressora não está pronta. Chame o atendente.';
const TOO_BIG = 'Documento grande demais para imprimir aqui.';

// Shows the review of a newly frozen order: every page of it, all pages chosen.
export function openReview() {
  openColourChoice();
  openReviewPages();
  renderReview();
}

// Draws the review: the pages, files, page count, copies, the colour choice, total and the print
// button, and starts preparing the sheets; a printer that cannot print disables the button, as
// does a price still waiting for the colour of its pages, and an order too big to print safely
// is refused here, before any payment.
export function renderReview() {
  renderGroups();
  setColourLook();
  prepareAhead(orderItems(), S.copies);
  renderTotals();
}

// Draws the counts, the colour choice, the total and the print button as the order and the
// colour found so far make them, without touching the pages or their preparation.
export function renderTotals() {
  renderColourChoice();
  // With two prices an order of free black-and-white pages is free.
  const charged = hasGrayPrice() ? totalCents() > 0 : setting('pricePerPageCents', 0) > 0;
  const checking = checkingColour();
  const pages = pageCount();
  $('rv-files').textContent = String(orderItems().length);
  $('rv-pages').textContent = String(pages);
  $('rv-copies').textContent = String(S.copies);
  $('btn-minus').disabled = S.copies <= 1;
  $('btn-plus').disabled = S.copies >= setting('maxCopies', 1);
  $('rv-sheets').textContent = `${pages * S.copies} página(s) no total`;
  $('rv-total').textContent = charged ? money(totalCents()) : 'Grátis';
  $('btn-print').textContent = checking ? 'Verificando as cores…' : charged ? `Pagar ${money(totalCents())}` : 'Imprimir';
  const fits = fitsKiosk(pages, S.copies);
  const printerDown = S.state?.printerReady === false;
  showText($('review-notice'), printerDown ? PRINTER_NOT_READY : '');
  showText($('rv-too-big'), fits ? '' : TOO_BIG);
  $('btn-print').hidden = !fits;
  $('btn-print').disabled = !fits || printerDown || pages === 0 || checking;
}

// Changes the copies by `step` within 1 and the kiosk's maximum, and redraws.
export function changeCopies(step) {
  S.copies = Math.min(Math.max(S.copies + step, 1), Math.max(setting('maxCopies', 1), 1));
  renderReview();
}
