// The kiosk program and the vendor service together, with no fake in the path: a phone (a
// second browser) sends a PDF and a photo through the relay link that the kiosk's QR code
// holds, the kiosk lists them, a voucher made in the service's database pays at the kiosk and
// is refunded once after a failed print, the job reaches the service and a setting changed
// there reaches the kiosk.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium, PHONE } from '../browser/lib/chromium.mjs';
import { readQR } from '../browser/lib/qr_reader.mjs';
import { kioskCodes } from './lib/kiosk_codes.mjs';
import { startKioskProgram, waitFor } from './lib/kiosk_program.mjs';
import { startServerProgram } from './lib/server_program.mjs';

const FIXTURES = new URL('../browser/fixtures/', import.meta.url);

let dir;
let server;
let kiosk;
let browser;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'tamsel-vendor-e2e-'));
  server = await startServerProgram(process.env.TAMSEL_SERVER_EXE, join(dir, 'service'));
  kiosk = await startKioskProgram(process.env.TAMSEL_EXE, {
    ...process.env,
    LOCALAPPDATA: join(dir, 'kiosk'),
    TAMSEL_NO_BROWSER: '1',
    TAMSEL_SERVER: server.base,
    TAMSEL_RELAY_URL: server.base + '/',
  });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await kiosk?.kill();
  assert.equal(await server?.stop(), 0);
  rmSync(dir, { recursive: true, force: true });
});

test('a whole visit through the vendor service', { timeout: 240000 }, async () => {
  // The kiosk's first sync registered it; staff pair it with a shop by its two codes.
  const codes = kioskCodes(join(dir, 'kiosk'));
  const shop = server.command('shop-add', 'Papelaria Sol');
  await waitFor(() => server.tryCommand('pair', shop, codes.store, codes.pairing), 'the kiosk to register and pair', 60000);
  const voucher = server.command('voucher-add', shop, '1000');

  // The phone reads the relay QR code and sends a PDF and a photo.
  const opened = await kiosk.call('/api/upload/open', {});
  assert.equal(opened.status, 200);
  assert.ok(opened.json.relaySvg, `no relay QR code: ${JSON.stringify(opened.json)}`);
  const link = readQR(opened.json.relaySvg);
  assert.match(link, new RegExp(`^${server.base}/r/[a-z2-9]{10}$`));
  const phone = await (await browser.newContext(PHONE)).newPage();
  await phone.goto(link);
  assert.equal(await phone.locator('h1').textContent(), 'Enviar para ' + (await kiosk.call('/api/state')).json.settings.kioskName);
  await phone.locator('input[type=file]').setInputFiles([
    new URL('three_pages.pdf', FIXTURES).pathname,
    new URL('landscape.jpg', FIXTURES).pathname,
  ]);
  await phone.getByText('2 arquivos enviados. Continue no quiosque.').waitFor({ timeout: 60000 });
  const items = await waitFor(async () => {
    const got = await kiosk.call('/api/items');
    return got.json.items?.length === 2 ? got.json.items : undefined;
  }, 'the two files on the kiosk', 60000);
  assert.deepEqual(items.map((i) => [i.name, i.kind]), [['three_pages', 'pdf'], ['landscape', 'image']]);
  await kiosk.call('/api/upload/close', {});

  // A price set on the service reaches the kiosk with the sync after a print report.
  server.command('setting', codes.store, 'pricePerPageCents', '50');
  const free = await kiosk.call('/api/voucher/redeem', { code: voucher, pages: 1, copies: 1 });
  assert.equal(free.json.status, 'approved', JSON.stringify(free.json));
  await kiosk.call('/api/print/done', { success: true, items: 1, pages: 1, copies: 1, paymentId: free.json.id });
  await waitFor(async () => ((await kiosk.call('/api/state')).json.settings.pricePerPageCents === 50 ? true : undefined),
    'the price changed on the service to reach the kiosk', 60000);
  // And the job reached the service.
  const jobs = await waitFor(() => {
    const lines = server.command('jobs', shop).split('\n').filter(Boolean).map((l) => JSON.parse(l));
    return lines.length >= 1 ? lines : undefined;
  }, 'the print job on the service', 60000);
  assert.equal(jobs[0].storeCode, codes.store);
  assert.equal(jobs[0].success, true);

  // The voucher pays 3 pages at the new price; its balance falls.
  const paid = await kiosk.call('/api/voucher/redeem', { code: voucher, pages: 3, copies: 1 });
  assert.equal(paid.json.status, 'approved', JSON.stringify(paid.json));
  assert.equal(paid.json.balanceCents, 850);
  assert.equal(server.command('voucher-balance', shop, voucher), '850');

  // The print fails: the amount comes back, once, even when the failure is reported twice.
  for (let i = 0; i < 2; i++) {
    await kiosk.call('/api/print/done', { success: false, items: 2, pages: 3, copies: 1, paymentId: paid.json.id });
  }
  await waitFor(() => (server.command('voucher-balance', shop, voucher) === '1000' ? true : undefined),
    'the refund on the service', 60000);
  // Both reports reached the service too.
  await waitFor(() => (server.command('jobs', shop).split('\n').filter(Boolean).length === 3 ? true : undefined),
    'the failed prints on the service', 60000);
  assert.equal(server.command('voucher-balance', shop, voucher), '1000');
});
