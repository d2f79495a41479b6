// Printing a visit: sheets into the print area, one print call, the report to the service.
import { PRINT_CHECK_LIMIT_MS, api, apiOr } from './api.js';
import { releaseSheets } from './documents.js';
import { money } from './money.js';
import { takeSheets } from './prepare.js';
import { S, colourPageCount, orderItems, pageCount } from './state.js';
import { $, sleep } from './shell.js';
import { finishLater, status } from './status.js';

// Prints every printable page `S.copies` times, collated, reports the outcome and shows it.
export async function printNow(heading) {
  const title = heading || 'Preparando a impressão…';
  status(title, 'Isso leva alguns segundos.');
  const items = orderItems();
  const pages = pageCount();
  const colorPages = colourPageCount();
  const copies = S.copies;
  const byVoucher = S.voucherBalance !== null;
  const started = Date.now();
  let success = await printSheets(items, copies, (done, total) => {
    if (done < total) status(title, `Preparando página ${done + 1} de ${total}`);
  });
  let reason = '';
  if (success) {
    // The print call returns before the printer has the job: the spooler has the last word.
    // Waiting less than the check takes would read a slow failure as a print.
    const verdict = await apiOr('/api/print/check', { since: started }, { printed: true }, PRINT_CHECK_LIMIT_MS);
    success = verdict.printed !== false;
    reason = success ? '' : verdict.message || 'A impressão não chegou à impressora.';
  }
  await api('/api/print/done', { success, items: items.length, pages, colorPages, copies, paymentId: S.paidId || '' })
    .catch(() => {});
  showOutcome(success, reason, byVoucher);
  if (success) S.paidId = null;
  S.voucherBalance = null;
  finishLater();
}

// Fills the print area with the sheets × copies and prints; returns whether nothing failed.
// The sheets are those prepared ahead when ready, else drawn now with `onProgress(done, total)`.
// The print area is emptied and the sheets freed afterwards.
async function printSheets(items, copies, onProgress) {
  let sheets = [];
  try {
    sheets = await takeSheets(items, copies, onProgress);
    await fillPrintArea(sheets, copies);
    status('Imprimindo…', 'Aguarde as folhas saírem da impressora.');
    await sleep(300);
    window.print();
    return true;
  } catch (err) {
    console.error('falha ao imprimir:', err);
    return false;
  } finally {
    $('print-root').replaceChildren();
    releaseSheets(sheets);
  }
}

// Fills the print area with `sheets` `copies` times in a row (collated); resolves once every
// sheet image has its data.
export async function fillPrintArea(sheets, copies) {
  const root = $('print-root');
  root.replaceChildren();
  for (let copy = 0; copy < copies; copy++) {
    for (const sheet of sheets) root.append(sheetBlock(sheet));
  }
  await Promise.all([...root.querySelectorAll('img')].map(loaded));
}

// Returns one print block holding the image `src`.
export function sheetBlock(src) {
  const block = document.createElement('div');
  block.className = 'print-sheet';
  const img = document.createElement('img');
  img.src = src;
  img.alt = '';
  block.append(img);
  return block;
}

// Resolves once `img` has its data (failures are ignored). The printing decodes the sheets as it
// draws them: decoding all of them here first would hold every sheet's pixels at once.
function loaded(img) {
  if (img.complete) return Promise.resolve();
  return new Promise((resolve) => {
    img.addEventListener('load', resolve, { once: true });
    img.addEventListener('error', resolve, { once: true });
  });
}

// Shows the outcome; `reason` is the spooler's word on a print that failed after the print
// call, and the customer learns where their money stands.
function showOutcome(success, reason, byVoucher) {
  if (success) {
    let text = 'Retire suas folhas na impressora. Obrigado!';
    if (S.voucherBalance !== null) text += ` Saldo restante no voucher: ${money(S.voucherBalance)}.`;
    status('Pronto!', text, 'ok');
  } else if (reason) {
    const paid = byVoucher ? ' O valor voltou para o voucher.' : S.paidId ? ' Seu pagamento foi recebido.' : '';
    status('Não foi possível imprimir', `${reason}${paid} Chame o atendente.`, 'bad');
  } else {
    const paid = Boolean(S.paidId);
    status('Não foi possível imprimir',
      paid ? 'Seu pagamento foi recebido. Chame um atendente para imprimir.' : 'Tente de novo ou chame um atendente.',
      'bad');
  }
}
