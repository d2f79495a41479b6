// The kiosk screen in Chromium, as the customer sees it, with the browser's print call
// recorded instead of sent to a printer.
import { readFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const FIXTURES = join(fileURLToPath(new URL('..', import.meta.url)), 'fixtures');

// Sizes of the kiosk screens the product ships on: landscape and portrait.
export const LANDSCAPE = { width: 1920, height: 1080 };
export const PORTRAIT = { width: 900, height: 1600 };

// Replaces window.print: each call records, for every image in the print area, its size and
// the colours at its centre and near its four edges, read back from the decoded image.
function recordPrints() {
  window.__prints = [];
  window.print = () => {
    const sample = (img) => {
      const canvas = document.createElement('canvas');
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const ctx = canvas.getContext('2d');
      ctx.drawImage(img, 0, 0);
      const at = (x, y) => Array.from(ctx.getImageData(Math.floor(x), Math.floor(y), 1, 1).data.slice(0, 3));
      const w = canvas.width;
      const h = canvas.height;
      return {
        width: w, height: h,
        center: at(w / 2, h / 2), left: at(5, h / 2), right: at(w - 5, h / 2),
        top: at(w / 2, 5), bottom: at(w / 2, h - 5),
      };
    };
    const images = [...document.querySelectorAll('#print-root img')];
    window.__prints.push(images.map(sample));
  };
}

// Opens the kiosk page of `api` in a new context of `browser`; `clock` installs Playwright's
// controlled clock before the page loads.
export async function openScreen(browser, api, { viewport = LANDSCAPE, clock = false } = {}) {
  const context = await browser.newContext({ viewport, locale: 'pt-BR', hasTouch: true });
  const page = await context.newPage();
  page.on('pageerror', (err) => console.error('page error:', err.message));
  await page.addInitScript(recordPrints);
  if (clock) await page.clock.install();
  await page.goto(`${api}/`);
  return { context, page };
}

// Returns what every print call of the page held, one list of sheets per call.
export function printsOf(page) {
  return page.evaluate(() => window.__prints);
}

// Adds fixture `name` to the visit as the kiosk computer's file picker does; returns the
// service's answer.
export function addFixture(api, key, name, type) {
  return addFile(api, key, basename(name), type, readFileSync(join(FIXTURES, name)));
}

// Adds a file named `name` holding `body` to the visit as the kiosk computer's file picker
// does; returns the service's answer.
export async function addFile(api, key, name, type, body) {
  const res = await fetch(`${api}/api/local/add?name=${encodeURIComponent(name)}`, {
    method: 'POST',
    headers: { 'X-Kiosk-Key': key, 'Content-Type': type },
    body,
  });
  return res.json();
}

// Returns a PDF of `pages` blank A4 pages.
export function blankPdf(pages) {
  const objects = ['<< /Type /Catalog /Pages 2 0 R >>', ''];
  const kids = [];
  for (let n = 0; n < pages; n++) {
    objects.push('<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>');
    kids.push(`${objects.length} 0 R`);
  }
  objects[1] = `<< /Type /Pages /Kids [${kids.join(' ')}] /Count ${pages} >>`;
  let text = '%PDF-1.4\n';
  const offsets = objects.map((body, i) => {
    const at = text.length;
    text += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return at;
  });
  const xref = text.length;
  text += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const at of offsets) text += `${String(at).padStart(10, '0')} 00000 n \n`;
  text += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(text, 'latin1');
}

// Returns true when colour `rgb` is within `tolerance` of `expected` on every channel.
export function near(rgb, expected, tolerance = 40) {
  return rgb.every((v, i) => Math.abs(v - expected[i]) <= tolerance);
}
