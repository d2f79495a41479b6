// Colour and black and white at their own prices: the sheet worker's colour detection on sheets
// the test draws, then a customer's visit in Chromium against the real service with the fake
// outside services: what "Colorido" and "Preto e branco" charge, print and record.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';

import { launchChromium } from './lib/chromium.mjs';
import { addFile, openScreen } from './lib/kiosk_screen.mjs';
import { eventually } from './lib/page_helpers.mjs';
import { startServices } from './lib/services.mjs';

const TOKEN = 'APP_USR-1234567890123456-121512-0123456789abcdef0123456789abcdef-123456789';
const TWO_PRICES = {
  pricePerPageCents: 200, grayPricePerPageCents: 50, payerEmail: 'loja@example.com', paymentTimeoutSeconds: 120,
};

// Returns a PDF of A4 pages, each either 'colour' (a red and a blue block under a line of black
// text) or 'text' (black lines of Helvetica only).
function pagesPdf(kinds) {
  const text = (lines, y0) => {
    let s = 'BT /F1 12 Tf 0 0 0 rg ';
    lines.forEach((line, i) => { s += `1 0 0 1 60 ${y0 - i * 18} Tm (${line}) Tj `; });
    return `${s}ET\n`;
  };
  const words = Array.from({ length: 30 }, (_, i) => `Linha ${i + 1}: experiencia profissional, formacao e cursos.`);
  const objects = ['<< /Type /Catalog /Pages 2 0 R >>', '', '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'];
  const kids = [];
  for (const kind of kinds) {
    const content = kind === 'colour'
      ? `${text(['Relatorio em cores'], 780)}0.85 0.1 0.1 rg 60 420 475 300 re f 0.1 0.2 0.8 rg 60 120 475 250 re f\n`
      : text(words, 780);
    objects.push(`<< /Length ${content.length} >>\nstream\n${content}endstream`);
    const contentId = objects.length;
    objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents ${contentId} 0 R`
      + ' /Resources << /Font << /F1 3 0 R >> >> >>');
    kids.push(`${objects.length} 0 R`);
  }
  objects[1] = `<< /Type /Pages /Kids [${kids.join(' ')}] /Count ${kinds.length} >>`;
  let pdf = '%PDF-1.4\n';
  const offsets = objects.map((body, i) => {
    const at = pdf.length;
    pdf += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return at;
  });
  const xref = pdf.length;
  pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const at of offsets) pdf += `${String(at).padStart(10, '0')} 00000 n \n`;
  pdf += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(pdf, 'latin1');
}

// In the page: the sheets of the detector's table, each drawn by the test at `W` × `H` (an A4
// sheet at 200 dpi, 1654 × 2339, or a photo's largest sheet, 2475 × 3300, with everything on it
// scaled to the same place and size on the paper), some saved as JPEG and read back as a
// customer's file would be; then each sent through the kiosk's sheet worker as a sheet is,
// asking whether it has colour. Resolves to { name: colour } for every case.
async function detectTable({ W, H }) {
  const k = Math.min(W / 1654, H / 2339); // the sheet's pixels per pixel of an A4 sheet at 200 dpi
  const px = (v) => Math.max(1, Math.round(v * k));
  let seed = 7;
  const random = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
  const gaussian = () => Math.sqrt(-2 * Math.log(random() + 1e-12)) * Math.cos(2 * Math.PI * random());
  const sheet = () => {
    const canvas = new OffscreenCanvas(W, H);
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, 0, W, H);
    return { canvas, ctx };
  };
  const text = (ctx, lines = 60) => {
    ctx.fillStyle = '#000';
    ctx.font = `${px(28)}px sans-serif`;
    for (let i = 0; i < lines; i++) ctx.fillText(`Linha ${i + 1} de um currículo: experiência, formação e cursos.`, px(150), px(180 + i * 34));
  };
  // A gray "photo": smooth shading with sharp-edged shapes (ringing in a JPEG comes from edges);
  // `tint` shifts red up and blue down as a camera's white balance may.
  const grayPhoto = (ctx, tint = 0) => {
    const image = ctx.getImageData(0, 0, W, H);
    const d = image.data;
    for (let y = 0; y < H; y++) {
      for (let x = 0; x < W; x++) {
        let v = 40 + 180 * (0.5 + 0.5 * Math.sin(x / (90 * k)) * Math.cos(y / (130 * k)));
        if ((Math.floor(x / (64 * k)) + Math.floor(y / (64 * k))) % 7 === 0) v = 10;
        const i = (y * W + x) * 4;
        d[i] = v + tint;
        d[i + 1] = v;
        d[i + 2] = v - tint;
      }
    }
    ctx.putImageData(image, 0, 0);
  };
  const jpegOf = async (canvas, quality) => {
    const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality });
    return createImageBitmap(blob);
  };

  const cases = {};
  {
    const { canvas, ctx } = sheet();
    text(ctx);
    cases['pure text'] = canvas;
  }
  {
    const { canvas, ctx } = sheet();
    text(ctx);
    ctx.fillStyle = '#0645ad';
    ctx.font = `${px(28)}px sans-serif`;
    ctx.fillText('Portfólio: https://exemplo.com.br/maria-da-silva', px(150), px(2300));
    ctx.fillRect(px(150), px(2306), px(640), px(2));
    cases['text with a blue link'] = canvas;
  }
  {
    const { canvas, ctx } = sheet();
    grayPhoto(ctx);
    cases['gray photo'] = canvas;
  }
  {
    const { canvas, ctx } = sheet();
    grayPhoto(ctx, 6);
    text(ctx, 20);
    cases['gray photo saved as colour JPEG'] = await jpegOf(canvas, 0.5);
  }
  {
    const { canvas, ctx } = sheet();
    text(ctx);
    // 1 % of the page: a logo of 165 × 235 pixels (at 200 dpi) in two colours.
    ctx.fillStyle = '#d81b60';
    ctx.fillRect(px(1400), px(60), px(165), px(120));
    ctx.fillStyle = '#1e88e5';
    ctx.fillRect(px(1400), px(180), px(165), px(115));
    cases['colour logo of 1 % of the page'] = canvas;
  }
  {
    const { canvas, ctx } = sheet();
    text(ctx);
    const image = ctx.getImageData(0, 0, W, H);
    const d = image.data;
    // A scanner's sensor noise, independent in each channel (standard deviation 8), and a
    // paper that is not quite white.
    for (let i = 0; i < d.length; i += 4) {
      const base = d[i] - 12;
      for (let c = 0; c < 3; c++) d[i + c] = Math.max(0, Math.min(255, Math.round(base + 8 * gaussian())));
    }
    ctx.putImageData(image, 0, 0);
    cases['scan with colour noise'] = await jpegOf(canvas, 0.85);
  }
  {
    const { canvas, ctx } = sheet();
    const image = ctx.getImageData(0, 0, W, H);
    const d = image.data;
    for (let y = 0; y < H; y++) {
      for (let x = 0; x < W; x++) {
        const i = (y * W + x) * 4;
        d[i] = 255 * x / W;
        d[i + 1] = 255 * y / H;
        d[i + 2] = 128 + 100 * Math.sin((x + y) / 200);
      }
    }
    ctx.putImageData(image, 0, 0);
    cases['full colour photo'] = await jpegOf(canvas, 0.9);
  }

  const worker = new Worker('/sheet_worker.js', { type: 'module' });
  const ask = (id, source) => new Promise((resolve, reject) => {
    worker.onmessage = ({ data }) => (data.error ? reject(new Error(data.error)) : resolve(data.colour));
    const bitmap = source instanceof ImageBitmap ? source : source.transferToImageBitmap();
    worker.postMessage({ id, bitmap, w: W, h: H, opaque: true, adopt: true, preview: false, detect: true }, [bitmap]);
  });
  const found = {};
  let id = 0;
  for (const [name, source] of Object.entries(cases)) found[name] = await ask(id++, source);
  worker.terminate();
  return found;
}

describe('colour and black and white', () => {
  let browser;
  let services;
  let context;
  let page;

  before(async () => {
    browser = await launchChromium();
  });
  after(async () => {
    await browser?.close();
  });
  afterEach(async () => {
    await context?.close();
    context = null;
    await services?.stop();
    services = null;
  });

  async function openKiosk(settings) {
    services = await startServices({ kiosk: true, settings });
    await services.command({ cmd: 'token', token: TOKEN });
    ({ context, page } = await openScreen(browser, services.api));
    await eventually(() => page.locator('#kiosk-name').textContent(), 'Estação de Impressão', 'state read');
  }

  // A PDF page's sheet at 200 dpi, and a photo's largest sheet (read at a smaller share of its
  // pixels): the same answers.
  test('the detector tells colour pages from gray ones on sheets of every kind and size', async () => {
    await openKiosk(TWO_PRICES);
    for (const size of [{ W: 1654, H: 2339 }, { W: 2475, H: 3300 }]) {
      const found = await page.evaluate(detectTable, size);
      assert.deepEqual(found, {
        'pure text': false,
        'text with a blue link': true,
        'gray photo': false,
        'gray photo saved as colour JPEG': false,
        'colour logo of 1 % of the page': true,
        'scan with colour noise': false,
        'full colour photo': true,
      }, `sheets of ${size.W} × ${size.H}`);
    }
  });

  const text = (id) => page.locator(`#${id}`).textContent();

  // Starts a visit with the 4-page PDF (colour, text, colour, text) and a colour photo, and goes
  // on to the review once both are read.
  async function reviewOrder() {
    await page.getByRole('button', { name: 'Toque para imprimir' }).click();
    const photo = await page.evaluate(async () => {
      const canvas = new OffscreenCanvas(800, 600);
      const ctx = canvas.getContext('2d');
      const sky = ctx.createLinearGradient(0, 0, 800, 600);
      sky.addColorStop(0, '#ff7043');
      sky.addColorStop(0.5, '#66bb6a');
      sky.addColorStop(1, '#42a5f5');
      ctx.fillStyle = sky;
      ctx.fillRect(0, 0, 800, 600);
      const bytes = new Uint8Array(await (await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.9 })).arrayBuffer());
      return Array.from(bytes);
    });
    for (const [name, type, body] of [
      ['curriculo.pdf', 'application/pdf', pagesPdf(['colour', 'text', 'colour', 'text'])],
      ['foto.jpg', 'image/jpeg', Buffer.from(photo)],
    ]) {
      const answer = await addFile(services.api, services.key, name, type, body);
      assert.equal(answer.ok, true, JSON.stringify(answer));
    }
    await eventually(() => page.locator('.tile-info').allTextContents(), ['4 página(s)', '1 página(s)'], 'tiles', 90000);
    await page.getByRole('button', { name: 'Continuar' }).click();
    await page.getByRole('heading', { name: 'Confira sua impressão' }).waitFor();
  }

  // Replaces the print call: records, for every sheet in the print area, the largest difference
  // between its R, G and B over a grid of 40 × 40 sampled pixels.
  function recordSpread() {
    return page.evaluate(() => {
      window.__spreads = null;
      window.print = () => {
        window.__spreads = [...document.querySelectorAll('#print-root img')].map((img) => {
          const canvas = document.createElement('canvas');
          canvas.width = img.naturalWidth;
          canvas.height = img.naturalHeight;
          const ctx = canvas.getContext('2d');
          ctx.drawImage(img, 0, 0);
          const d = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
          let spread = 0;
          for (let gy = 0; gy < 40; gy++) {
            for (let gx = 0; gx < 40; gx++) {
              const x = Math.floor((gx + 0.5) * canvas.width / 40);
              const y = Math.floor((gy + 0.5) * canvas.height / 40);
              const i = (y * canvas.width + x) * 4;
              spread = Math.max(spread, Math.abs(d[i] - d[i + 1]), Math.abs(d[i + 1] - d[i + 2]), Math.abs(d[i] - d[i + 2]));
            }
          }
          return spread;
        });
      };
    });
  }

  // Pays the review's total with PIX and waits for the print; returns the charge's amount.
  async function payWithPix(label) {
    await page.getByRole('button', { name: label }).click();
    await page.getByRole('heading', { name: 'Como você quer pagar?' }).waitFor();
    await page.getByRole('button', { name: /^Pix/ }).click();
    await page.getByRole('heading', { name: 'Pague com Pix' }).waitFor();
    const payments = await services.mpPayments();
    await services.approvePayment();
    await eventually(() => text('status-title'), 'Pronto!', 'printed after approval', 90000);
    return payments.at(-1).request.transaction_amount;
  }

  // The job of the last print, as the dashboard received it.
  async function lastJob(syncs) {
    await services.waitSynced(syncs, 30000);
    return (await services.syncBodies()).flatMap((body) => body.jobs || []).at(-1);
  }

  test('"Colorido" charges colour pages only; "Preto e branco" charges every page gray and prints it gray', async () => {
    await openKiosk(TWO_PRICES);
    assert.equal(await text('price-line'), 'Preto e branco R$\u00a00,50 · Colorido R$\u00a02,00 por página · pagamento com Pix');
    await reviewOrder();
    assert.equal(await text('btn-gray'), 'Preto e branco — R$\u00a00,50 por página');
    assert.equal(await text('btn-colour'), 'Colorido — R$\u00a02,00 por página');
    assert.equal(await page.locator('#btn-colour').getAttribute('aria-pressed'), 'true', '"Colorido" chosen at open');
    await eventually(() => text('rv-colour-split'), '3 páginas coloridas, 2 em preto e branco', 'colour found', 90000);
    assert.equal(await text('rv-total'), 'R$\u00a07,00');
    await recordSpread();
    assert.equal(await payWithPix('Pagar R$ 7,00'), 7);
    let job = await lastJob(1);
    assert.deepEqual([job.amountCents, job.totalPages, job.colorPages, job.grayPages], [700, 5, 3, 2]);
    const colourSpreads = await page.evaluate(() => window.__spreads);
    assert.equal(colourSpreads.length, 5);
    assert.ok(colourSpreads.some((spread) => spread > 100), `colour sheets print in colour: ${colourSpreads}`);

    await page.locator('#btn-done').click();
    await eventually(() => page.getByRole('button', { name: 'Toque para imprimir' }).isVisible(), true, 'welcome again', 60000);
    await reviewOrder();
    await page.locator('#btn-gray').click();
    assert.equal(await page.locator('#btn-gray').getAttribute('aria-pressed'), 'true');
    assert.equal(await text('rv-total'), 'R$\u00a02,50');
    assert.equal(await page.locator('#rv-colour-split').isVisible(), false, 'no split line in black and white');
    // The previews are the gray sheets that print.
    await eventually(() => page.locator('.preview-look img').count(), 5, 'gray previews drawn', 90000);
    await recordSpread();
    assert.equal(await payWithPix('Pagar R$ 2,50'), 2.5);
    const spreads = await page.evaluate(() => window.__spreads);
    assert.equal(spreads.length, 5);
    assert.ok(spreads.every((spread) => spread <= 2), `every printed sheet is gray: ${spreads}`);
    job = await lastJob(2);
    assert.deepEqual([job.amountCents, job.totalPages, job.colorPages, job.grayPages], [250, 5, 0, 5]);
  });

  test('sheets that cannot be drawn leave no customer waiting: their pages are charged as colour', async () => {
    await openKiosk(TWO_PRICES);
    await page.getByRole('button', { name: 'Toque para imprimir' }).click();
    const answer = await addFile(services.api, services.key, 'carta.pdf', 'application/pdf', pagesPdf(['text', 'text']));
    assert.equal(answer.ok, true, JSON.stringify(answer));
    await eventually(() => page.locator('.tile-info').allTextContents(), ['2 página(s)'], 'tile', 90000);
    // From now on the file cannot be read again: the sheets of the review cannot be drawn.
    await page.route((url) => url.pathname.startsWith('/files/'), (route) => route.abort());
    await page.getByRole('button', { name: 'Continuar' }).click();
    await page.getByRole('heading', { name: 'Confira sua impressão' }).waitFor();
    await eventually(() => text('btn-print'), 'Pagar R$\u00a04,00', 'the price once the drawing failed', 90000);
    assert.equal(await page.locator('#btn-print').isEnabled(), true);
    assert.equal(await text('rv-colour-split'), '2 páginas coloridas, 0 em preto e branco');
  });

  test('a kiosk with one price shows no choice and charges every page at it', async () => {
    await openKiosk({ pricePerPageCents: 200, payerEmail: 'loja@example.com' });
    assert.equal(await text('price-line'), 'R$\u00a02,00 por página · pagamento com Pix');
    await reviewOrder();
    assert.equal(await page.locator('#rv-colour').isVisible(), false);
    assert.equal(await text('rv-total'), 'R$\u00a010,00');
    assert.equal(await payWithPix('Pagar R$ 10,00'), 10);
    const job = await lastJob(1);
    assert.deepEqual([job.amountCents, job.colorPages, job.grayPages], [1000, 5, 0]);
  });
});
