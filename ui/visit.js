// The visit's life: its start from the welcome screen, its end, and the idle return.
import { UPLOAD_OPEN_LIMIT_MS, apiOr } from './api.js';
import { stopPayTimer } from './payment.js';
import { dropPrepared } from './prepare.js';
import { renderItems, renderLinks, showPlaceholder } from './select.js';
import { S, currentVisit, nextVisit, setting } from './state.js';
import { $, show } from './shell.js';
import { cancelFinish } from './status.js';
import { refreshState } from './welcome.js';

const EMPTY_SELECT_GRACE_MS = 180000;
const IDLE_SCREENS = ['select', 'review', 'method', 'voucher'];
const UNEXPECTED = 'Erro inesperado. Tente de novo.';

// Starts (or restarts) a visit: copies 1, the select screen, new upload links.
export async function startVisit() {
  const thisVisit = nextVisit();
  dropPrepared();
  refreshState();
  S.copies = 1;
  showPlaceholder();
  show('select');
  renderItems();
  const links = await apiOr('/api/upload/open', {}, { error: UNEXPECTED }, UPLOAD_OPEN_LIMIT_MS);
  if (thisVisit !== currentVisit() || S.screen !== 'select') return;
  renderLinks(links);
}

// Ends the visit and returns to the welcome screen. The page calls it when it loads, too: a
// visit the service still holds from before a reload or a relaunch ends there.
export async function reset() {
  nextVisit();
  stopPayTimer();
  cancelFinish();
  dropPrepared();
  Object.assign(S, { items: [], meta: {}, payment: null, paidId: null, voucherBalance: null, method: null, order: null, takenOut: [], copies: 1 });
  $('print-root').replaceChildren();
  await apiOr('/api/reset', {}, {});
  showPlaceholder();
  $('add-error').hidden = true;
  show('welcome');
  refreshState();
}

// Ends the visit when the customer left it idle longer than the kiosk's time-out.
export function checkIdle() {
  if (!S.state || !IDLE_SCREENS.includes(S.screen)) return;
  const idle = Date.now() - S.lastTouch;
  if (S.screen === 'select' && S.items.length === 0 && idle < EMPTY_SELECT_GRACE_MS) return;
  if (idle > setting('idleTimeoutSeconds', 0) * 1000) reset();
}

// Notes every touch and key for the idle return; no context menu, no zoom by Ctrl+wheel.
export function trackTouches() {
  const touched = () => { S.lastTouch = Date.now(); };
  window.addEventListener('pointerdown', touched, true);
  window.addEventListener('keydown', touched, true);
  window.addEventListener('contextmenu', (e) => e.preventDefault());
  window.addEventListener('wheel', (e) => { if (e.ctrlKey) e.preventDefault(); }, { passive: false });
}
