// The voucher screen: the code keyboard and the redemption.
import { apiOr } from './api.js';
import { money } from './money.js';
import { printNow } from './printing.js';
import { S, pageCount, totalCents } from './state.js';
import { $, show, showText } from './shell.js';

// The voucher keyboard: no I, L, O, 0 or 1.
export const VOUCHER_KEYS = 'ABCDEFGHJKMNPQRSTUVWXYZ23456789';
const VOUCHER_LENGTH = 10;

let voucherCode = '';

// Shows the voucher screen with an empty code.
export function openVoucher() {
  voucherCode = '';
  $('voucher-amount').textContent = `Valor desta impressão: ${money(totalCents())}`;
  $('voucher-error').hidden = true;
  renderVoucherCode();
  show('voucher');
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
  $('voucher-error').hidden = true;
  if (key === '⌫') voucherCode = voucherCode.slice(0, -1);
  else if (voucherCode.length < VOUCHER_LENGTH) voucherCode += key;
  renderVoucherCode();
}

// Shows the code typed so far as "ABCDE-FG···" and enables "Usar voucher" at 10 characters.
export function renderVoucherCode() {
  const padded = voucherCode.padEnd(VOUCHER_LENGTH, '·');
  $('voucher-code').textContent = `${padded.slice(0, 5)}-${padded.slice(5)}`;
  $('btn-voucher-use').disabled = voucherCode.length !== VOUCHER_LENGTH;
}

// "Usar voucher": redeems the code for this print and prints when approved.
export async function redeemVoucher() {
  const button = $('btn-voucher-use');
  button.disabled = true;
  const body = { code: `${voucherCode.slice(0, 5)}-${voucherCode.slice(5)}`, pages: pageCount(), copies: S.copies };
  const answer = await apiOr('/api/voucher/redeem', body, { error: 'Erro inesperado. Tente de novo.' });
  if (S.screen !== 'voucher') return;
  if (answer.status !== 'approved') {
    showText($('voucher-error'), answer.error || 'Não foi possível usar o voucher.');
    button.disabled = false;
    return;
  }
  S.paidId = answer.id;
  S.voucherBalance = typeof answer.balanceCents === 'number' ? answer.balanceCents : null;
  printNow('Voucher aceito');
}
