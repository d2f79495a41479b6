// The phone upload page in a real browser, served by a real kiosk over loopback: what a
// customer sees while sending files, and what the kiosk ends up with.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, afterEach, describe, test } from 'node:test';

import { seriousViolations } from './lib/a11y.mjs';
import { FIXTURES } from './lib/kiosk_screen.mjs';
import { PHONE, launchChromium } from './lib/chromium.mjs';
import { audioFile, pdfFile, pngFile, untypedFile } from './lib/files.mjs';
import { startKiosk } from './lib/kiosk.mjs';
import {
  chooseUntypedFiles, eventually, holdUploads, recordUploads, styleOf, uploadName,
} from './lib/page_helpers.mjs';

const RED = 'rgb(192, 57, 43)';
const GREEN = 'rgb(46, 158, 91)'; // the sent file's bar
const GREEN_TEXT = 'rgb(37, 127, 73)'; // a shade darker for text: 4.5:1 on white and on the page
const BLUE = 'rgb(29, 111, 224)';
const REFUSED = 'Envie fotos, PDF ou documentos do Word, Excel ou PowerPoint.';
const CANNOT_OPEN = 'Não foi possível abrir o documento. Envie em PDF.';
const DOCX = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document';
const NO_CONNECTION = 'Sem conexão com o quiosque. Confira se o celular está no Wi-Fi da loja.';
const ONE_SENT = '1 arquivo enviado. Continue no quiosque.';
const sentSummary = (n) => `${n} arquivos enviados. Continue no quiosque.`;
const SHOTS = process.env.TAMSEL_SCREENSHOTS || join(process.cwd(), 'build', 'screenshots');

describe('phone upload page', () => {
  // Launched by the first test that needs it, so that a machine without playwright-core or
  // Chromium fails every test with the reason rather than cancelling them.
  let launching = null;
  let context;
  let kiosk;

  async function newPhone() {
    launching ??= launchChromium();
    const browser = await launching;
    context = await browser.newContext(PHONE);
    return context.newPage();
  }

  after(async () => {
    const browser = await launching?.catch(() => null);
    await browser?.close();
  });
  afterEach(async () => {
    await context?.close();
    context = null;
    await kiosk?.stop();
    kiosk = null;
  });

  async function openPhone(settings = null, path = null) {
    kiosk = await startKiosk(settings);
    const page = await newPhone();
    const response = await page.goto(path ? path(kiosk.url) : kiosk.url);
    return { page, response };
  }

  const cards = (page) => page.locator('#files > li');
  const stateOf = (page, i) => cards(page).nth(i).locator('.state');
  const summary = (page) => page.locator('#summary');

  test('three files go one after the other; a refused one shows the kiosk message and the rest still go', async () => {
    const { page } = await openPhone();
    const uploads = recordUploads(page);
    // Each upload waits at the browser until the test has looked at the page.
    const held = await holdUploads(page);
    const files = [pdfFile('relatório.pdf'), audioFile('musica.mp3'), pngFile('foto <b>praia</b>.png')];

    await page.setInputFiles('#chooser', files);

    // The first file travels, the others wait their turn.
    let request = await held.next();
    assert.equal(uploadName(request), 'relatório.pdf');
    await eventually(() => cards(page).allTextContents(), [
      'relatório.pdfEnviando…', 'musica.mp3Na fila', 'foto <b>praia</b>.pngNa fila',
    ], 'cards while the first file travels');
    assert.equal(await summary(page).isVisible(), false, 'summary before anything was sent');
    assert.equal(await page.getByRole('progressbar').count(), 3);
    assert.equal(held.arrived(), 1, 'uploads begun while the first one travels');

    await request.continue();
    request = await held.next();
    assert.equal(uploadName(request), 'musica.mp3');
    await eventually(() => stateOf(page, 0).textContent(), 'Enviado', 'first card once sent');
    assert.equal(await styleOf(stateOf(page, 0), 'color'), GREEN_TEXT);
    assert.equal(await styleOf(stateOf(page, 0), 'font-weight'), '700');
    assert.equal(await cards(page).nth(0).getByRole('progressbar').getAttribute('aria-valuenow'), '100');
    assert.equal(await styleOf(cards(page).nth(0).locator('.fill'), 'background-color'), GREEN);
    assert.equal(await summary(page).textContent(), ONE_SENT);
    assert.equal(await summary(page).isVisible(), true);
    assert.equal(await styleOf(summary(page), 'color'), GREEN_TEXT);
    assert.equal(await stateOf(page, 1).textContent(), 'Enviando…');
    assert.equal(await stateOf(page, 2).textContent(), 'Na fila');
    assert.equal(held.arrived(), 2, 'uploads begun while the second one travels');

    await request.continue();
    request = await held.next();
    assert.equal(uploadName(request), 'foto <b>praia</b>.png');
    await eventually(() => stateOf(page, 1).textContent(), REFUSED, 'refused card');
    assert.equal(await styleOf(stateOf(page, 1), 'color'), RED);
    assert.equal(await cards(page).nth(1).getByRole('progressbar').count(), 0, 'a failed file keeps no bar');
    assert.equal(await stateOf(page, 2).textContent(), 'Enviando…');
    assert.equal(await summary(page).textContent(), ONE_SENT);
    assert.equal(held.arrived(), 3);

    await request.continue();
    await eventually(() => summary(page).textContent(), sentSummary(2), 'summary at the end');
    assert.equal(held.arrived(), 3, 'uploads begun in all');
    assert.deepEqual(await cards(page).allTextContents(), [
      'relatório.pdfEnviado', `musica.mp3${REFUSED}`, 'foto <b>praia</b>.pngEnviado',
    ]);

    // Each went as the raw file with its own type, to the upload path under the page.
    const pagePath = new URL(kiosk.url).pathname;
    assert.deepEqual(uploads.map((r) => [r.path, r.contentType, r.bodyLength]), [
      [`${pagePath}/upload`, 'application/pdf', files[0].buffer.length],
      [`${pagePath}/upload`, 'audio/mpeg', files[1].buffer.length],
      [`${pagePath}/upload`, 'image/png', files[2].buffer.length],
    ]);

    // The kiosk holds the two accepted files, in order, under their names without extension.
    const items = await kiosk.items();
    assert.deepEqual(items.map((i) => [i.name, i.kind]), [['relatório', 'pdf'], ['foto <b>praia</b>', 'image']]);
    assert.deepEqual(readFileSync(join(kiosk.jobsDir, items[0].id)), files[0].buffer);
    assert.deepEqual(readFileSync(join(kiosk.jobsDir, items[1].id)), files[2].buffer);
  });

  test('the page comes whole from the kiosk and shows its name literally', async () => {
    const kioskName = 'Loja <1> & Cia "Centro"';
    kiosk = await startKiosk({ kioskName });
    const page = await newPhone();
    const requested = [];
    page.on('request', (r) => requested.push(r.url()));
    const response = await page.goto(kiosk.url);

    assert.equal(response.status(), 200);
    assert.equal(response.headers()['content-type'], 'text/html; charset=utf-8');
    assert.equal(response.headers()['cache-control'], 'no-store');
    assert.deepEqual(requested.filter((u) => !u.endsWith('/favicon.ico')), [kiosk.url],
      'the page needs nothing but itself');

    assert.equal(await page.title(), `Enviar para ${kioskName}`);
    assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), `Enviar para ${kioskName}`);
    assert.equal(await page.locator('html').getAttribute('lang'), 'pt-BR');
    assert.equal(await page.locator('.badge').textContent(), 'Dorvela');
    assert.equal(await page.locator('.badge').innerText(), 'DORVELA');
    await page.getByText('Escolha fotos, PDF ou documentos do Word, Excel ou PowerPoint. Eles aparecem na tela do quiosque em poucos segundos.').waitFor();
    await page.getByText('Os arquivos vão só para o quiosque desta loja, pela rede Wi-Fi, e são apagados ao final do atendimento. Limite de 50 MB por arquivo.').waitFor();

    const button = page.getByText('Escolher arquivos', { exact: true });
    assert.equal(await styleOf(button, 'background-color'), BLUE);
    assert.equal(await styleOf(page.locator('body'), 'background-color'), 'rgb(242, 244, 247)');
    const chooser = page.locator('#chooser');
    // The kinds the kiosk accepts, as its common rule lists them.
    const accept = (await chooser.getAttribute('accept')).split(',');
    for (const kind of ['image/*', 'application/pdf', '.pdf', '.jpg', '.heic', '.docx', '.doc', '.odt', '.rtf', '.txt',
      '.xlsx', '.xls', '.ods', '.csv', '.pptx', '.ppt', '.odp', 'application/msword']) {
      assert.ok(accept.includes(kind), `the chooser offers ${kind}: ${accept}`);
    }
    for (const macro of ['.docm', '.xlsm', '.pptm']) assert.ok(!accept.includes(macro), `never ${macro}`);
    assert.equal(await chooser.evaluate((el) => el.multiple), true);
    assert.equal(await cards(page).count(), 0);
    assert.equal(await summary(page).isVisible(), false);

    // Tapping the button opens the chooser.
    const [fileChooser] = await Promise.all([page.waitForEvent('filechooser'), button.tap()]);
    assert.equal(fileChooser.isMultiple(), true);
  });

  test('opened with a trailing slash it still sends to the upload path; untyped files go by name', async () => {
    const { page, response } = await openPhone(null, (url) => `${url}/`);
    assert.equal(response.status(), 200);
    const uploads = recordUploads(page);
    const scan = untypedFile('scan.pdf');

    await chooseUntypedFiles(page, '#chooser', [scan]);
    await eventually(() => summary(page).textContent(), ONE_SENT, 'summary after the first file');
    // The chooser was emptied, so the same file can be chosen again.
    assert.equal(await page.locator('#chooser').evaluate((el) => el.files.length), 0);
    await chooseUntypedFiles(page, '#chooser', [scan]);
    await eventually(() => summary(page).textContent(), sentSummary(2), 'summary after the same file again');

    assert.deepEqual(await cards(page).allTextContents(), ['scan.pdfEnviado', 'scan.pdfEnviado']);
    const path = new URL(kiosk.url).pathname;
    assert.deepEqual(uploads.map((r) => [r.path, r.contentType]), [
      [`${path}/upload`, 'application/octet-stream'],
      [`${path}/upload`, 'application/octet-stream'],
    ]);
    const items = await kiosk.items();
    assert.deepEqual(items.map((i) => [i.name, i.kind]), [['scan', 'pdf'], ['scan', 'pdf']]);
  });

  test('a document is converted before the kiosk answers: "Convertendo…" meanwhile, then "Enviado" or why not', async () => {
    const { page } = await openPhone();
    const bytes = readFileSync(join(FIXTURES, 'cores.docx'));
    const docx = { name: 'curriculo.docx', mimeType: DOCX, buffer: bytes };
    const damaged = { name: 'danificado.docx', mimeType: DOCX, buffer: bytes.subarray(0, bytes.length / 2) };

    await kiosk.holdConversions();
    await page.setInputFiles('#chooser', [docx, damaged]);
    // Sent, and held on the kiosk before LibreOffice: the card says it is being converted.
    await eventually(() => stateOf(page, 0).textContent(), 'Convertendo…', 'the first card while it converts');
    assert.deepEqual((await kiosk.items()).map((i) => [i.name, i.converting]), [['curriculo.docx', true]]);
    await kiosk.releaseConversions();
    await eventually(() => cards(page).allTextContents(),
      ['curriculo.docxEnviado', `danificado.docx${CANNOT_OPEN}`], 'both answers', 240000);
    assert.equal(await summary(page).textContent(), ONE_SENT);

    // The kiosk holds the converted PDF under the document's whole name; the other is gone.
    const items = await kiosk.items();
    assert.deepEqual(items.map((i) => [i.name, i.kind, i.converting]), [['curriculo.docx', 'pdf', undefined]]);
    assert.equal(readFileSync(join(kiosk.jobsDir, `${items[0].id}.pdf`)).subarray(0, 5).toString('latin1'), '%PDF-');
  });

  test('a file over the kiosk item limit shows the kiosk message', async () => {
    const { page } = await openPhone({ maxItems: 1 });

    await page.setInputFiles('#chooser', [pngFile('um.png'), pngFile('dois.png')]);

    await eventually(() => stateOf(page, 1).textContent(), 'Limite de itens atingido no quiosque.', 'second card');
    assert.equal(await styleOf(stateOf(page, 1), 'color'), RED);
    assert.equal(await stateOf(page, 0).textContent(), 'Enviado');
    assert.equal(await summary(page).textContent(), ONE_SENT);
    assert.deepEqual((await kiosk.items()).map((i) => i.name), ['um']);
  });

  test('a wrong link shows the expired-link page', async () => {
    kiosk = await startKiosk();
    const page = await newPhone();
    const token = kiosk.url.slice(-10);
    const otherToken = token.slice(0, 9) + (token.endsWith('a') ? 'b' : 'a');

    const response = await page.goto(kiosk.url.slice(0, -10) + otherToken);

    assert.equal(response.status(), 404);
    assert.equal(response.headers()['cache-control'], 'no-store');
    assert.equal(await page.title(), 'Link expirado');
    assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Este link expirou');
    assert.equal(await page.locator('p').textContent(),
      'Na tela do quiosque, toque em "Toque para imprimir" e leia o QR Code de novo.');
    assert.equal(await styleOf(page.getByText('"Toque para imprimir"', { exact: true }), 'font-weight'), '700');
    assert.equal(await page.locator('html').getAttribute('lang'), 'pt-BR');
    assert.deepEqual(await kiosk.items(), []);
  });

  test('after the kiosk closes the upload, a further file fails with the no-connection text', async () => {
    const { page } = await openPhone();
    await page.setInputFiles('#chooser', [pdfFile('antes.pdf')]);
    await eventually(() => summary(page).textContent(), ONE_SENT, 'summary before closing');

    await kiosk.close();
    await page.setInputFiles('#chooser', [pdfFile('depois.pdf')]);

    await eventually(() => stateOf(page, 1).textContent(), NO_CONNECTION, 'card after closing');
    assert.equal(await styleOf(stateOf(page, 1), 'color'), RED);
    assert.equal(await cards(page).nth(1).getByRole('progressbar').count(), 0);
    assert.equal(await summary(page).textContent(), ONE_SENT);
    assert.deepEqual((await kiosk.items()).map((i) => i.name), ['antes']);
  });

  test('an answer that is not the kiosk message shows "Não foi enviado"', async () => {
    const { page } = await openPhone();
    // As when the same address answers again after the upload was reopened: the server's
    // expired-link page, status 404.
    const stale = kiosk.url.slice(0, -1) + (kiosk.url.endsWith('a') ? 'b' : 'a') + '/upload';
    const statuses = [];
    await page.route((url) => url.pathname.endsWith('/upload'), async (route) => {
      const answer = await route.fetch({ url: stale });
      statuses.push(answer.status());
      await route.fulfill({ response: answer });
    });

    await page.setInputFiles('#chooser', [pngFile('foto.png')]);

    await eventually(() => stateOf(page, 0).textContent(), 'Não foi enviado', 'card');
    assert.deepEqual(statuses, [404]);
    assert.equal(await styleOf(stateOf(page, 0), 'color'), RED);
    assert.equal(await summary(page).isVisible(), false);
    assert.deepEqual(await kiosk.items(), []);
  });

  test('the bar follows the share sent, in whole percents, and ends full', async () => {
    const { page } = await openPhone();
    // A slow phone Wi-Fi, so that the upload is seen under way.
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', {
      offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 1024 * 1024,
    });
    await page.evaluate(() => {
      window.seenWidths = [];
      new MutationObserver((changes) => {
        for (const c of changes) if (c.target.classList.contains('fill')) window.seenWidths.push(c.target.style.width);
      }).observe(document.getElementById('files'), { subtree: true, attributes: true, attributeFilter: ['style'] });
    });
    const big = untypedFile('grande.pdf', 3 * 1024 * 1024);

    await chooseUntypedFiles(page, '#chooser', [big]);

    const bar = cards(page).nth(0).getByRole('progressbar');
    // Seen part way: the card says it is sending and its bar is neither empty nor full.
    await page.waitForFunction(() => {
      const card = document.querySelector('#files > li');
      if (!card) return false;
      const v = Number(card.querySelector('[role=progressbar]')?.getAttribute('aria-valuenow'));
      return card.querySelector('.state').textContent === 'Enviando…' && v > 0 && v < 100;
    });
    await eventually(() => stateOf(page, 0).textContent(), 'Enviado', 'card once sent', 60000);
    assert.equal(await bar.getAttribute('aria-valuenow'), '100');

    const widths = await page.evaluate(() => window.seenWidths);
    assert.ok(widths.length >= 2, `bar widths seen: ${widths}`);
    for (const w of widths) assert.match(w, /^(\d|[1-9]\d|100)%$/);
    const percents = widths.map((w) => Number.parseInt(w, 10));
    assert.deepEqual(percents, [...percents].sort((a, b) => a - b), 'the bar never shrinks');
    assert.equal(percents.at(-1), 100);
    const items = await kiosk.items();
    assert.deepEqual(items.map((i) => i.name), ['grande']);
    assert.deepEqual(readFileSync(join(kiosk.jobsDir, items[0].id)), big.buffer);
  });

  test('the page with a sent and a refused file, and the expired-link page, pass axe-core', async () => {
    const { page } = await openPhone({ kioskName: 'Papelaria Boa Vista' });
    await page.setInputFiles('#chooser', [pdfFile('contrato.pdf'), audioFile('musica.mp3')]);
    await eventually(() => cards(page).allTextContents(), ['contrato.pdfEnviado', `musica.mp3${REFUSED}`], 'both answers');
    mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: join(SHOTS, 'phone-upload.png') });
    assert.deepEqual(await seriousViolations(page), [], 'axe on the phone page');

    const response = await page.goto(`${kiosk.url}/gone`);
    assert.equal(response.status(), 404);
    assert.deepEqual(await seriousViolations(page), [], 'axe on the expired-link page');
  });
});
