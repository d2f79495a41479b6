// Item 4: print preparation in Chromium. The kiosk screen's buildPages (ui/documents.js) makes
// the A4 sheets of a 30-page PDF and of ten 12-megapixel photos; the floor is the same pages
// rendered by PDF.js at the same scale (the photos decoded and drawn at the same size) with
// nothing else. The two run interleaved, each in a fresh renderer process warmed up the same
// way. Memory is the peak resident size of the renderer (the PDF.js worker, the sheet worker
// and every canvas live there) plus the browser process (which holds blob: sheets) above their
// size before the run; a 10-page PDF next to the 30-page one shows whether it grows with the
// page count beyond the finished sheets.
//
// The colour figure sets buildPages with colour detection (each sheet told colour or not from
// its own pixels, as the review does for a shop with two prices) beside buildPages without it
// and the floor, the three interleaved in the same run.
//
// Usage: node bench/print_bench.mjs TAMSEL [ROUNDS] [FIGURES]
// FIGURES: a comma-separated choice of pdf, photos, approval, long and colour (all by default),
// and trace (the photos' buildPages and floor under Chromium's tracing: where the time goes,
// printed on standard error; no row). TAMSEL_TRACE_DIR=DIR keeps the traces in DIR.
// Runs the kiosk program on port 47800 (bench/run.sh gives it a network of its own), Debian's
// /usr/bin/chromium through playwright-core. Prints rows of the results table on standard
// output, details on standard error.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';

const CHROMIUM = '/usr/bin/chromium';
const KIOSK = 'http://127.0.0.1:47800';
const MiB = 1024 * 1024;
const PHOTO_WIDTH = 4000;
const PHOTO_HEIGHT = 3000;
const LONG_PAGES = 300;
const LONG_COPIES = 2;
const FIGURES = ['pdf', 'photos', 'approval', 'long', 'colour'];
const EXTRA_FIGURES = ['trace'];

// What Chromium records for the trace figure: the timeline (tasks, decodes, canvas work) of
// every thread, with the page's own marks.
const TRACE_CATEGORIES = ['-*', 'toplevel', 'devtools.timeline', 'disabled-by-default-devtools.timeline', 'blink',
  'blink.user_timing', 'v8', 'cc', 'skia', 'gpu', 'ipc'];

// Returns the load average of the last minute.
const loadAverage = () => readFileSync('/proc/loadavg', 'utf8').split(' ')[0];

const note = (text) => process.stderr.write(`${text}\n`);
const median = (values) => {
  const v = [...values].sort((a, b) => a - b);
  const n = v.length;
  return n === 0 ? 0 : n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
};
const fixed = (value, decimals) => value.toFixed(decimals);

function printRow({ item = '4', figure, measured, reference, ratio, target, met }) {
  const verdict = met === undefined ? '—' : met ? 'met' : '**missed**';
  process.stdout.write(`| ${item} | ${figure} | ${measured} | ${reference} | ${ratio} | ${target} | ${verdict} |\n`);
}

// ---- the kiosk program --------------------------------------------------------------------

async function answers(url, init) {
  try {
    return await fetch(url, init);
  } catch {
    return null;
  }
}

// Starts the kiosk program with a fresh data folder; resolves with the process and its key.
async function startKiosk(tamsel, dataDir) {
  if (await answers(`${KIOSK}/`)) throw new Error('port 47800 is taken: run bench/run.sh, which gives the benchmarks a network of their own');
  const dead = 'http://127.0.0.1:9';
  const child = spawn(tamsel, [], {
    stdio: 'ignore',
    env: {
      ...process.env, LOCALAPPDATA: dataDir, TAMSEL_NO_BROWSER: '1', TAMSEL_LAN_IP: '127.0.0.1',
      TAMSEL_SERVER: dead, TAMSEL_RELAY_URL: dead, TAMSEL_MP_API: dead,
    },
  });
  for (let i = 0; i < 300; i++) {
    const res = await answers(`${KIOSK}/`);
    if (res?.ok) {
      const key = /name="tamsel-key" content="([^"]+)"/.exec(await res.text())?.[1];
      if (key) return { child, key };
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  child.kill();
  throw new Error('the kiosk program did not answer');
}

async function callApi(key, path, body) {
  const res = await fetch(`${KIOSK}${path}`, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'X-Kiosk-Key': key, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return res.json();
}

// Sends `files` ({name, type, bytes}) through the phone upload; resolves with the items.
async function uploadAll(key, files) {
  const opened = await callApi(key, '/api/upload/open', {});
  if (!opened.url) throw new Error(`the upload did not open: ${JSON.stringify(opened)}`);
  for (const f of files) {
    const res = await fetch(`${opened.url}/upload?name=${encodeURIComponent(f.name)}`, {
      method: 'POST', headers: { 'Content-Type': f.type }, body: f.bytes,
    });
    const answer = await res.json();
    if (!answer.ok) throw new Error(`${f.name} was refused: ${JSON.stringify(answer)}`);
  }
  await callApi(key, '/api/upload/close', {});
  return (await callApi(key, '/api/items')).items;
}

// ---- test documents -----------------------------------------------------------------------

// Draws `count` pictures of `width` × `height` in the browser (gradients, shapes and grain, so
// that they weigh what camera pictures weigh) and resolves with their JPEG bytes.
async function drawPictures(browser, count, width, height, quality) {
  const page = await browser.newPage();
  const pictures = [];
  for (let seed = 1; seed <= count; seed++) {
    const base64 = await page.evaluate(async ({ seed, width, height, quality }) => {
      let x = seed * 2654435761 >>> 0;
      const random = () => ((x = (x ^ (x << 13)) >>> 0, x = (x ^ (x >>> 17)) >>> 0, x = (x ^ (x << 5)) >>> 0) / 4294967296);
      const canvas = new OffscreenCanvas(width, height);
      const ctx = canvas.getContext('2d');
      const sky = ctx.createLinearGradient(0, 0, width * random(), height);
      sky.addColorStop(0, `hsl(${360 * random()}, 60%, 70%)`);
      sky.addColorStop(1, `hsl(${360 * random()}, 50%, 30%)`);
      ctx.fillStyle = sky;
      ctx.fillRect(0, 0, width, height);
      for (let i = 0; i < 60; i++) {
        ctx.fillStyle = `hsla(${360 * random()}, 70%, ${30 + 50 * random()}%, 0.6)`;
        ctx.beginPath();
        ctx.ellipse(width * random(), height * random(), width * random() / 5, height * random() / 5, random() * 3, 0, 7);
        ctx.fill();
      }
      const image = ctx.getImageData(0, 0, width, height);
      const px = image.data;
      for (let i = 0; i < px.length; i += 4) {
        const grain = (random() - 0.5) * 24;
        px[i] += grain;
        px[i + 1] += grain;
        px[i + 2] += grain;
      }
      ctx.putImageData(image, 0, 0);
      const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality });
      const bytes = new Uint8Array(await blob.arrayBuffer());
      let text = '';
      for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      return btoa(text);
    }, { seed, width, height, quality });
    pictures.push(Buffer.from(base64, 'base64'));
  }
  await page.close();
  return pictures;
}

const LOREM = ('Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut '
  + 'labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco laboris nisi '
  + 'ut aliquip ex ea commodo consequat. Duis aute irure dolor in reprehenderit in voluptate velit esse cillum '
  + 'dolore eu fugiat nulla pariatur. Excepteur sint occaecat cupidatat non proident, sunt in culpa qui '
  + 'officia deserunt mollit anim id est laborum.').split(' ');

// Returns a PDF of A4 pages, each with a heading, 40 lines of text in the standard fonts, a
// bar chart and one of `pictures` (JPEG bytes, 1200 × 800; pages beyond the pictures' count
// share them). With `gray`, black and white pages: gray bars and no picture (a colour
// detection reads the whole of every such page).
function makePdf(pageCount, pictures, { gray = false } = {}) {
  const objects = [];
  const add = (body) => objects.push(body) && objects.length;
  const catalog = add(null);
  const tree = add(null);
  const helvetica = add(Buffer.from('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>'));
  const times = add(Buffer.from('<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding /WinAnsiEncoding >>'));
  const kids = [];
  const images = new Map(); // picture index -> object number: a long document shares them
  for (let p = 0; p < pageCount; p++) {
    const jpeg = pictures[p % pictures.length];
    if (!images.has(p % pictures.length)) {
      images.set(p % pictures.length, add(Buffer.concat([
        Buffer.from(`<< /Type /XObject /Subtype /Image /Width 1200 /Height 800 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length ${jpeg.length} >>\nstream\n`),
        jpeg, Buffer.from('\nendstream'),
      ])));
    }
    const image = images.get(p % pictures.length);
    let text = `BT /F1 20 Tf 56 780 Td (Relatorio ${p + 1}: resultados do trimestre) Tj ET\n`;
    text += 'BT /F2 10.5 Tf 13 TL 56 750 Td\n';
    for (let line = 0; line < 40; line++) {
      const words = [];
      for (let w = 0; w < 14; w++) words.push(LOREM[(p * 7 + line * 14 + w) % LOREM.length]);
      text += `(${words.join(' ')}) '\n`;
    }
    text += 'ET\n';
    for (let bar = 0; bar < 12; bar++) {
      const h = 20 + ((p * 31 + bar * 17) % 90);
      const fill = gray ? `${0.2 + bar * 0.05} g` : `${0.2 + bar * 0.06} 0.4 ${0.8 - bar * 0.05} rg`;
      text += `${fill} ${300 + bar * 20} 60 14 ${h} re f\n`;
    }
    if (!gray) text += 'q 230 0 0 153 56 60 cm /Im1 Do Q\n';
    const stream = deflateSync(Buffer.from(text, 'latin1'));
    const content = add(Buffer.concat([
      Buffer.from(`<< /Length ${stream.length} /Filter /FlateDecode >>\nstream\n`), stream, Buffer.from('\nendstream'),
    ]));
    kids.push(add(Buffer.from(`<< /Type /Page /Parent ${tree} 0 R /MediaBox [0 0 595 842] /Contents ${content} 0 R `
      + `/Resources << /Font << /F1 ${helvetica} 0 R /F2 ${times} 0 R >> /XObject << /Im1 ${image} 0 R >> >> >>`)));
  }
  objects[catalog - 1] = Buffer.from(`<< /Type /Catalog /Pages ${tree} 0 R >>`);
  objects[tree - 1] = Buffer.from(`<< /Type /Pages /Kids [${kids.map((k) => `${k} 0 R`).join(' ')}] /Count ${kids.length} >>`);

  const parts = [Buffer.from('%PDF-1.7\n%\xe2\xe3\xcf\xd3\n', 'latin1')];
  let length = parts[0].length;
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(length);
    const part = Buffer.concat([Buffer.from(`${i + 1} 0 obj\n`), body, Buffer.from('\nendobj\n')]);
    parts.push(part);
    length += part.length;
  });
  let xref = `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const offset of offsets) xref += `${String(offset).padStart(10, '0')} 00000 n \n`;
  xref += `trailer\n<< /Size ${objects.length + 1} /Root ${catalog} 0 R >>\nstartxref\n${length}\n%%EOF\n`;
  parts.push(Buffer.from(xref));
  return Buffer.concat(parts);
}

// ---- memory of Chromium -------------------------------------------------------------------

function statusKiB(pid, field) {
  try {
    const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(`${field}:`));
    return line ? parseInt(line.slice(field.length + 1), 10) : 0;
  } catch {
    return 0;
  }
}

function resetPeak(pid) {
  try {
    writeFileSync(`/proc/${pid}/clear_refs`, '5');
    return true;
  } catch {
    return false;
  }
}

// Returns the process ids of Chromium's renderers started under this process, and of the
// browser process itself (it keeps the data of blob: addresses, so sheets made as blobs live
// there).
function chromiumPids() {
  const parentOf = new Map();
  const wanted = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      parentOf.set(Number(entry), parent);
      const cmdline = readFileSync(`/proc/${entry}/cmdline`, 'utf8');
      const browserProcess = parent === process.pid && cmdline.includes('chromium') && !cmdline.includes('--type=');
      if (browserProcess || cmdline.includes('--type=renderer')) wanted.push(Number(entry));
    } catch {
      // the process ended meanwhile
    }
  }
  const mine = (pid) => {
    for (let p = pid; p > 1; p = parentOf.get(p) ?? 0) if (p === process.pid) return true;
    return false;
  };
  return wanted.filter(mine);
}

// Opens the kiosk screen in a browser context of its own (so in a renderer process of its own),
// warms PDF.js, its worker, the fonts and the image decoder up on a one-page PDF and a photo,
// runs `work` in the page (with the items) after a garbage collection, then `after(page)` from
// here when given, and closes the context. Resolves with what `work` and `after` returned, the
// milliseconds as the page timed them, the sheet bytes, and the peak growth in MiB of the
// resident sizes of the renderers and the browser process (the sum of each process's own peak).
async function measure(browser, work, items, warmUp, { after, trace } = {}) {
  const context = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
  try {
    // The screen ends the visit the service holds when it loads (and when it returns to the
    // welcome screen): that would delete the uploaded files under the runs that follow.
    await context.route('**/api/reset', (route) => route.fulfill({ json: {} }));
    const page = await context.newPage();
    await page.goto(`${KIOSK}/`);
    await page.evaluate(work, warmUp);
    const cdp = await context.newCDPSession(page);
    await cdp.send('HeapProfiler.collectGarbage');
    const pids = chromiumPids();
    const sum = (field) => pids.reduce((total, pid) => total + statusKiB(pid, field), 0);
    const before = sum('VmRSS');
    const exact = pids.every(resetPeak);
    let sampled = before;
    const timer = setInterval(() => { sampled = Math.max(sampled, sum('VmRSS')); }, 20);
    if (trace) await browser.startTracing(page, { categories: TRACE_CATEGORIES });
    const result = await page.evaluate(work, items);
    const extra = after ? await after(page) : {};
    if (trace) writeFileSync(trace, await browser.stopTracing());
    clearInterval(timer);
    const peak = Math.max(sampled, exact ? sum('VmHWM') : 0);
    return { ...result, ...extra, ms: result.ms, bytes: result.bytes ?? 0, growth: (peak - before) / 1024 };
  } finally {
    await context.close();
  }
}

// The kiosk's own preparation of the sheets.
// Sheets are data: or blob: addresses; their bytes are counted, then they are released.
async function buildSheets(items) {
  const docs = await import('/documents.js');
  const start = performance.now();
  const sheets = await docs.buildPages(items);
  const ms = performance.now() - start;
  let bytes = 0;
  for (const sheet of sheets) {
    if (!sheet.startsWith('blob:')) {
      bytes += sheet.length;
      continue;
    }
    const res = await fetch(sheet); // the length only: the body is not read
    bytes += Number(res.headers.get('Content-Length'));
    await res.body?.cancel();
  }
  docs.releaseSheets?.(sheets);
  return { ms, bytes };
}

// The kiosk's preparation of the sheets with colour detection; the count of colour sheets is
// kept so that the detection cannot be skipped unseen.
async function buildDetecting(items) {
  const docs = await import('/documents.js');
  const start = performance.now();
  const sheets = await docs.buildPages(items, { detect: true });
  const ms = performance.now() - start;
  const colour = sheets.colour.filter((c) => c === true).length;
  docs.releaseSheets(sheets);
  return { ms, colour, sheets: sheets.length };
}

// The floor: every page rendered by PDF.js at the scale buildPages uses (every photo decoded
// into a bitmap and drawn at its sheet size), each canvas read once so that it is really
// painted, then released with the bitmap.
async function renderOnly(items) {
  const docs = await import('/documents.js');
  const start = performance.now();
  const paint = (w, h, draw) => {
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    const ctx = canvas.getContext('2d');
    return Promise.resolve(draw(canvas, ctx)).then(() => {
      ctx.getImageData(0, 0, 1, 1);
      canvas.width = 0;
      canvas.height = 0;
    });
  };
  for (const item of items) {
    if (item.kind === 'pdf') {
      const doc = await docs.openPdf(docs.fileURL(item));
      for (let n = 1; n <= doc.numPages; n++) {
        const pdfPage = await doc.getPage(n);
        const size = pdfPage.getViewport({ scale: 1 });
        const scale = Math.min(200 / 72, 3300 / Math.max(size.width, size.height));
        const viewport = pdfPage.getViewport({ scale });
        await paint(Math.round(viewport.width), Math.round(viewport.height),
          (canvas, ctx) => pdfPage.render({ canvasContext: ctx, canvas, viewport }).promise);
        pdfPage.cleanup();
      }
      await doc.loadingTask.destroy();
    } else {
      const bitmap = await createImageBitmap(await (await fetch(docs.fileURL(item))).blob());
      const factor = Math.min(1, 3300 / Math.max(bitmap.width, bitmap.height));
      const w = Math.round(bitmap.width * factor);
      const h = Math.round(bitmap.height * factor);
      await paint(w, h, (canvas, ctx) => ctx.drawImage(bitmap, 0, 0, w, h));
      bitmap.close();
    }
  }
  return { ms: performance.now() - start };
}

// A paid visit as the customer lives it: the review opens (the kiosk starts preparing the
// sheets), the customer stays `waitMs` on the payment screen, then the approval reaches the
// page and calls printNow. Resolves with the milliseconds from the approval to the print call
// and the sheets in the print area at that call.
async function approvalToPrint({ items, waitMs }) {
  const { S, freezeOrder } = await import('/state.js');
  const { openReview } = await import('/review.js');
  const { printNow } = await import('/printing.js');
  (await import('/status.js')).cancelFinish(); // the warm-up's return to the welcome screen
  let printedAt = 0;
  let printed = 0;
  window.print = () => {
    printedAt = performance.now();
    printed = document.querySelectorAll('#print-root img').length;
  };
  S.items = items.map(({ id, name, kind }) => ({ id, name, kind }));
  S.meta = Object.fromEntries(items.map((i) => [i.id, { pages: i.pages, thumb: '', error: '' }]));
  S.copies = 1;
  freezeOrder();
  openReview();
  await new Promise((resolve) => setTimeout(resolve, waitMs));
  const approved = performance.now();
  await printNow('Pagamento confirmado');
  return { ms: printedAt - approved, printed };
}

// A long document printed in `copies`: the sheets made once, the print area filled with them
// `copies` times by the kiosk's own fillPrintArea; the print itself is page.pdf() from here
// (Chromium's print path), while memory is still sampled.
async function printLong({ items, copies }) {
  const docs = await import('/documents.js');
  const printing = await import('/printing.js');
  const start = performance.now();
  const sheets = await docs.buildPages(items);
  await printing.fillPrintArea(sheets, copies);
  const ms = performance.now() - start;
  window.__sheets = sheets;
  let bytes = 0;
  for (const sheet of sheets) {
    const res = await fetch(sheet); // the length only: the body is not read
    bytes += Number(res.headers.get('Content-Length'));
    await res.body?.cancel();
  }
  return { ms, bytes, sheets: sheets.length };
}

// Prints the page as Chromium does (to PDF) and frees the sheets; resolves with the printed
// page count and the print's milliseconds.
async function printToPdf(page) {
  const start = performance.now();
  const pdf = await page.pdf({ preferCSSPageSize: true });
  const ms = performance.now() - start;
  const pdfjs = await import('pdfjs-dist/legacy/build/pdf.mjs');
  const doc = await pdfjs.getDocument({ data: new Uint8Array(pdf) }).promise;
  const printedPages = doc.numPages;
  await doc.loadingTask.destroy();
  await page.evaluate(async () => {
    const docs = await import('/documents.js');
    document.getElementById('print-root').replaceChildren();
    docs.releaseSheets(window.__sheets);
  });
  return { printedPages, printMs: ms, pdfMiB: pdf.length / (1024 * 1024) };
}

// ---- the run ------------------------------------------------------------------------------

async function main() {
  const [tamsel, roundsArg, figuresArg] = process.argv.slice(2);
  if (!tamsel) throw new Error('usage: node bench/print_bench.mjs TAMSEL [ROUNDS] [FIGURES]');
  const wanted = new Set((figuresArg || FIGURES.join(',')).split(','));
  const known = [...FIGURES, ...EXTRA_FIGURES];
  for (const f of wanted) if (!known.includes(f)) throw new Error(`unknown figure ${f}: choose from ${known}`);
  if (!existsSync(CHROMIUM)) throw new Error(`Chromium is missing at ${CHROMIUM} (apt-get install chromium)`);
  const rounds = Math.max(1, Number(roundsArg) || 3);
  const { chromium } = await import('playwright-core');
  const work = mkdtempSync(join(tmpdir(), 'tamsel-print-bench-'));
  let kiosk;
  let browser;
  try {
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run',
        '--disable-component-update', '--disable-sync'],
    });
    note('item 4: drawing the test documents');
    const photos = await drawPictures(browser, 10, PHOTO_WIDTH, PHOTO_HEIGHT, 0.9);
    const figures = await drawPictures(browser, 30, 1200, 800, 0.85);
    const pdf30 = makePdf(30, figures);
    const pdf10 = makePdf(10, figures.slice(0, 10));
    const pdf1 = makePdf(1, figures.slice(29));
    const pdf300 = makePdf(LONG_PAGES, figures);
    const text30 = makePdf(30, figures, { gray: true });
    note(`  ${LONG_PAGES}-page PDF ${fixed(pdf300.length / MiB, 1)} MiB`);
    note(`  30-page PDF ${fixed(pdf30.length / MiB, 1)} MiB; photos ${fixed(photos.reduce((t, p) => t + p.length, 0) / 10 / MiB, 1)} MiB each`);

    kiosk = await startKiosk(tamsel, join(work, 'data'));
    const files = [
      { name: 'relatorio30.pdf', type: 'application/pdf', bytes: pdf30 },
      { name: 'relatorio10.pdf', type: 'application/pdf', bytes: pdf10 },
      { name: 'aquecimento.pdf', type: 'application/pdf', bytes: pdf1 },
      { name: 'longo.pdf', type: 'application/pdf', bytes: pdf300 },
      { name: 'texto30.pdf', type: 'application/pdf', bytes: text30 },
      ...photos.map((bytes, i) => ({ name: `foto${i + 1}.jpg`, type: 'image/jpeg', bytes })),
    ];
    const items = await uploadAll(kiosk.key, files);
    const named = (name) => items.find((i) => i.name === name);
    const cases = {
      pdf30: [{ ...named('relatorio30'), pages: 30 }],
      pdf10: [{ ...named('relatorio10'), pages: 10 }],
      photos: items.filter((i) => i.kind === 'image').map((i) => ({ ...i, pages: 1 })),
      pdf300: [{ ...named('longo'), pages: LONG_PAGES }],
      text30: [{ ...named('texto30'), pages: 30 }],
    };
    cases.photos3 = cases.photos.slice(0, 3);
    const warmUp = [{ ...named('aquecimento'), pages: 1 }, { ...cases.photos[0] }];

    const results = {};
    const cased = [...(wanted.has('pdf') || wanted.has('approval') ? ['pdf30'] : []),
      ...(wanted.has('pdf') ? ['pdf10'] : []), ...(wanted.has('photos') ? ['photos', 'photos3'] : [])];
    for (const name of cased) {
      results[name] = { build: [], floor: [] };
      for (let r = 0; r < rounds; r++) {
        const order = r % 2 ? ['build', 'floor'] : ['floor', 'build'];
        for (const kind of order) {
          const m = await measure(browser, kind === 'build' ? buildSheets : renderOnly, cases[name], warmUp);
          results[name][kind].push(m);
          note(`  ${name} ${kind}: ${fixed(m.ms, 0)} ms, peak +${fixed(m.growth, 0)} MiB`);
        }
      }
    }
    if (wanted.has('trace')) await traceBuilds(browser, cases, warmUp, work);
    if (wanted.has('colour')) await measureColour(browser, results, cases, warmUp, rounds);
    if (wanted.has('approval')) await measureApproval(browser, results, cases, warmUp, rounds);
    if (wanted.has('long')) await measureLong(browser, results, cases, warmUp);
    report(results, rounds, wanted);
  } finally {
    await browser?.close();
    kiosk?.child.kill();
    rmSync(work, { recursive: true, force: true });
  }
}

// buildPages with colour detection, without it, and the floor, in turn in each round.
async function measureColour(browser, results, cases, warmUp, rounds) {
  const works = { detect: buildDetecting, plain: buildSheets, floor: renderOnly };
  for (const name of ['pdf30', 'text30', 'photos']) {
    const runs = { detect: [], plain: [], floor: [] };
    for (let r = 0; r < rounds; r++) {
      const kinds = Object.keys(works);
      const order = [...kinds.slice(r % 3), ...kinds.slice(0, r % 3)];
      for (const kind of order) {
        const m = await measure(browser, works[kind], cases[name], warmUp);
        runs[kind].push(m);
        note(`  ${name} colour ${kind}: ${fixed(m.ms, 0)} ms${kind === 'detect' ? `, ${m.colour} of ${m.sheets} sheets in colour` : ''}`);
      }
    }
    results[`${name}Colour`] = runs;
  }
}

// buildPages of the photos, with and without colour detection, and the floor, once each under
// Chromium's tracing: prints where each thread spent its time on the processor and keeps the
// trace (Perfetto or chrome://tracing open it) under TAMSEL_TRACE_DIR when set.
async function traceBuilds(browser, cases, warmUp, work) {
  const keep = process.env.TAMSEL_TRACE_DIR;
  let floorCpu = 0;
  for (const [kind, build] of [['floor', renderOnly], ['plain', buildSheets], ['detect', buildDetecting]]) {
    const path = join(keep || work, `photos-${kind}.trace.json`);
    const m = await measure(browser, build, cases.photos, warmUp, { trace: path });
    note(`  traced photos ${kind}: ${fixed(m.ms, 0)} ms${keep ? `, trace ${path}` : ''}`);
    const cpu = summariseTrace(JSON.parse(readFileSync(path, 'utf8')));
    if (kind === 'floor') floorCpu = cpu;
    else note(`    processor time ${fixed(cpu / floorCpu, 2)}× the floor's`);
  }
}

// Prints, for each thread busy in the trace, its time on the processor and the events that took
// most of it by their own time (without what ran inside them); returns the threads' total in
// milliseconds. Times on the processor (the events' thread durations) hold on a loaded machine,
// where the wall-clock ones stretch.
function summariseTrace(trace) {
  const events = Array.isArray(trace) ? trace : trace.traceEvents;
  const names = new Map();
  for (const e of events) {
    if (e.ph === 'M' && e.name === 'thread_name') names.set(`${e.pid}/${e.tid}`, e.args.name);
  }
  const threads = new Map(); // thread -> [{ ts, end, cpu, name }]
  const open = new Map(); // thread -> stack of begun B events
  const list = (thread) => threads.get(thread) ?? threads.set(thread, []).get(thread);
  for (const e of events) {
    const thread = `${e.pid}/${e.tid}`;
    if (e.ph === 'X' && e.dur > 0) list(thread).push({ ts: e.ts, end: e.ts + e.dur, cpu: e.tdur ?? 0, name: e.name });
    if (e.ph === 'B') (open.get(thread) ?? open.set(thread, []).get(thread)).push(e);
    if (e.ph === 'E') {
      const begun = open.get(thread)?.pop();
      if (begun) list(thread).push({ ts: begun.ts, end: e.ts, cpu: (e.tts ?? 0) - (begun.tts ?? 0), name: begun.name });
    }
  }
  const rows = [];
  for (const [thread, spans] of threads) {
    spans.sort((a, b) => a.ts - b.ts || b.end - a.end);
    const own = new Map();
    const stack = [];
    let cpu = 0;
    for (const span of spans) {
      while (stack.length && stack[stack.length - 1].end <= span.ts) stack.pop();
      const parent = stack[stack.length - 1];
      if (parent) own.set(parent.name, (own.get(parent.name) ?? 0) - span.cpu);
      else cpu += span.cpu;
      own.set(span.name, (own.get(span.name) ?? 0) + span.cpu);
      stack.push(span);
    }
    if (cpu >= 20000) rows.push({ thread: names.get(thread) ?? thread, cpu, own });
  }
  rows.sort((a, b) => b.cpu - a.cpu);
  const total = rows.reduce((t, r) => t + r.cpu, 0) / 1000;
  note(`    processor time: ${fixed(total, 0)} ms in the threads below`);
  for (const { thread, cpu, own } of rows) {
    const top = [...own].sort((a, b) => b[1] - a[1]).slice(0, 5).filter(([, t]) => t >= 5000)
      .map(([name, t]) => `${name} ${fixed(t / 1000, 0)}`);
    note(`    ${thread}: ${fixed(cpu / 1000, 0)} ms; ${top.join(', ')}`);
  }
  return total;
}

// Approval to print call, the customer having spent on the payment screen as long as the
// floor's rendering of the same pages takes.
async function measureApproval(browser, results, cases, warmUp, rounds) {
    const waitMs = Math.round(median(results.pdf30.floor.map((r) => r.ms)));
    results.approval = [];
    for (let r = 0; r < rounds; r++) {
      const m = await measure(browser, approvalToPrint, { items: cases.pdf30, waitMs },
        { items: warmUp.slice(0, 1), waitMs: 0 });
      results.approval.push(m);
      note(`  approval to print after ${waitMs} ms: ${fixed(m.ms, 0)} ms, ${m.printed} sheets printed`);
    }
    results.approval.waitMs = waitMs;
}

// The long document in two copies, once (it takes minutes), beside the floor rendering it.
async function measureLong(browser, results, cases, warmUp) {
    results.long = {};
    for (const kind of ['floor', 'build']) {
      const load = loadAverage();
      const m = kind === 'build'
        ? await measure(browser, printLong, { items: cases.pdf300, copies: LONG_COPIES },
          { items: warmUp.slice(0, 1), copies: 1 }, { after: printToPdf })
        : await measure(browser, renderOnly, cases.pdf300, warmUp.slice(0, 1));
      results.long[kind] = { ...m, load };
      note(`  ${LONG_PAGES} pages ${kind}: ${fixed(m.ms / 1000, 1)} s, peak +${fixed(m.growth, 0)} MiB`
        + (kind === 'build' ? `, printed ${m.printedPages} pages in ${fixed(m.printMs / 1000, 1)} s` : ''));
    }
}

// Returns "min / median / max" of `values` printed with `decimals` decimals.
function spread(values, decimals) {
  const v = [...values].sort((a, b) => a - b);
  return `${fixed(v[0], decimals)} / ${fixed(median(v), decimals)} / ${fixed(v[v.length - 1], decimals)}`;
}

function report(results, rounds, figures) {
  const of = ` (median of ${rounds})`;
  const ms = (runs) => median(runs.map((r) => r.ms));
  const growth = (runs) => median(runs.map((r) => r.growth));
  const sheets = (runs) => median(runs.map((r) => r.bytes)) / MiB;
  const timed = [...(figures.has('pdf') ? [['pdf30', 'a 30-page PDF', 'PDF.js rendering the same pages at the same scale']] : []),
    ...(figures.has('photos') ? [['photos', 'ten 12-megapixel photos', 'decoding and drawing them at the same size']] : [])];
  for (const [name, label, floor] of timed) {
    const b = ms(results[name].build);
    const f = ms(results[name].floor);
    // Each round's ratio is of its own two runs, made one after the other.
    const ratios = results[name].build.map((run, r) => run.ms / results[name].floor[r].ms);
    printRow({
      figure: `buildPages, ${label}${of}; ratio per round min / median / max`, measured: `${fixed(b / 1000, 2)} s`,
      reference: `${fixed(f / 1000, 2)} s (${floor})`, ratio: `${fixed(b / f, 2)}× (rounds ${spread(ratios, 2)})`,
      target: '≤ 1.3×', met: b / f <= 1.3,
    });
  }
  const grown = [...(figures.has('pdf') ? [['pdf10', 'a 10-page PDF'], ['pdf30', 'a 30-page PDF']] : []),
    ...(figures.has('photos') ? [['photos3', 'three photos'], ['photos', 'ten photos']] : [])];
  for (const [name, label] of grown) {
    const b = growth(results[name].build);
    printRow({
      figure: `Chromium peak memory (renderer + browser process) above its start, buildPages of ${label}${of}`,
      measured: `${fixed(b, 0)} MiB (sheets ${fixed(sheets(results[name].build), 1)} MiB)`,
      reference: `${fixed(growth(results[name].floor), 0)} MiB (floor)`, ratio: '—', target: '—',
    });
  }
  // Beyond the sheets, memory must not grow with the page count: compare the small and the
  // large case of each kind, round by round.
  const slopes = (small, large, pages, kind, minusSheets) => results[large][kind].map((run, r) => {
    const at = (m) => m.growth - (minusSheets ? m.bytes / MiB : 0);
    return (at(run) - at(results[small][kind][r])) / pages;
  });
  const sloped = [...(figures.has('pdf') ? [['pdf10', 'pdf30', 20, 'PDF pages, 10 → 30']] : []),
    ...(figures.has('photos') ? [['photos3', 'photos', 7, 'photos, 3 → 10']] : [])];
  for (const [small, large, pages, label] of sloped) {
    const own = slopes(small, large, pages, 'build', true);
    const floor = slopes(small, large, pages, 'floor', false);
    const above = median(own) - median(floor);
    printRow({
      figure: `Peak memory growth per added page beyond the finished sheets (${label}); rounds min / median / max`,
      measured: `${fixed(median(own), 2)} MiB/page (rounds ${spread(own, 2)})`,
      reference: `${fixed(median(floor), 2)} MiB/page (floor; rounds ${spread(floor, 2)})`,
      ratio: `${fixed(above, 2)} MiB/page above the floor`,
      target: '≤ floor + 0.5 MiB/page',
      met: above <= 0.5,
    });
  }
  if (figures.has('colour')) {
    for (const [name, label] of [['pdf30', 'a 30-page PDF'], ['text30', 'a 30-page black-and-white PDF'],
      ['photos', 'ten 12-megapixel photos']]) {
      const { detect, plain, floor } = results[`${name}Colour`];
      const d = ms(detect);
      const toFloor = detect.map((run, r) => run.ms / floor[r].ms);
      const toPlain = detect.map((run, r) => run.ms / plain[r].ms);
      printRow({
        figure: `buildPages with colour detection, ${label}${of}; beside buildPages without it and the floor, `
          + 'interleaved; ratios per round min / median / max',
        measured: `${fixed(d / 1000, 2)} s (${detect[0].colour} of ${detect[0].sheets} sheets found in colour)`,
        reference: `${fixed(ms(plain) / 1000, 2)} s without detection; ${fixed(ms(floor) / 1000, 2)} s floor`,
        ratio: `${fixed(d / ms(floor), 2)}× the floor (rounds ${spread(toFloor, 2)}); `
          + `${fixed(d / ms(plain), 2)}× without (rounds ${spread(toPlain, 2)})`,
        target: '≤ 1.3× the floor', met: d / ms(floor) <= 1.3,
      });
    }
  }
  if (figures.has('approval')) {
    const approval = ms(results.approval);
    const build30 = ms(results.pdf30.build);
    printRow({
      figure: `Approval to print call, a 30-page PDF, the review opened ${fixed(results.approval.waitMs / 1000, 2)} s before `
        + `(the floor's rendering time)${of}`,
      measured: `${fixed(approval / 1000, 2)} s`,
      reference: `${fixed(build30 / 1000, 2)} s (sheets drawn only after the approval: buildPages alone)`,
      ratio: '—', target: '≤ 1 s', met: approval <= 1000,
    });
  }
  if (figures.has('long')) {
    const { build, floor } = results.long;
    const done = build.printedPages === LONG_PAGES * LONG_COPIES;
    printRow({
      figure: `A ${LONG_PAGES}-page PDF in ${LONG_COPIES} copies: sheets made once, print area filled, printed `
        + `(Chromium to PDF), once; load average ${build.load}`,
      measured: `${done ? 'completed' : 'failed'}: ${build.printedPages} pages; sheets ${fixed(build.ms / 1000, 1)} s `
        + `(${fixed(build.bytes / MiB, 0)} MiB), print ${fixed(build.printMs / 1000, 1)} s; peak +${fixed(build.growth, 0)} MiB`,
      reference: `${fixed(floor.ms / 1000, 1)} s, peak +${fixed(floor.growth, 0)} MiB (floor: PDF.js rendering the ${LONG_PAGES} pages; load average ${floor.load})`,
      ratio: `${fixed(build.ms / floor.ms, 2)}×`, target: 'completes', met: done,
    });
  }
}

main().catch((err) => {
  note(`print_bench: ${err.stack || err}`);
  process.exit(1);
});
