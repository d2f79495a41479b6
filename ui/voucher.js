// The voucher screen: the code keyboard and the redemption.
import { VOUCHER_LIMIT_MS, api, apiOr } from './api.js';
import { money } from './money.js';
import { printNow } from './printing.js';
import { S, colourPageCount, currentVisit, orderItems, pageCount, totalCents } from './state.js';
import { $, show, showText } from './shell.js';

// The voucher keyboard: no I, L, O, 0 or 1.
export const VOUCHER_KEYS = 'ABCDEFGHJKMNPQRSTUVWXYZ23456789';
const VOUCHER_LENGTH = 10;

let voucherCode = '';
let redemption = null; // the redemption in flight, or null

// Shows the voucher screen with an empty code; `amountCents` when checkout priced the order.
export function openVoucher(amountCents) {
  voucherCode = '';
  const amount = typeof amountCents === 'number' ? amountCents : totalCents();
  $('voucher-amount').textContent = `Valor desta impressão: ${money(amount)}`;
  $('voucher-error').hidden = true;
  lockVoucherScreen(null);
  show('voucher');
}

// Locks the keyboard, "Usar voucher" and "Voltar" while `current` is in flight, and says so;
// null unlocks them.
function lockVoucherScreen(current) {
  redemption = current;
  for (const key of $('voucher-keys').querySelectorAll('button')) key.disabled = Boolean(current);
  $('btn-voucher-back').disabled = Boolean(current);
  showText($('voucher-checking'), current ? 'Verificando o código…' : '');
  renderVoucherCode();
}

// Builds the voucher keyboard once.
export function buildVoucherKeys() {
  const keys = [...VOUCHER_KEYS, '⌫'].map((key) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = key === '⌫' ? 'vkey wide' : 'vkey';
    button.textContent = key;
    if (key === '⌫') button.setAttribute('aria-label', 'Apagar');
    button.addEventListener('click', () => pressVoucherKey(key));
    return button;
  });
  $('voucher-keys').replaceChildren(...keys);
}

function pressVoucherKey(key) {
  if (redemption) return;
  $('voucher-error').hidden = true;
  if (key === '⌫') voucherCode = voucherCode.slice(0, -1);
  else if (voucherCode.length < VOUCHER_LENGTH) voucherCode += key;
  renderVoucherCode();
}

// Shows the code typed so far as "ABCDE-FG···" and enables "Usar voucher" at 10 characters.
export function renderVoucherCode() {
  const padded = voucherCode.padEnd(VOUCHER_LENGTH, '·');
  $('voucher-code').textContent = `${padded.slice(0, 5)}-${padded.slice(5)}`;
  $('btn-voucher-use').disabled = Boolean(redemption) || voucherCode.length !== VOUCHER_LENGTH;
}

// "Usar voucher": redeems the code for this print and prints when approved. One redemption
// at a time; an approval that arrives after the customer left is given back at once.
export async function redeemVoucher() {
  if (redemption || voucherCode.length !== VOUCHER_LENGTH) return;
  const mine = {
    visit: currentVisit(), items: orderItems().length, pages: pageCount(), colorPages: colourPageCount(), copies: S.copies,
  };
  lockVoucherScreen(mine);
  const body = {
    code: `${voucherCode.slice(0, 5)}-${voucherCode.slice(5)}`, pages: mine.pages, colorPages: mine.colorPages, copies: mine.copies,
  };
  const answer = await apiOr('/api/voucher/redeem', body, { error: 'Erro inesperado. Tente de novo.' }, VOUCHER_LIMIT_MS);
  const stillHere = redemption === mine && currentVisit() === mine.visit && S.screen === 'voucher';
  if (redemption === mine) lockVoucherScreen(null);
  if (!stillHere) {
    if (answer.status === 'approved') giveBack(answer.id, mine);
    return;
  }
  if (answer.status !== 'approved') {
    showText($('voucher-error'), answer.error || 'Não foi possível usar o voucher.');
    return;
  }
  S.paidId = answer.id;
  S.voucherBalance = typeof answer.balanceCents === 'number' ? answer.balanceCents : null;
  printNow('Voucher aceito');
}

// Reports a redemption nobody will print for as a failed print, which gives the credit back.
function giveBack(paymentId, order) {
  api('/api/print/done', {
    success: false, items: order.items, pages: order.pages, colorPages: order.colorPages, copies: order.copies, paymentId,
  })
    .catch(() => {});
}
