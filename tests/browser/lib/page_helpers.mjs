// Watching a page from the test: waiting for what it shows, and the uploads it sends.
import assert from 'node:assert/strict';
import { isDeepStrictEqual } from 'node:util';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits until `read()` gives `expected`; fails with the last value read when it never does. A
// read that throws (the page navigating away under it) counts as not yet, until the deadline.
export async function eventually(read, expected, what, waitMs = 45000) {
  const deadline = Date.now() + waitMs;
  for (;;) {
    let value;
    try {
      value = await read();
    } catch (err) {
      if (Date.now() > deadline) throw err;
      await sleep(50);
      continue;
    }
    if (isDeepStrictEqual(value, expected)) return;
    if (Date.now() > deadline) assert.deepStrictEqual(value, expected, `${what}: still not as expected`);
    await sleep(50);
  }
}

// Returns the computed value of the CSS `property` of the element of `locator`.
export function styleOf(locator, property) {
  return locator.evaluate((el, p) => getComputedStyle(el).getPropertyValue(p), property);
}

// Returns the file name that an upload request (or its route) carries in its query.
export function uploadName(requestOrRoute) {
  const request = typeof requestOrRoute.request === 'function' ? requestOrRoute.request() : requestOrRoute;
  return new URL(request.url()).searchParams.get('name');
}

// Returns the list that receives, in the order sent, what each upload of the page carried:
// its path, its Content-Type and the length of its body.
export function recordUploads(page) {
  const requests = [];
  page.on('request', (request) => {
    if (request.method() !== 'POST') return;
    requests.push({
      path: new URL(request.url()).pathname,
      contentType: request.headers()['content-type'],
      bodyLength: request.postDataBuffer()?.length,
    });
  });
  return requests;
}

// Holds every upload of the page at the browser until the test lets it go with
// `continue()`. `next()` resolves with the next held upload, in the order they were sent;
// `arrived()` counts the uploads that the page has begun so far.
export async function holdUploads(page) {
  const held = [];
  const waiting = [];
  let arrived = 0;
  await page.route((url) => url.pathname.endsWith('/upload'), (route) => {
    arrived += 1;
    const waiter = waiting.shift();
    if (waiter) waiter(route);
    else held.push(route);
  });
  return {
    arrived: () => arrived,
    next(waitMs = 15000) {
      if (held.length > 0) return Promise.resolve(held.shift());
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('the page sent no further upload')), waitMs);
        waiting.push((route) => {
          clearTimeout(timer);
          resolve(route);
        });
      });
    },
  };
}

// Chooses `files` in the file input `selector` as files the browser knows no type for
// (File.type ""), which setInputFiles cannot give: it derives a type from the name.
export async function chooseUntypedFiles(page, selector, files) {
  const payloads = files.map((f) => ({ name: f.name, base64: f.buffer.toString('base64') }));
  await page.locator(selector).evaluate((input, list) => {
    const transfer = new DataTransfer();
    for (const { name, base64 } of list) {
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      transfer.items.add(new File([bytes], name, { type: '' }));
    }
    input.files = transfer.files;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.dispatchEvent(new Event('change', { bubbles: true }));
  }, payloads);
}
