// The way from the review's print button to a paid print: free print, the method screen,
// PIX and card payments with their status.
import { CHECKOUT_LIMIT_MS, PAYMENT_LIMIT_MS, api, apiOr } from './api.js';
import { money } from './money.js';
import { printNow } from './printing.js';
import { renderReview } from './review.js';
import { S, colourPageCount, pageCount, totalCents } from './state.js';
import { $, show, showText } from './shell.js';
import { finishLater, status } from './status.js';
import { openVoucher } from './voucher.js';

const UNEXPECTED = { action: 'blocked', message: 'Erro inesperado. Tente de novo.' };
const REFUSED_TEXT = 'O pagamento foi recusado ou cancelado. Nenhum valor foi cobrado.';
const TIMEOUT_TEXT = 'O tempo para pagar acabou. Nenhum valor foi cobrado.';

// The print button of the review: free print when the order costs nothing, else the method
// choice.
export function printOrPay() {
  if (totalCents() > 0) chooseMethod();
  else freePrint();
}

async function freePrint() {
  status('Preparando…', '');
  const body = { pages: pageCount(), colorPages: colourPageCount(), copies: S.copies };
  followCheckout(await apiOr('/api/checkout', body, UNEXPECTED, CHECKOUT_LIMIT_MS));
}

// Leads a checkout answer to its screen, wherever checkout was called from: the price may
// have changed since the review was drawn (a sync raised it, so a free print must be paid).
async function followCheckout(answer) {
  switch (answer.action) {
    case 'print': return printNow();
    case 'pay': return startPayment(answer, 'pix');
    case 'card': return startPayment(answer, 'card');
    case 'voucher': return openVoucher(answer.amountCents);
    case 'payError':
      await chooseMethod();
      return methodError(answer.message || '');
    default: return blocked(answer.message);
  }
}

function blocked(message) {
  status('Não foi possível imprimir', message, 'bad');
  finishLater();
}

// Shows the method screen with the methods the service offers.
export async function chooseMethod() {
  const methods = await apiOr('/api/methods', undefined, {});
  $('m-pix').hidden = methods.pix !== true;
  $('m-card').hidden = methods.card !== true;
  $('m-voucher').hidden = methods.voucher !== true;
  $('method-amount').textContent = money(totalCents());
  show('method');
}

// Shows `text` as a red notice under the methods for 8 s.
export function methodError(text) {
  const notice = document.createElement('p');
  notice.className = 'notice red';
  notice.textContent = text;
  $('method-errors').append(notice);
  setTimeout(() => notice.remove(), 8000);
}

// Opens a payment with `method` ("pix" or "card") and follows the service's answer.
export async function pay(method) {
  S.method = method;
  status(method === 'card' ? 'Enviando para a maquininha…' : 'Preparando…', '');
  const body = { pages: pageCount(), colorPages: colourPageCount(), copies: S.copies, method };
  followCheckout(await apiOr('/api/checkout', body, UNEXPECTED, CHECKOUT_LIMIT_MS));
}

const CARD_STEPS = [
  ['Na maquininha ao lado, escolha ', ['crédito'], ' ou ', ['débito']],
  [['Aproxime'], ' o cartão, o celular ou o relógio, ou insira o cartão'],
  ['Aguarde a aprovação'],
];
const PIX_STEPS = [['Abra o app do seu banco'], ['Escolha ', ['Pix › Pagar com QR Code']], ['Aponte a câmera e confirme']];
const TERMINAL_SVG = `<svg class="terminal" viewBox="0 0 120 160" aria-hidden="true" fill="none" stroke="#4F46E5" stroke-width="5" stroke-linejoin="round" stroke-linecap="round">
<rect x="22" y="30" width="76" height="124" rx="12"/><rect x="34" y="42" width="52" height="34" rx="4"/>
<g fill="#4F46E5" stroke="none"><circle cx="42" cy="94" r="5"/><circle cx="60" cy="94" r="5"/><circle cx="78" cy="94" r="5"/>
<circle cx="42" cy="113" r="5"/><circle cx="60" cy="113" r="5"/><circle cx="78" cy="113" r="5"/>
<circle cx="42" cy="132" r="5"/><circle cx="60" cy="132" r="5"/><circle cx="78" cy="132" r="5"/></g>
<path d="M50 20a14 14 0 0 1 20 0"/><path d="M42 11a26 26 0 0 1 36 0"/></svg>`;

// Fills the numbered steps; a nested array is a bold part.
function renderSteps(steps) {
  $('pay-steps').replaceChildren(...steps.map((parts) => {
    const li = document.createElement('li');
    for (const part of parts) {
      if (Array.isArray(part)) {
        const b = document.createElement('strong');
        b.textContent = part[0];
        li.append(b);
      } else {
        li.append(part);
      }
    }
    return li;
  }));
}

let payTimer = null;
let statusInFlight = false;

// Shows the pay screen for the checkout `answer` and starts following its status.
export function startPayment(answer, kind) {
  show('pay');
  $('pay-title').textContent = kind === 'card' ? 'Pague na maquininha' : 'Pague com Pix';
  $('pay-amount').textContent = money(answer.amountCents || 0);
  $('pay-picture').innerHTML = kind === 'card' ? TERMINAL_SVG : answer.svg || '';
  renderSteps(kind === 'card' ? CARD_STEPS : PIX_STEPS);
  $('pay-msg').hidden = true;
  $('btn-pay-retry').hidden = true;
  $('btn-pay-cancel').disabled = false;
  const seconds = Math.max(0, Number(answer.seconds) || 0);
  S.payment = { id: answer.id, deadline: Date.now() + seconds * 1000, kind };
  $('pay-timer').textContent = `Expira em ${clockText(seconds)}`;
  stopPayTimer();
  statusInFlight = false;
  payTimer = setInterval(payTick, 1000);
}

// Returns `seconds` as minutes and two-digit seconds: 300 → "5:00".
export function clockText(seconds) {
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

// Stops following the open payment.
export function stopPayTimer() {
  clearInterval(payTimer);
  payTimer = null;
}

async function payTick() {
  const payment = S.payment;
  if (!payment) return;
  const left = Math.max(0, Math.ceil((payment.deadline - Date.now()) / 1000));
  $('pay-timer').textContent = `Expira em ${clockText(left)}`;
  if (statusInFlight || (left > 0 && left % 3 !== 0)) return;
  if (left === 0) stopPayTimer();
  let current = await askStatus(payment);
  if (S.screen !== 'pay' || S.payment !== payment) return;
  if (left === 0 && current === 'pending') {
    current = await askStatus(payment);
    if (S.screen !== 'pay' || S.payment !== payment) return;
    return current === 'approved' ? paid() : payEnded(TIMEOUT_TEXT);
  }
  if (current === 'approved') return paid();
  if (current === 'failed') return payEnded(REFUSED_TEXT);
  if (current === 'expired' || left === 0) return payEnded(TIMEOUT_TEXT);
}

// Resolves to the kiosk status of `payment`; "pending" when the request fails.
async function askStatus(payment) {
  statusInFlight = true;
  try {
    const answer = await api(`/api/pay/status?id=${encodeURIComponent(payment.id)}`, undefined, PAYMENT_LIMIT_MS);
    return answer.status;
  } catch {
    return 'pending';
  } finally {
    statusInFlight = false;
  }
}

// Ends the payment with `text` in red and offers "Tentar de novo".
export function payEnded(text) {
  stopPayTimer();
  $('pay-picture').replaceChildren();
  showText($('pay-msg'), text);
  $('btn-pay-retry').hidden = false;
}

// The payment is approved: print with the matching heading.
export function paid() {
  stopPayTimer();
  S.paidId = S.payment.id;
  return printNow(S.payment.kind === 'card' ? 'Pagamento aprovado' : 'Pagamento confirmado');
}

// "Cancelar" on the pay screen: cancels at the service; prints when it was paid just before.
export async function cancelPayment() {
  stopPayTimer();
  $('btn-pay-cancel').disabled = true;
  const payment = S.payment;
  if (payment) {
    const answer = await apiOr(`/api/pay/cancel?id=${encodeURIComponent(payment.id)}`, {}, {}, PAYMENT_LIMIT_MS);
    if (S.screen !== 'pay') return;
    if (answer.status === 'approved') return paid();
  }
  S.payment = null;
  renderReview();
  show('review');
}

// "Tentar de novo": a new payment with the last method.
export function retryPayment() {
  pay(S.method || 'pix');
}
