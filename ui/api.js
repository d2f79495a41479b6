// The client of the kiosk's local API.

// The kiosk key that the service wrote into the page.
export const KEY = document.querySelector('meta[name="tamsel-key"]').content;

let lockHandler = () => {};

// Sets what a 401 answer (admin window closed) calls, with the answer's error text or "".
export function setLockHandler(fn) {
  lockHandler = fn;
}

// Calls `path` with the kiosk key: GET without `body`, else POST of `body` as JSON.
// Resolves to the answer object whatever the status ({} when it is not JSON); rejects on a
// network failure and on 401 (after handing the message to the lock handler).
export async function api(path, body) {
  const init = {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'X-Kiosk-Key': KEY, 'Content-Type': 'application/json' },
  };
  if (body !== undefined) init.body = JSON.stringify(body);
  const res = await fetch(path, init);
  const data = await readObject(res);
  if (res.status === 401) {
    const message = typeof data.error === 'string' ? data.error : '';
    lockHandler(message);
    throw new Error(message || 'bloqueado');
  }
  return data;
}

// Like `api`, but resolves to `fallback` instead of failing.
export async function apiOr(path, body, fallback) {
  try {
    return await api(path, body);
  } catch {
    return fallback;
  }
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
