// The kiosk screen's entry module: wires the buttons and starts the page.
import { setLockHandler } from './api.js';
import { lockAdmin, openAdmin } from './admin.js';
import { setUpColourChoice } from './colour_choice.js';
import { cancelPayment, chooseMethod, pay, printOrPay, retryPayment } from './payment.js';
import { changeCopies, renderReview, renderTotals } from './review.js';
import { setUpReviewPages } from './review_pages.js';
import { addLocalFiles, continueToReview, pollItems } from './select.js';
import { S } from './state.js';
import { $, show } from './shell.js';
import { checkIdle, reset, startVisit, trackTouches } from './visit.js';
import { buildVoucherKeys, openVoucher, redeemVoucher } from './voucher.js';
import { refreshState } from './welcome.js';

const WELCOME_REFRESH_MS = 60000;
const POLL_MS = 1500;
const IDLE_CHECK_MS = 2000;

function on(id, handler) {
  $(id).addEventListener('click', handler);
}

function wireButtons() {
  on('btn-start', startVisit);
  on('btn-admin', openAdmin);
  on('btn-select-cancel', reset);
  on('btn-continue', continueToReview);
  on('btn-review-back', startVisit);
  on('btn-minus', () => changeCopies(-1));
  on('btn-plus', () => changeCopies(1));
  on('btn-print', printOrPay);
  on('m-pix', () => pay('pix'));
  on('m-card', () => pay('card'));
  on('m-voucher', () => openVoucher());
  on('btn-method-back', () => { renderReview(); show('review'); });
  on('btn-voucher-back', chooseMethod);
  on('btn-voucher-use', redeemVoucher);
  on('btn-pay-retry', retryPayment);
  on('btn-pay-cancel', cancelPayment);
  on('btn-done', reset);
  $('pick-photos').addEventListener('change', (e) => addLocalFiles(e.target));
  $('pick-pdfs').addEventListener('change', (e) => addLocalFiles(e.target));
  $('pick-docs').addEventListener('change', (e) => addLocalFiles(e.target));
}

async function start() {
  setLockHandler(lockAdmin);
  trackTouches();
  wireButtons();
  buildVoucherKeys();
  setUpReviewPages(renderReview);
  setUpColourChoice(renderReview, renderTotals);
  // A visit the service still holds from before a reload or a relaunch ends before anyone
  // can start one: both ways in stay disabled (as the page comes) until then, so a touch
  // before the page is ready is never lost.
  await reset();
  $('btn-admin').disabled = false;
  $('btn-start').disabled = S.state?.printerReady === false;
  setInterval(() => { if (S.screen === 'welcome') refreshState(); }, WELCOME_REFRESH_MS);
  setInterval(pollItems, POLL_MS);
  setInterval(checkIdle, IDLE_CHECK_MS);
}

start();
