// Customer visits on the kiosk screen, each a short story: Chromium against the real service
// with the fake Mercado Pago, relay and dashboard on loopback.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';

import { PHONE, launchChromium } from './lib/chromium.mjs';
import { FIXTURES, addFile, addFixture, blankPdf, near, openScreen, printsOf } from './lib/kiosk_screen.mjs';
import { eventually } from './lib/page_helpers.mjs';
import { readQR } from './lib/qr_reader.mjs';
import { startServices } from './lib/services.mjs';

const TOKEN = 'APP_USR-1234567890123456-121512-0123456789abcdef0123456789abcdef-123456789';
const PAID_SETTINGS = { pricePerPageCents: 50, payerEmail: 'loja@example.com', paymentTimeoutSeconds: 120 };
const RED = [230, 26, 26];
const GREEN = [26, 179, 51];
const BLUE = [26, 51, 230];
const WHITE = [255, 255, 255];
const PHOTO_GREY = [224, 224, 224];

describe('kiosk screen visits', () => {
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

  // Starts the service with `settings` (and the Mercado Pago token when `token`), and opens
  // the kiosk screen on it.
  async function openKiosk({ settings = {}, token = false, clock = false, viewport } = {}) {
    services = await startServices({ kiosk: true, settings });
    if (token) await services.command({ cmd: 'token', token: TOKEN });
    ({ context, page } = await openScreen(browser, services.api, { clock, viewport }));
    await eventually(() => page.locator('#kiosk-name').textContent(), settings.kioskName || 'Estação de Impressão',
      'state read');
  }

  // Starts a visit and adds the three-page PDF and the landscape photo from the kiosk
  // computer; waits until both are read.
  async function startWithFiles() {
    await page.getByRole('button', { name: 'Toque para imprimir' }).click();
    for (const [name, type] of [['three_pages.pdf', 'application/pdf'], ['landscape.jpg', 'image/jpeg']]) {
      const answer = await addFixture(services.api, services.key, name, type);
      assert.equal(answer.ok, true, JSON.stringify(answer));
    }
    await eventually(() => page.locator('.tile-info').allTextContents(), ['3 página(s)', '1 página(s)'], 'tiles', 90000);
  }

  async function toReview() {
    await page.getByRole('button', { name: 'Continuar' }).click();
    await page.getByRole('heading', { name: 'Confira sua impressão' }).waitFor();
  }

  const statusTitle = () => page.locator('#status-title').textContent();
  // The job of the last print: the sync after each print delivers it to the dashboard, which
  // takes it off the kiosk's queue.
  async function lastJob() {
    await services.waitSynced(1);
    const delivered = (await services.syncBodies()).flatMap((body) => body.jobs || []);
    return [...(await services.jobs() || []), ...delivered].at(-1);
  }

  // The four sheets of the PDF and the photo: red, green turned, blue, photo turned.
  function assertSheetsInOrder(sheets, copies) {
    assert.equal(sheets.length, 4 * copies, 'pages × copies sheets in one print call');
    for (let copy = 0; copy < copies; copy++) {
      const [red, green, blue, photo] = sheets.slice(copy * 4, copy * 4 + 4);
      assert.ok(near(red.center, RED) && near(red.top, WHITE), `copy ${copy + 1}: page 1`);
      assert.ok(near(green.center, GREEN) && near(green.right, WHITE), `copy ${copy + 1}: page 2 turned`);
      assert.ok(near(blue.center, BLUE), `copy ${copy + 1}: page 3`);
      assert.deepEqual([photo.width, photo.height], [600, 800], `copy ${copy + 1}: photo sheet size`);
      assert.ok(near(photo.right, [255, 0, 0]) && near(photo.left, PHOTO_GREY), `copy ${copy + 1}: photo turned clockwise`);
    }
  }

  test('a free visit: a phone sends a PDF and a photo, two copies print collated and the job is recorded', async () => {
    await openKiosk({ settings: { pricePerPageCents: 0 } });
    await page.getByRole('button', { name: 'Toque para imprimir' }).click();
    const svg = await page.locator('#local-qr svg').evaluate((el) => el.outerHTML);
    const link = readQR(svg);
    assert.match(link, /^http:\/\/127\.0\.0\.1:\d+\/u\//);

    const phone = await browser.newContext(PHONE);
    try {
      const phonePage = await phone.newPage();
      await phonePage.goto(link);
      await phonePage.setInputFiles('#chooser', [`${FIXTURES}/three_pages.pdf`, `${FIXTURES}/landscape.jpg`]);
      await eventually(() => page.locator('.tile-info').allTextContents(), ['3 página(s)', '1 página(s)'], 'tiles', 90000);
    } finally {
      await phone.close();
    }
    assert.equal(await page.locator('#item-count').textContent(), '2 de 20');

    await toReview();
    await page.getByRole('button', { name: 'Mais uma cópia' }).click();
    assert.equal(await page.locator('#rv-sheets').textContent(), '8 página(s) no total');
    assert.equal(await page.locator('#rv-total').textContent(), 'Grátis');
    await page.getByRole('button', { name: 'Imprimir', exact: true }).click();
    await eventually(statusTitle, 'Pronto!', 'status', 90000);
    assert.equal(await page.locator('#status-text').textContent(), 'Retire suas folhas na impressora. Obrigado!');

    const prints = await printsOf(page);
    assert.equal(prints.length, 1, 'one print call');
    assertSheetsInOrder(prints[0], 2);
    assert.equal(await page.locator('#print-root img').count(), 0, 'the print area is emptied');
    const job = await lastJob();
    assert.equal(job.pages, 4);
    assert.equal(job.copies, 2);
    assert.equal(job.success, true);
  });

  test('sheets prepared on the review are dropped when the order changes: a file removed after the review opened is not printed', async () => {
    await openKiosk({ settings: { pricePerPageCents: 0 } });
    await startWithFiles();
    await toReview();
    // The review prepares the four sheets; wait until they are ready.
    await eventually(() => page.evaluate(async () => {
      const { preparedProgress } = await import('/prepare.js');
      const { orderItems, S } = await import('/state.js');
      return preparedProgress(orderItems(), S.copies);
    }), { done: 4, total: 4 }, 'sheets prepared on the review', 30000);

    await page.getByRole('button', { name: 'Voltar' }).click();
    const photoTile = page.locator('.tile', { has: page.getByText('landscape', { exact: true }) });
    await photoTile.getByRole('button', { name: 'Remover' }).click();
    await eventually(() => page.locator('.tile-info').allTextContents(), ['3 página(s)'], 'photo removed');
    await toReview();
    assert.equal(await page.locator('#rv-pages').textContent(), '3');
    await page.getByRole('button', { name: 'Imprimir', exact: true }).click();
    await eventually(statusTitle, 'Pronto!', 'printed', 30000);

    const [sheets] = await printsOf(page);
    assert.equal(sheets.length, 3, 'only the PDF pages are printed');
    assert.ok(near(sheets[0].center, RED) && near(sheets[1].center, GREEN) && near(sheets[2].center, BLUE), 'red, green, blue');
    assert.equal((await lastJob()).pages, 3);
  });

  test('when the sheets are not ready at approval the status counts the pages being prepared', async () => {
    await openKiosk({ settings: { pricePerPageCents: 0 } });
    await startWithFiles();
    // Hold the photo's file from now on, so its sheet (the fourth) waits.
    const photo = (await services.items()).find((i) => i.kind === 'image');
    const held = [];
    let holding = true;
    await page.route((url) => url.pathname === `/files/${encodeURIComponent(photo.id)}`, (route) => {
      if (holding) held.push(route);
      else route.continue();
    });
    await toReview();
    await page.getByRole('button', { name: 'Mais uma cópia' }).click();
    await page.getByRole('button', { name: 'Imprimir', exact: true }).click();
    await eventually(() => page.locator('#status-text').textContent(), 'Preparando página 4 de 4',
      'progress while the last sheet is prepared', 30000);
    assert.equal(await statusTitle(), 'Preparando a impressão…');
    assert.equal((await printsOf(page)).length, 0, 'nothing printed yet');

    holding = false;
    for (const route of held) await route.continue();
    await eventually(statusTitle, 'Pronto!', 'printed once the sheets are ready', 30000);
    const prints = await printsOf(page);
    assert.equal(prints.length, 1, 'one print call');
    assertSheetsInOrder(prints[0], 2);
  });

  test('an order too big to print safely is refused on the review, before any payment', async () => {
    await openKiosk({ settings: { pricePerPageCents: 50, maxCopies: 50 } });
    await page.getByRole('button', { name: 'Toque para imprimir' }).click();
    const tooBig = page.locator('#rv-too-big');
    const pay = page.locator('#btn-print');
    const copies = page.locator('#rv-copies');
    // Each case: a document of `pages` blank pages, printed in `copies`.
    const cases = [
      { pages: 501, copies: 1, fits: false }, // more distinct pages than the kiosk holds
      { pages: 101, copies: 19, fits: true }, // 1919 printed pages
      { pages: 101, copies: 20, fits: false }, // 2020 printed pages
      { pages: 101, copies: 19, fits: true }, // back within the bound
    ];
    let loaded = 0;
    for (const c of cases) {
      if (c.pages !== loaded) {
        if (loaded) {
          await page.getByRole('button', { name: 'Voltar' }).click();
          await page.locator('.tile').getByRole('button', { name: 'Remover' }).click();
        }
        const answer = await addFile(services.api, services.key, `doc${c.pages}.pdf`, 'application/pdf', blankPdf(c.pages));
        assert.equal(answer.ok, true, JSON.stringify(answer));
        await eventually(() => page.locator('.tile-info').allTextContents(), [`${c.pages} página(s)`], 'tile', 30000);
        await toReview();
        loaded = c.pages;
      }
      while (Number(await copies.textContent()) < c.copies) await page.getByRole('button', { name: 'Mais uma cópia' }).click();
      while (Number(await copies.textContent()) > c.copies) await page.getByRole('button', { name: 'Menos uma cópia' }).click();
      const what = `${c.pages} pages × ${c.copies}`;
      assert.equal(await tooBig.isVisible(), !c.fits, `${what}: notice`);
      if (!c.fits) assert.equal(await tooBig.textContent(), 'Documento grande demais para imprimir aqui.');
      assert.equal(await pay.isVisible(), c.fits, `${what}: something to pay`);
      if (c.fits) assert.equal(await pay.textContent(), `Pagar R$\u00a0${(c.pages * c.copies * 0.5).toFixed(2).replace('.', ',')}`);
    }
    assert.equal((await services.mpPayments()).length, 0, 'no charge was opened');
  });

  test('a PIX visit: the QR holds the charge, the screen polls until the provider approves, then prints', async () => {
    await openKiosk({ settings: PAID_SETTINGS, token: true });
    await startWithFiles();
    await toReview();
    await page.getByRole('button', { name: 'Pagar R$ 2,00' }).click();
    await page.getByRole('heading', { name: 'Como você quer pagar?' }).waitFor();
    await page.getByRole('button', { name: /^Pix/ }).click();
    await page.getByRole('heading', { name: 'Pague com Pix' }).waitFor();
    assert.equal(await page.locator('#pay-amount').textContent(), 'R$\u00a02,00');

    const payments = (await services.command({ cmd: 'mp.payments' })).payments;
    assert.equal(payments.length, 1);
    const charged = readQR(await page.locator('#pay-picture svg').evaluate((el) => el.outerHTML));
    assert.equal(charged, payments[0].qrCode, 'the screen shows the charge as the provider made it');

    const statusCalls = [];
    page.on('request', (r) => { if (r.url().includes('/api/pay/status')) statusCalls.push(r.url()); });
    await eventually(() => statusCalls.length > 0, true, 'the screen polls the status', 10000);
    await services.command({ cmd: 'mp.approvePayment' });
    await eventually(statusTitle, 'Pronto!', 'printed after approval', 90000);
    assertSheetsInOrder((await printsOf(page))[0], 1);

    const job = await lastJob(); // delivered to the dashboard by the sync after the print
    assert.equal(job.amountCents, 200);
    assert.equal(job.paidWithPix, true);
    assert.equal(job.pixPaymentId, String(payments[0].id));
    assert.equal(job.success, true);
  });

  test('a PIX visit that expires: count-down to 0, one last status request, the time-out text', async () => {
    await openKiosk({ settings: PAID_SETTINGS, token: true, clock: true });
    await startWithFiles();
    await toReview();
    await page.getByRole('button', { name: 'Pagar R$ 2,00' }).click();
    await page.getByRole('button', { name: /^Pix/ }).click();
    await page.getByRole('heading', { name: 'Pague com Pix' }).waitFor();
    await eventually(() => page.locator('#pay-timer').textContent(), 'Expira em 2:00', 'timer at start', 5000);

    await page.clock.fastForward(118000);
    const statusCalls = [];
    page.on('request', (r) => { if (r.url().includes('/api/pay/status')) statusCalls.push(r.url()); });
    await page.clock.runFor(2000);
    await eventually(() => page.locator('#pay-msg').textContent(), 'O tempo para pagar acabou. Nenhum valor foi cobrado.',
      'time-out text', 10000);
    assert.equal(await page.locator('#pay-timer').textContent(), 'Expira em 0:00');
    // The provider still says pending at 0: the screen asks once more before giving up.
    assert.ok(statusCalls.length >= 2, `status requests around 0: ${statusCalls.length}`);
    assert.equal(await page.locator('#pay-picture').innerHTML(), '', 'the QR code is gone');
    await page.getByRole('button', { name: 'Tentar de novo' }).click();
    await page.getByRole('heading', { name: 'Pague com Pix' }).waitFor();
    await eventually(async () => (await services.command({ cmd: 'mp.payments' })).payments.length, 2, 'a new charge');
  });

  // A kiosk with a terminal in use, a visit with the two files, paying R$ 2,00 by card: ends
  // on the pay screen.
  async function startCardPayment() {
    await openKiosk({ settings: PAID_SETTINGS, token: true });
    await services.command({ cmd: 'setPointTerminal', id: 'PAX_A910__SMARTPOS1234567890' });
    await startWithFiles();
    await toReview();
    await page.getByRole('button', { name: 'Pagar R$ 2,00' }).click();
    await page.getByRole('button', { name: /^Cartão ou celular/ }).click();
    await page.getByRole('heading', { name: 'Pague na maquininha' }).waitFor();
  }

  test('a card visit prints once the terminal approves', async () => {
    await startCardPayment();
    assert.equal(await page.locator('#pay-picture svg').count(), 1, 'the terminal drawing');
    await services.command({ cmd: 'mp.approveOrder' });
    await eventually(statusTitle, 'Pronto!', 'printed', 90000);
    assert.equal((await lastJob()).amountCents, 200);
  });

  test('"Cancelar" just after the terminal took the card still prints', async () => {
    await startCardPayment();
    await services.command({ cmd: 'mp.payOrderOnCancel' });
    await page.getByRole('button', { name: 'Cancelar' }).click();
    await eventually(statusTitle, 'Pronto!', 'printed although cancelled', 90000);
    assert.equal((await printsOf(page)).length, 1);
    assert.equal((await lastJob()).success, true);
  });

  test('a voucher visit: ten characters on the keyboard, the balance shown after printing', async () => {
    await openKiosk({ settings: { pricePerPageCents: 50 } });
    await services.command({ cmd: 'dashboard.setVoucher', code: 'ABCDE-FGH23', cents: 1000 });
    await startWithFiles();
    await toReview();
    await page.getByRole('button', { name: 'Pagar R$ 2,00' }).click();
    await page.getByRole('button', { name: /^Voucher/ }).click();
    await page.getByRole('heading', { name: 'Digite o código do voucher' }).waitFor();
    assert.equal(await page.locator('#voucher-amount').textContent(), 'Valor desta impressão: R$\u00a02,00');
    const key = (k) => page.locator('#voucher-keys button', { hasText: new RegExp(`^${k}$`) });
    const code = () => page.locator('#voucher-code').textContent();
    const use = page.getByRole('button', { name: 'Usar voucher' });

    await page.getByRole('button', { name: 'Apagar' }).click();
    assert.equal(await code(), '·····-·····', 'backspace on an empty code does nothing');
    for (const k of 'ABCDEFGH2') await key(k).click();
    assert.equal(await code(), 'ABCDE-FGH2·');
    assert.equal(await use.isDisabled(), true, 'nine characters cannot be sent');
    await key('3').click();
    await key('4').click();
    assert.equal(await code(), 'ABCDE-FGH23', 'no eleventh character');
    await use.click();
    await eventually(statusTitle, 'Pronto!', 'printed', 90000);
    assert.equal(await page.locator('#status-text').textContent(),
      'Retire suas folhas na impressora. Obrigado! Saldo restante no voucher: R$\u00a08,00.');
    assert.equal((await services.command({ cmd: 'dashboard.voucherBalance', code: 'ABCDE-FGH23' })).cents, 800);
  });

  test('a print that fails after a voucher paid: the customer is told, the credit comes back', async () => {
    await openKiosk({ settings: { pricePerPageCents: 50 } });
    await services.command({ cmd: 'dashboard.setVoucher', code: 'ABCDE-FGH23', cents: 1000 });
    await startWithFiles();
    await toReview();
    await page.evaluate(() => { window.print = () => { throw new Error('sem impressora'); }; });
    await page.getByRole('button', { name: 'Pagar R$ 2,00' }).click();
    await page.getByRole('button', { name: /^Voucher/ }).click();
    for (const k of 'ABCDEFGH23') {
      await page.locator('#voucher-keys button', { hasText: new RegExp(`^${k}$`) }).click();
    }
    await page.getByRole('button', { name: 'Usar voucher' }).click();
    await eventually(statusTitle, 'Não foi possível imprimir', 'failure shown', 90000);
    assert.equal(await page.locator('#status-text').textContent(),
      'Seu pagamento foi recebido. Chame um atendente para imprimir.', 'no balance after a failure');
    assert.equal((await lastJob()).success, false);
    await eventually(async () => (await services.command({ cmd: 'dashboard.voucherBalance', code: 'ABCDE-FGH23' })).cents,
      1000, 'the voucher credit is given back');
  });

  test('a spooler check that answers late still decides: the screen waits for it', async () => {
    await openKiosk({ settings: { pricePerPageCents: 50 } });
    await services.command({ cmd: 'dashboard.setVoucher', code: 'ABCDE-FGH23', cents: 1000 });
    await startWithFiles();
    await toReview();
    // The service follows the job for up to 30 s: its answer comes after 20 s here, later than
    // the screen's ordinary call limit.
    let asked = 0;
    await page.route('**/api/print/check', async (route) => {
      asked += 1;
      await new Promise((resolve) => setTimeout(resolve, 20000));
      await route.fulfill({ json: { printed: false, message: 'A impressora está sem papel.' } });
    });
    await page.getByRole('button', { name: 'Pagar R$ 2,00' }).click();
    await page.getByRole('button', { name: /^Voucher/ }).click();
    for (const k of 'ABCDEFGH23') {
      await page.locator('#voucher-keys button', { hasText: new RegExp(`^${k}$`) }).click();
    }
    await page.getByRole('button', { name: 'Usar voucher' }).click();
    await eventually(statusTitle, 'Não foi possível imprimir', 'failure shown', 120000);
    assert.equal(asked, 1);
    assert.equal(await page.locator('#status-text').textContent(),
      'A impressora está sem papel. O valor voltou para o voucher. Chame o atendente.');
    assert.equal((await lastJob()).success, false);
    await eventually(async () => (await services.command({ cmd: 'dashboard.voucherBalance', code: 'ABCDE-FGH23' })).cents,
      1000, 'the voucher credit is given back');
    await page.unroute('**/api/print/check');
  });

  test('a refused voucher shows why and stays on the keyboard', async () => {
    await openKiosk({ settings: { pricePerPageCents: 50 } });
    await startWithFiles();
    await toReview();
    await page.getByRole('button', { name: 'Pagar R$ 2,00' }).click();
    await page.getByRole('button', { name: /^Voucher/ }).click();
    for (const k of 'ZZZZZ22222') {
      await page.locator('#voucher-keys button', { hasText: new RegExp(`^${k}$`) }).click();
    }
    await page.getByRole('button', { name: 'Usar voucher' }).click();
    const error = page.locator('#voucher-error');
    await error.waitFor({ state: 'visible' });
    assert.notEqual(await error.textContent(), '');
    assert.equal(await page.getByRole('button', { name: 'Usar voucher' }).isEnabled(), true);
    assert.equal(await printsOf(page).then((p) => p.length), 0);
  });

  test('idle return: 180 s of grace on an empty select screen, then the configured time-out after a touch', async () => {
    await openKiosk({ settings: { idleTimeoutSeconds: 30 }, clock: true });
    const onScreen = () => page.evaluate(() => [...document.querySelectorAll('#main > .screen')].find((s) => !s.hidden).id);
    await page.getByRole('button', { name: 'Toque para imprimir' }).click();
    await page.clock.runFor(170000);
    assert.equal(await onScreen(), 's-select', 'an empty select screen waits past the idle time-out');
    await page.clock.runFor(14000);
    await eventually(onScreen, 's-welcome', 'back to welcome after 180 s', 30000);

    await page.getByRole('button', { name: 'Toque para imprimir' }).click();
    await addFixture(services.api, services.key, 'landscape.jpg', 'image/jpeg');
    // The page's clock runs on while the photo is read: the customer keeps touching, as a slow
    // read on a loaded machine must not count as idle time.
    const touch = () => page.locator('#s-select h2').first().click();
    await eventually(async () => { await touch(); return page.locator('.tile-info').allTextContents(); },
      ['1 página(s)'], 'tile', 90000);
    await touch();
    await page.clock.runFor(20000);
    assert.equal(await onScreen(), 's-select', 'not before the time-out');
    await page.clock.runFor(14000);
    await eventually(onScreen, 's-welcome', 'reset after the configured time-out', 30000);
    assert.deepEqual((await services.command({ cmd: 'items' })).items, [], 'the visit was reset at the service');
  });
});
