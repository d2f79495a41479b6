// The kiosk program and the vendor service together, with no fake in the path. The kiosk
// starts its own Chromium on a virtual display; a phone (a second browser) reads the relay
// link of the QR code on the kiosk screen and sends a PDF and a photo, the screen shows them,
// a voucher made in the service's database pays on the screen and the kiosk prints to the
// default cups-pdf queue of a private CUPS server (so the machine's own printers never decide
// whether the kiosk may take money); the job reaches the service, a setting changed there
// reaches the kiosk, and a voucher payment whose print failed is refunded once. A Word
// document sent through the relay arrives as its PDF, converted by the service.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium, PHONE } from '../browser/lib/chromium.mjs';
import { startPrivateCups } from '../browser/lib/private_cups.mjs';
import { readQR } from '../browser/lib/qr_reader.mjs';
import { kioskCodes } from './lib/kiosk_codes.mjs';
import { startDisplay } from './lib/display.mjs';
import { attachKioskWindow, freePort, startKioskProgram, waitFor, withSanitizerOptions, wrapperOnlyPath } from './lib/kiosk_program.mjs';
import { pageSizes } from './lib/printed_pdf.mjs';
import { startServerProgram } from './lib/server_program.mjs';

const FIXTURES = new URL('../browser/fixtures/', import.meta.url);
const QUEUE = 'Loja_A4';
const PIN = '482915';
const A4 = { width: 595, height: 842 };

const display = await startDisplay();
if (display.unavailable) console.log(`SKIP: ${display.unavailable}`);

describe('the kiosk and the vendor service', { skip: display.unavailable ?? false }, () => {
  let dir;
  let cups;
  let server;
  let kiosk;
  let window; // { browser, page }: the kiosk's own window over the debugging port
  let browser;

  before(async () => {
    const { chromium } = await import('playwright-core');
    dir = mkdtempSync(join(tmpdir(), 'tamsel-vendor-e2e-'));
    cups = await startPrivateCups({ printing: true });
    await cups.addQueue(QUEUE);
    await cups.setServerDefault(QUEUE);
    server = await startServerProgram(process.env.TAMSEL_SERVER_EXE, join(dir, 'service'));

    const binDir = join(dir, 'bin');
    mkdirSync(binDir);
    const path = wrapperOnlyPath(binDir);
    const cdpPort = await freePort();
    const env = withSanitizerOptions({
      PATH: path,
      DISPLAY: display.display,
      LANG: 'C.UTF-8',
      ...cups.env, // CUPS_SERVER, and a HOME without lpoptions: the server's default counts
      LOCALAPPDATA: join(dir, 'kiosk'),
      TAMSEL_SERVER: server.base,
      TAMSEL_RELAY_URL: server.base + '/',
      TAMSEL_LAN_IP: '127.0.0.1',
      TAMSEL_E2E_CDP_PORT: String(cdpPort),
      // Office documents reach this kiosk converted by the relay, or not at all.
      TAMSEL_CONVERTER: 'off',
    });
    kiosk = await startKioskProgram(process.env.TAMSEL_EXE, env);
    window = await attachKioskWindow(chromium, cdpPort);
    browser = await launchChromium();
  });

  after(async () => {
    await window?.browser.close().catch(() => {});
    await browser?.close();
    await kiosk?.kill();
    assert.equal(await server?.stop(), 0);
    await cups?.stop();
    rmSync(dir, { recursive: true, force: true });
    await display.stop?.();
  });

  const heading = (name) => window.page.getByRole('heading', { name, exact: true });

  // Returns the shop's jobs on the service, oldest first.
  const serviceJobs = (shop) => server.command('jobs', shop).split('\n').filter(Boolean).map((l) => JSON.parse(l));

  test('a whole visit through the vendor service', { timeout: 480000 }, async () => {
    // The kiosk asks the private scheduler (not a printer it could not ask, which also counts
    // as ready), whose default queue takes jobs.
    assert.equal((await kiosk.call('/api/admin/pin', { pin: PIN, confirm: PIN })).json.ok, true);
    assert.equal((await kiosk.call('/api/admin/unlock', { pin: PIN })).json.ok, true);
    const printer = (await kiosk.call('/api/admin/info')).json;
    assert.deepEqual([printer.printerState, printer.printers], ['pronta', [{ Name: QUEUE, Default: true, WorkOffline: false }]]);
    assert.equal((await kiosk.call('/api/state')).json.printerReady, true);

    // The kiosk's first sync registered it; staff pair it with a shop by its two codes.
    const codes = kioskCodes(join(dir, 'kiosk'));
    const shop = server.command('shop-add', 'Papelaria Sol');
    await waitFor(() => server.tryCommand('pair', shop, codes.store, codes.pairing), 'the kiosk to register and pair', 60000);
    const voucher = server.command('voucher-add', shop, '1000');

    // A price set on the service reaches the kiosk with the sync after a print report.
    server.command('setting', codes.store, 'pricePerPageCents', '50');
    const free = await kiosk.call('/api/voucher/redeem', { code: voucher, pages: 1, copies: 1 });
    assert.equal(free.json.status, 'approved', JSON.stringify(free.json));
    await kiosk.call('/api/print/done', { success: true, items: 1, pages: 1, copies: 1, paymentId: free.json.id });
    await waitFor(async () => ((await kiosk.call('/api/state')).json.settings.pricePerPageCents === 50 ? true : undefined),
      'the price changed on the service to reach the kiosk', 60000);
    // And the job reached the service.
    const [first] = await waitFor(() => {
      const jobs = serviceJobs(shop);
      return jobs.length >= 1 ? jobs : undefined;
    }, 'the print job on the service', 60000);
    assert.equal(first.storeCode, codes.store);
    assert.equal(first.success, true);

    // On the kiosk screen, the phone reads the relay QR code and sends a PDF and a photo.
    const page = window.page;
    await page.reload(); // the new price shows at once
    await page.getByRole('button', { name: 'Toque para imprimir' }).click();
    const qr = page.locator('#relay-qr svg');
    await qr.waitFor({ timeout: 120000 });
    const link = readQR(await qr.evaluate((el) => el.outerHTML));
    assert.match(link, new RegExp(`^${server.base}/r/[a-z2-9]{10}$`));
    const phoneContext = await browser.newContext(PHONE);
    try {
      const phone = await phoneContext.newPage();
      await phone.goto(link);
      assert.equal(await phone.locator('h1').textContent(), 'Enviar para ' + (await kiosk.call('/api/state')).json.settings.kioskName);
      await phone.locator('input[type=file]').setInputFiles([
        new URL('three_pages.pdf', FIXTURES).pathname,
        new URL('landscape.jpg', FIXTURES).pathname,
      ]);
      await phone.getByText('2 arquivos enviados. Continue no quiosque.').waitFor({ timeout: 60000 });
    } finally {
      await phoneContext.close();
    }
    await page.getByText('3 página(s)', { exact: true }).waitFor({ timeout: 60000 });
    await page.getByText('1 página(s)', { exact: true }).waitFor({ timeout: 60000 });
    const items = (await kiosk.call('/api/items')).json.items;
    assert.deepEqual(items.map((i) => [i.name, i.kind]), [['three_pages', 'pdf'], ['landscape', 'image']]);

    // The voucher pays the 4 pages at the new price on the screen; the kiosk prints them.
    await page.getByRole('button', { name: 'Continuar' }).click();
    await heading('Confira sua impressão').waitFor();
    await page.getByText('4 página(s) no total', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Pagar R$ 2,00' }).click();
    await page.getByRole('button', { name: /^Voucher/ }).click();
    for (const k of voucher.replace(/-/g, '')) {
      await page.locator('#voucher-keys button', { hasText: new RegExp(`^${k}$`) }).click();
    }
    await page.getByRole('button', { name: 'Usar voucher' }).click();
    await heading('Pronto!').waitFor({ timeout: 150000 });
    assert.equal(await page.locator('#status-text').textContent(),
      'Retire suas folhas na impressora. Obrigado! Saldo restante no voucher: R$\u00a08,00.'); // a no-break space
    assert.equal(server.command('voucher-balance', shop, voucher), '800');
    await page.getByRole('button', { name: 'Concluir' }).click();
    await heading('Imprima aqui do seu celular').waitFor();

    const [done] = await cups.waitForJobs(1);
    assert.match(done, new RegExp(`^${QUEUE}-\\d+ `));
    const [file] = await waitFor(() => {
      const files = cups.printedFiles();
      return files.length >= 1 ? files : undefined;
    }, 'the cups-pdf file', 120000);
    assert.deepEqual(await pageSizes(file), Array(4).fill(A4), 'four A4 pages');

    const printed = await waitFor(() => serviceJobs(shop).find((j) => j.pages === 4),
      'the printed visit on the service', 60000);
    assert.deepEqual([printed.items, printed.totalPages, printed.success, printed.storeCode],
      [2, 4, true, codes.store]);

    // A voucher payment whose print fails: the amount comes back, once, even when the failure
    // is reported twice.
    const paid = await kiosk.call('/api/voucher/redeem', { code: voucher, pages: 3, copies: 1 });
    assert.equal(paid.json.status, 'approved', JSON.stringify(paid.json));
    assert.equal(paid.json.balanceCents, 650);
    assert.equal(server.command('voucher-balance', shop, voucher), '650');
    for (let i = 0; i < 2; i++) {
      await kiosk.call('/api/print/done', { success: false, items: 2, pages: 3, copies: 1, paymentId: paid.json.id });
    }
    await waitFor(() => (server.command('voucher-balance', shop, voucher) === '800' ? true : undefined),
      'the refund on the service', 60000);
    // Both reports reached the service too.
    await waitFor(() => (serviceJobs(shop).length === 4 ? true : undefined), 'the failed prints on the service', 60000);
    assert.equal(server.command('voucher-balance', shop, voucher), '800');
  });

  test('a Word document sent through the relay reaches a kiosk that converts nothing itself as its PDF, under its name', { timeout: 300000 }, async () => {
    const page = window.page;
    await page.reload();
    await page.getByRole('button', { name: 'Toque para imprimir' }).click();
    const qr = page.locator('#relay-qr svg');
    await qr.waitFor({ timeout: 120000 });
    const link = readQR(await qr.evaluate((el) => el.outerHTML));
    const phoneContext = await browser.newContext(PHONE);
    try {
      const phone = await phoneContext.newPage();
      await phone.goto(link);
      await phone.locator('input[type=file]').setInputFiles([new URL('cores.docx', FIXTURES).pathname]);
      // The service converts it before the phone hears the outcome.
      await phone.getByText('1 arquivo enviado. Continue no quiosque.').waitFor({ timeout: 180000 });
    } finally {
      await phoneContext.close();
    }
    const tile = page.locator('.tile', { has: page.getByText('cores.docx', { exact: true }) });
    await tile.getByText('2 página(s)', { exact: true }).waitFor({ timeout: 120000 });
    const items = (await kiosk.call('/api/items')).json.items;
    assert.deepEqual(items.map((i) => [i.name, i.kind, i.converting]), [['cores.docx', 'pdf', undefined]]);
    await page.getByRole('button', { name: 'Cancelar' }).click();
    await heading('Imprima aqui do seu celular').waitFor();
  });
});
