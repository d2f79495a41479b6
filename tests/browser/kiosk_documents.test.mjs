// Reading customer files on the kiosk screen, in Chromium with the embedded PDF.js: page
// counts and refusals on the tiles, the sheets the printer gets, and the print styling.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchChromium } from './lib/chromium.mjs';
import { startKiosk } from './lib/kiosk.mjs';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { FIXTURES as FIXTURE_DIR, addFile, addFixture, near, openScreen } from './lib/kiosk_screen.mjs';
import { eventually } from './lib/page_helpers.mjs';

const CANNOT_OPEN = 'PDF não pôde ser aberto';
const UNSUPPORTED_PHOTO = 'Formato de foto não suportado';

// Each fixture, the type it is sent with, and what its tile must end up saying.
const FIXTURES = [
  { name: 'three_pages.pdf', type: 'application/pdf', info: '3 página(s)' },
  { name: 'scan_g4.pdf', type: 'application/pdf', info: '1 página(s)' },
  { name: 'jpeg2000.pdf', type: 'application/pdf', info: '1 página(s)' },
  { name: 'cjk_text.pdf', type: 'application/pdf', info: '1 página(s)' },
  { name: 'locked.pdf', type: 'application/pdf', info: CANNOT_OPEN },
  { name: 'damaged.pdf', type: 'application/pdf', info: CANNOT_OPEN },
  { name: 'landscape.jpg', type: 'image/jpeg', info: '1 página(s)' },
  { name: 'big_landscape.jpg', type: 'image/jpeg', info: '1 página(s)' },
  { name: 'undecodable.heic', type: 'image/heic', info: UNSUPPORTED_PHOTO },
];

describe('kiosk screen documents', () => {
  let browser;
  let kiosk;
  let page;
  let items;
  let holding = true;
  const held = [];
  const heldFiles = new Set();

  before(async () => {
    browser = await launchChromium();
    kiosk = await startKiosk({ maxItems: 20 });
    ({ page } = await openScreen(browser, kiosk.api));
    // Hold every file the screen asks for, to see how many it reads at once.
    await page.route((url) => url.pathname.startsWith('/files/'), (route) => {
      if (!holding) return route.continue();
      heldFiles.add(new URL(route.request().url()).pathname);
      held.push(route);
    });
    await page.getByRole('button', { name: 'Toque para imprimir' }).click();
    for (const f of FIXTURES) {
      const answer = await addFixture(kiosk.api, kiosk.key, f.name, f.type);
      assert.equal(answer.ok, true, `${f.name}: ${JSON.stringify(answer)}`);
    }
    items = await kiosk.items();
  });
  after(async () => {
    await browser?.close();
    await kiosk?.stop();
  });

  // The kiosk shows names without their extension.
  const stem = (name) => name.replace(/\.[^.]+$/, '');
  const itemNamed = (name) => items.find((i) => i.name === stem(name));

  // Builds the sheets of one item in the page and measures each: its size and the share of
  // its pixels that carry ink (darker than light grey), sampled on a grid.
  function measureSheets(item) {
    return page.evaluate(async (it) => {
      const docs = await import('/documents.js');
      const sheets = await docs.buildPages([it]);
      const out = [];
      for (const sheet of sheets) {
        const img = await docs.loadImage(sheet);
        const canvas = document.createElement('canvas');
        canvas.width = img.naturalWidth;
        canvas.height = img.naturalHeight;
        const ctx = canvas.getContext('2d');
        ctx.drawImage(img, 0, 0);
        const data = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
        let inked = 0;
        let samples = 0;
        for (let i = 0; i < data.length; i += 4 * 7) {
          samples++;
          if (data[i] + data[i + 1] + data[i + 2] < 3 * 200) inked++;
        }
        out.push({ width: canvas.width, height: canvas.height, inked: inked / samples });
      }
      return out;
    }, item);
  }

  test('at most two files are read at once, and a finished read redraws only its own tile', async () => {
    await eventually(() => page.locator('.tile').count(), FIXTURES.length, 'a tile per file');
    await eventually(() => heldFiles.size, 2, 'two files being read', 30000);
    // Every tile is on the screen, each waiting for its read: mark their remove buttons.
    await page.evaluate(() => document.querySelectorAll('.tile-remove').forEach((b) => { b.marked = true; }));
    // Every file is listed, so every read is queued; no third may start while two are held
    // (watched for a while: a third read would start within moments of the listing).
    await eventually(() => page.locator('#item-count').textContent(), `${FIXTURES.length} de 20`, 'item count');
    for (const until = Date.now() + 3000; Date.now() < until;) {
      assert.equal(heldFiles.size, 2, `files read at once: ${[...heldFiles]}`);
      await page.waitForTimeout(100);
    }
    holding = false;
    for (const route of held) await route.continue();
    await eventually(() => page.locator('.tile-info', { hasText: 'Lendo…' }).count(), 0, 'every file read', 60000);
    const kept = await page.evaluate(() => [...document.querySelectorAll('.tile-remove')].map((b) => b.marked === true));
    assert.deepEqual(kept, FIXTURES.map(() => true), 'no tile was rebuilt: their remove buttons are the same');
  });

  test('tile thumbnails are small: 300 px on the longer side, never the whole photo', async () => {
    const thumbs = await page.evaluate(() => [...document.querySelectorAll('.tile')].map((tile) => {
      const img = tile.querySelector('.tile-thumb img');
      return { name: tile.querySelector('.tile-name').textContent, size: img ? [img.naturalWidth, img.naturalHeight] : null,
        data: img ? img.src.startsWith('data:image/jpeg') : null };
    }));
    const byName = Object.fromEntries(thumbs.map((t) => [t.name, t]));
    assert.deepEqual(byName.big_landscape.size, [300, 225], 'the 4000 × 3000 photo');
    assert.deepEqual(byName.landscape.size, [300, 225], 'the 800 × 600 photo');
    for (const t of thumbs.filter((x) => x.size)) {
      assert.equal(Math.max(...t.size), 300, `${t.name}: ${t.size}`);
      assert.equal(t.data, true, `${t.name}: a small JPEG, not the file`);
    }
  });

  test('every tile shows its page count or why it cannot be printed', async () => {
    for (const f of FIXTURES) {
      const info = page.locator('.tile', { has: page.getByText(stem(f.name), { exact: true }) }).locator('.tile-info');
      await eventually(() => info.textContent(), f.info, f.name, 30000);
    }
    await eventually(() => page.locator('#item-count').textContent(), `${FIXTURES.length} de 20`, 'item count');
  });

  test('unreadable files do not block Continuar and are not counted', async () => {
    const proceed = page.getByRole('button', { name: 'Continuar' });
    await eventually(() => proceed.isEnabled(), true, 'continue enabled', 30000);
    await proceed.click();
    // three_pages (3) + scan + jpeg2000 + cjk + two photos = 8 pages in 6 files.
    await eventually(() => page.locator('#rv-files').textContent(), '6', 'files on review');
    assert.equal(await page.locator('#rv-pages').textContent(), '8');
    assert.equal(await page.locator('#rv-sheets').textContent(), '8 página(s) no total');
  });

  test('scanned, JPEG 2000 and CJK pages are drawn, not left blank', async () => {
    const cases = [
      { name: 'scan_g4.pdf', minInk: 0.5 }, // a black box over most of the page
      { name: 'jpeg2000.pdf', minInk: 0.9 }, // a dark blue image over the whole page
      { name: 'cjk_text.pdf', minInk: 0.005 }, // four large characters
    ];
    for (const c of cases) {
      const [sheet] = await measureSheets(itemNamed(c.name));
      assert.ok(sheet.inked >= c.minInk, `${c.name}: only ${sheet.inked} of the sheet is inked`);
    }
  });

  test('sheets are portrait at 200 dpi, capped at 3300 px; landscape pages turn clockwise', async () => {
    const pdf = await page.evaluate(async (it) => {
      const docs = await import('/documents.js');
      const sheets = await docs.buildPages([it]);
      const out = [];
      for (const sheet of sheets) {
        const img = await docs.loadImage(sheet);
        const c = document.createElement('canvas');
        c.width = img.naturalWidth;
        c.height = img.naturalHeight;
        const ctx = c.getContext('2d');
        ctx.drawImage(img, 0, 0);
        const at = (x, y) => Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3));
        out.push({ width: c.width, height: c.height, middle: at(c.width >> 1, c.height >> 1),
          top: at(c.width >> 1, 10), right: at(c.width - 10, c.height >> 1) });
      }
      return out;
    }, itemNamed('three_pages.pdf'));
    const white = [255, 255, 255];
    assert.deepEqual(pdf.map((s) => [s.width, s.height]), [[1653, 2339], [1653, 2339], [1653, 2339]]);
    assert.ok(near(pdf[0].middle, [230, 26, 26]) && near(pdf[0].top, white), 'page 1 red, band on top');
    // The landscape page's top band runs along the sheet's right edge.
    assert.ok(near(pdf[1].middle, [26, 179, 51]) && near(pdf[1].right, white), 'page 2 turned clockwise');
    assert.ok(!near(pdf[1].top, white), 'page 2 has no band on top');
    assert.ok(near(pdf[2].middle, [26, 51, 230]), 'page 3 blue');

    const [big] = await measureSheets(itemNamed('big_landscape.jpg'));
    assert.deepEqual([big.width, big.height], [2475, 3300]);
    const [small] = await measureSheets(itemNamed('landscape.jpg'));
    assert.deepEqual([small.width, small.height], [600, 800], 'a small photo is turned, never enlarged');
  });

  // landscape.jpg with the camera's tag "turn a quarter clockwise to show" (Exif orientation 6):
  // stored 800 × 600, shown 600 × 800 with its red top rows along the right edge.
  function turnedByTag() {
    const jpeg = readFileSync(join(FIXTURE_DIR, 'landscape.jpg'));
    const app1 = Buffer.from([0xff, 0xe1, 0x00, 0x22, 0x45, 0x78, 0x69, 0x66, 0x00, 0x00, 0x4d, 0x4d, 0x00, 0x2a,
      0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x06, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00]);
    return Buffer.concat([jpeg.subarray(0, 2), app1, jpeg.subarray(2)]);
  }

  test('photo sheets show the photo as the camera meant it, on the printed page too', async () => {
    const answer = await addFile(kiosk.api, kiosk.key, 'girada.jpg', 'image/jpeg', turnedByTag());
    assert.equal(answer.ok, true, JSON.stringify(answer));
    const tagged = (await kiosk.items()).find((i) => i.name === 'girada');
    const red = [255, 0, 0];
    const grey = [224, 224, 224];
    for (const item of [itemNamed('landscape.jpg'), tagged]) {
      // The sheet as the browser shows it: portrait, the red rows along its right edge.
      const sheet = await page.evaluate(async (it) => {
        const docs = await import('/documents.js');
        const [url] = await docs.buildPages([it]);
        const img = await docs.loadImage(url);
        const c = document.createElement('canvas');
        c.width = img.naturalWidth;
        c.height = img.naturalHeight;
        const ctx = c.getContext('2d');
        ctx.drawImage(img, 0, 0);
        const at = (fx, fy) => Array.from(ctx.getImageData(Math.floor(c.width * fx), Math.floor(c.height * fy), 1, 1).data.slice(0, 3));
        docs.releaseSheets([url]);
        return { size: [c.width, c.height], right: at(0.95, 0.5), left: at(0.05, 0.5), top: at(0.5, 0.02) };
      }, item);
      assert.deepEqual(sheet.size, [600, 800], item.name);
      assert.ok(near(sheet.right, red) && near(sheet.left, grey) && near(sheet.top, grey), `${item.name}: ${JSON.stringify(sheet)}`);
    }
    // The printed page: the landscape photo's sheet at its natural size, centred, turned.
    await page.evaluate(async (it) => {
      const docs = await import('/documents.js');
      const { fillPrintArea } = await import('/printing.js');
      window.printedSheets = await docs.buildPages([it]);
      await fillPrintArea(window.printedSheets, 1);
    }, itemNamed('landscape.jpg'));
    const pdf = await page.pdf({ preferCSSPageSize: true });
    const printed = await page.evaluate(async (base64) => {
      const docs = await import('/documents.js');
      document.getElementById('print-root').replaceChildren();
      docs.releaseSheets(window.printedSheets);
      const bytes = Uint8Array.from(atob(base64), (ch) => ch.charCodeAt(0));
      const url = URL.createObjectURL(new Blob([bytes], { type: 'application/pdf' }));
      const doc = await docs.openPdf(url);
      const pdfPage = await doc.getPage(1);
      const viewport = pdfPage.getViewport({ scale: 1 });
      const c = document.createElement('canvas');
      c.width = Math.round(viewport.width);
      c.height = Math.round(viewport.height);
      const ctx = c.getContext('2d');
      await pdfPage.render({ canvasContext: ctx, canvas: c, viewport }).promise;
      await docs.releasePdf(doc);
      URL.revokeObjectURL(url);
      // The sheet's box in points: 600 × 800 px at 96 per inch is 450 × 600 pt, centred in the
      // 198 × 285 mm block inside the 6 mm margins.
      const mm = 72 / 25.4;
      const left = 6 * mm + (198 * mm - 450) / 2;
      const top = 6 * mm + (285 * mm - 600) / 2;
      const at = (fx, fy) => Array.from(ctx.getImageData(Math.round(left + 450 * fx), Math.round(top + 600 * fy), 1, 1).data.slice(0, 3));
      return { right: at(0.95, 0.5), left: at(0.05, 0.5), top: at(0.5, 0.03), outside: at(-0.1, 0.5) };
    }, pdf.toString('base64'));
    assert.ok(near(printed.right, red) && near(printed.left, grey) && near(printed.top, grey),
      `printed: ${JSON.stringify(printed)}`);
    assert.ok(near(printed.outside, [255, 255, 255]), `printed beside the sheet: ${printed.outside}`);
  });

  // A landscape sheet leaves the bytes of its first JPEG with the sheet worker that encoded it
  // until that worker ends: the workers are replaced as such sheets add up, with no sheet lost
  // or changed, and each one replaced is ended. Each photo's download likewise stays with the
  // worker that decoded it: one worker a photo, each ended.
  test('sheet workers are replaced as landscape sheets add up, every sheet delivered as it should be', async () => {
    // A 2000 × 1500 photo of camera-like grain (its JPEG about as big as a phone photo's sheet),
    // its top 200 rows red.
    const base64 = await page.evaluate(async () => {
      const canvas = new OffscreenCanvas(2000, 1500);
      const ctx = canvas.getContext('2d');
      const image = ctx.createImageData(2000, 1500);
      const d = image.data;
      let x = 12345;
      for (let i = 0; i < d.length; i += 4) {
        x = (x * 1103515245 + 12345) % 2147483648;
        const grain = (x / 2147483648 - 0.5) * 60;
        const red = i < 2000 * 200 * 4;
        d[i] = red ? 255 : 200 + grain;
        d[i + 1] = red ? 0 : 200 + grain;
        d[i + 2] = red ? 0 : 200 + grain;
        d[i + 3] = 255;
      }
      ctx.putImageData(image, 0, 0);
      const bytes = new Uint8Array(await (await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.95 })).arrayBuffer());
      let text = '';
      for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      return btoa(text);
    });
    const answer = await addFile(kiosk.api, kiosk.key, 'granulada.jpg', 'image/jpeg', Buffer.from(base64, 'base64'));
    assert.equal(answer.ok, true, JSON.stringify(answer));
    const photo = (await kiosk.items()).find((i) => i.name === 'granulada');
    const result = await page.evaluate(async ({ photo, pdf }) => {
      const started = new Set(); // sheet workers started during the build
      const photoWorkers = new Set(); // photo decoders started during the build
      const others = new Set(); // PDF.js's worker
      const ended = new Set();
      const Original = window.Worker;
      const terminate = Original.prototype.terminate;
      window.Worker = class extends Original {
        constructor(...args) {
          super(...args);
          const name = String(args[0]);
          (name.includes('sheet_worker') ? started : name.includes('photo_worker') ? photoWorkers : others).add(this);
        }
      };
      Original.prototype.terminate = function end() {
        ended.add(this);
        return terminate.call(this);
      };
      try {
        const docs = await import('/documents.js');
        const sheets = await docs.buildPages([...Array(16).fill(photo), pdf]);
        const shown = [];
        let bytes = 0;
        for (const url of sheets) {
          bytes += (await (await fetch(url)).blob()).size;
          const img = await docs.loadImage(url);
          const c = document.createElement('canvas');
          c.width = img.naturalWidth;
          c.height = img.naturalHeight;
          const ctx = c.getContext('2d');
          ctx.drawImage(img, 0, 0);
          // The mean colour of 15 × 15 pixels around a point, as a share of the width and height.
          const at = (fx, fy) => {
            const px = ctx.getImageData(Math.floor(c.width * fx) - 7, Math.floor(c.height * fy) - 7, 15, 15).data;
            const mean = [0, 0, 0];
            for (let i = 0; i < px.length; i += 4) for (let k = 0; k < 3; k++) mean[k] += px[i + k] / 225;
            return mean.map(Math.round);
          };
          shown.push({ size: [c.width, c.height], right: at(0.97, 0.5), left: at(0.05, 0.5) });
        }
        docs.releaseSheets(sheets);
        return {
          shown,
          bytes,
          started: started.size,
          ended: [...ended].filter((w) => !others.has(w) && !photoWorkers.has(w)).length,
          photosDecoded: photoWorkers.size,
          photoWorkersEnded: [...ended].filter((w) => photoWorkers.has(w)).length,
          running: [...started].filter((w) => !ended.has(w)).length,
        };
      } finally {
        window.Worker = Original;
        Original.prototype.terminate = terminate;
      }
    }, { photo, pdf: itemNamed('three_pages.pdf') });
    assert.equal(result.shown.length, 19);
    result.shown.slice(0, 16).forEach((sheet, i) => {
      assert.deepEqual(sheet.size, [1500, 2000], `photo ${i + 1}`);
      assert.ok(near(sheet.right, [255, 0, 0]) && near(sheet.left, [200, 200, 200]), `photo ${i + 1}: ${JSON.stringify(sheet)}`);
    });
    assert.deepEqual(result.shown.slice(16).map((s) => s.size), [[1653, 2339], [1653, 2339], [1653, 2339]]);
    assert.ok(near(result.shown[17].left, [26, 179, 51]) && near(result.shown[17].right, [255, 255, 255]), 'the landscape page turned');
    // The photos' sheets, about 1.2 MB each, are many times a worker's share: workers were
    // replaced (each replaced one ended, one started in its place) and only the pool's two run.
    const workers = JSON.stringify({ ...result, shown: undefined });
    assert.ok(result.bytes > 16 * 1024 * 1024, `sheets of ${result.bytes} bytes`);
    assert.ok(result.ended >= 2, `sheet workers ended: ${workers}`);
    assert.equal(result.started, result.ended, `sheet workers started: ${workers}`);
    assert.ok(result.running <= 2, `sheet workers still running: ${workers}`);
    assert.equal(result.photosDecoded, 16, `photo workers: ${workers}`);
    assert.equal(result.photoWorkersEnded, 16, `photo workers: ${workers}`);
  });

  test('print styling: A4 pages, one sheet per page, small sheets at natural size, centred', async () => {
    const layout = await page.evaluate(async (list) => {
      const docs = await import('/documents.js');
      const { fillPrintArea } = await import('/printing.js');
      const sheets = await docs.buildPages(list);
      await fillPrintArea(sheets, 2);
      return sheets.length;
    }, [itemNamed('three_pages.pdf'), itemNamed('landscape.jpg')]);
    assert.equal(layout, 4);

    await page.emulateMedia({ media: 'print' });
    const boxes = await page.evaluate(() => [...document.querySelectorAll('#print-root .print-sheet')].map((b) => {
      const r = b.getBoundingClientRect();
      const i = b.querySelector('img').getBoundingClientRect();
      return { block: [r.width, r.height], img: [i.width, i.height], offset: [i.left - r.left, i.top - r.top] };
    }));
    await page.emulateMedia({ media: null });
    const mm = 96 / 25.4;
    for (const b of boxes) {
      assert.ok(Math.abs(b.block[0] - 198 * mm) < 1 && Math.abs(b.block[1] - 285 * mm) < 1, `block ${b.block}`);
    }
    // 1653 × 2339 px sheets are reduced to the block's width, keeping their proportions; the
    // 600 × 800 photo sheet keeps its natural size, centred.
    assert.ok(Math.abs(boxes[0].img[0] - 198 * mm) < 1, `sheet width ${boxes[0].img}`);
    assert.ok(Math.abs(boxes[0].img[1] - (198 * mm * 2339) / 1653) < 1, `sheet height ${boxes[0].img}`);
    assert.deepEqual(boxes[3].img, [600, 800]);
    assert.ok(Math.abs(boxes[3].offset[0] - (198 * mm - 600) / 2) < 1);
    assert.ok(Math.abs(boxes[3].offset[1] - (285 * mm - 800) / 2) < 1);

    const pdf = await page.pdf({ preferCSSPageSize: true });
    const pdfjs = await import('pdfjs-dist/legacy/build/pdf.mjs');
    const doc = await pdfjs.getDocument({ data: new Uint8Array(pdf) }).promise;
    assert.equal(doc.numPages, 8, 'two copies of four sheets');
    for (let n = 1; n <= doc.numPages; n++) {
      const pdfPage = await doc.getPage(n);
      const { width, height } = pdfPage.getViewport({ scale: 1 });
      assert.ok(Math.abs(width - 595.28) < 1 && Math.abs(height - 841.89) < 1, `page ${n}: ${width} × ${height}`);
      // The print area waits only for the sheets' data, not their decoding: each printed page
      // must still carry its sheet.
      const ops = await pdfPage.getOperatorList();
      assert.ok(ops.fnArray.includes(pdfjs.OPS.paintImageXObject), `page ${n} carries its sheet`);
    }
    await doc.loadingTask.destroy();
    await page.evaluate(() => document.getElementById('print-root').replaceChildren());
  });
});
