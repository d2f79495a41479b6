// The client of the kiosk's local API.

// The kiosk key that the service wrote into the page.
export const KEY = document.querySelector('meta[name="tamsel-key"]').content;

// Time limits of the calls, each longer than the longest wait of the service behind it so that
// the screen never gives up before the service has answered: 15 s for most calls; checkout
// may make two Mercado Pago requests of 20 s (+10 s); a payment status or cancel three (+10 s);
// a voucher redemption waits up to 15 s for the dashboard (+10 s); opening the upload links
// waits up to 90 s for the relay (+10 s).
export const LIMIT_MS = 15000;
export const CHECKOUT_LIMIT_MS = 50000;
export const PAYMENT_LIMIT_MS = 70000;
export const VOUCHER_LIMIT_MS = 25000;
export const UPLOAD_OPEN_LIMIT_MS = 100000;
// The spooler check follows the print's job for 30 s, each listing bounded by 5 s (+10 s).
export const PRINT_CHECK_LIMIT_MS = 45000;

let lockHandler = () => {};

// Sets what a 401 answer (admin window closed) calls, with the answer's error text or "".
export function setLockHandler(fn) {
  lockHandler = fn;
}

// Calls `path` with the kiosk key: GET without `body`, else POST of `body` as JSON.
// Resolves to the answer object whatever the status ({} when it is not JSON); rejects on a
// network failure, after `limitMs` without a whole answer, on 403 (the service restarted with
// a new key: the page reloads) and on 401 (after handing the message to the lock handler).
export async function api(path, body, limitMs = LIMIT_MS) {
  const init = {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'X-Kiosk-Key': KEY, 'Content-Type': 'application/json' },
  };
  if (body !== undefined) init.body = JSON.stringify(body);
  const { res, data } = await fetchWithin(path, init, limitMs);
  if (res.status === 403) {
    reloadForNewKey();
    throw new Error('chave do quiosque trocada');
  }
  if (res.status === 401) {
    const message = typeof data.error === 'string' ? data.error : '';
    lockHandler(message);
    throw new Error(message || 'bloqueado');
  }
  return data;
}

// Like `api`, but resolves to `fallback` instead of failing.
export async function apiOr(path, body, fallback, limitMs = LIMIT_MS) {
  try {
    return await api(path, body, limitMs);
  } catch {
    return fallback;
  }
}

// Fetches `path` and reads its answer object, giving up after `limitMs`.
export async function fetchWithin(path, init, limitMs) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), limitMs);
  try {
    const res = await fetch(path, { ...init, signal: controller.signal });
    const data = await readObject(res);
    if (controller.signal.aborted) throw new Error('sem resposta do quiosque');
    return { res, data };
  } finally {
    clearTimeout(timer);
  }
}

let reloading = false;

// Loads the page anew: the service that served it has restarted and holds a new key.
export function reloadForNewKey() {
  if (reloading) return;
  reloading = true;
  window.location.reload();
}

// Returns the JSON object of an answer, or {} when the body is not a JSON object.
export async function readObject(res) {
  try {
    const data = await res.json();
    return data && typeof data === 'object' && !Array.isArray(data) ? data : {};
  } catch {
    return {};
  }
}
