// Money and privacy on the kiosk screen when something goes wrong: a reload mid-visit, a
// double tap, a customer who leaves mid-redemption, a price changed behind the review, a file
// arriving while the customer continues, and a service that restarts under the open page.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';

import { launchChromium } from './lib/chromium.mjs';
import { addFixture, openScreen, printsOf } from './lib/kiosk_screen.mjs';
import { eventually } from './lib/page_helpers.mjs';
import { startServices } from './lib/services.mjs';

const TOKEN = 'APP_USR-1234567890123456-121512-0123456789abcdef0123456789abcdef-123456789';
const VOUCHER = 'ABCDE-FGH23';

describe('kiosk screen money and privacy', () => {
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

  async function openKiosk({ settings = {}, token = false, clock = false } = {}) {
    services = await startServices({ kiosk: true, settings });
    if (token) await services.setToken(TOKEN);
    ({ context, page } = await openScreen(browser, services.api, { clock }));
    await eventually(() => page.locator('#kiosk-name').textContent(), 'Estação de Impressão', 'state read');
  }

  const onScreen = () => page.evaluate(() => [...document.querySelectorAll('#main > .screen')].find((s) => !s.hidden)?.id);
  const statusTitle = () => page.locator('#status-title').textContent();
  const tileInfos = () => page.locator('.tile-info').allTextContents();

  async function startWithFiles() {
    await page.getByRole('button', { name: 'Toque para imprimir' }).click();
    for (const [name, type] of [['three_pages.pdf', 'application/pdf'], ['landscape.jpg', 'image/jpeg']]) {
      const answer = await addFixture(services.api, services.key, name, type);
      assert.equal(answer.ok, true, JSON.stringify(answer));
    }
    await eventually(tileInfos, ['3 página(s)', '1 página(s)'], 'tiles', 90000);
  }

  async function toReview() {
    await page.getByRole('button', { name: 'Continuar' }).click();
    await page.getByRole('heading', { name: 'Confira sua impressão' }).waitFor();
  }

  // From the review: "Pagar R$ 2,00", the voucher screen, the ten characters of VOUCHER.
  async function typeVoucher() {
    await page.getByRole('button', { name: 'Pagar R$ 2,00' }).click();
    await page.getByRole('button', { name: /^Voucher/ }).click();
    for (const k of VOUCHER.replace('-', '')) {
      await page.locator('#voucher-keys button', { hasText: new RegExp(`^${k}$`) }).click();
    }
  }

  const redemptions = async () =>
    (await services.dashboardRequests('/api/kiosk/voucher')).filter((r) => r.body.action === 'redeem');

  test('a reload mid-visit ends the visit: the next customer sees no file and the service holds none', async () => {
    await openKiosk();
    await startWithFiles();
    await page.reload();
    await eventually(onScreen, 's-welcome', 'welcome after the reload');
    await eventually(() => services.items(), [], 'the service dropped the visit');
    await page.getByRole('button', { name: 'Toque para imprimir' }).click();
    await page.locator('#local-qr svg').waitFor();
    assert.equal(await page.locator('.tile').count(), 0);
    assert.equal(await page.locator('#tiles').textContent(), 'Nenhum arquivo ainda. Os arquivos enviados aparecem aqui.');
    assert.deepEqual(await services.items(), []);
  });

  test('a double tap while the dashboard is slow redeems the voucher once', async () => {
    await openKiosk({ settings: { pricePerPageCents: 50 } });
    await services.setVoucher(VOUCHER, 1000);
    await startWithFiles();
    await toReview();
    await services.answerVoucherLate(3000);
    await typeVoucher();
    const use = page.getByRole('button', { name: 'Usar voucher' });
    await use.click();
    await eventually(() => page.locator('#voucher-checking').textContent(), 'Verificando o código…', 'checking shown');
    assert.equal(await use.isDisabled(), true, '"Usar voucher" locked');
    assert.equal(await page.getByRole('button', { name: 'Voltar' }).isDisabled(), true, '"Voltar" locked');
    // A key tap and a second tap on "Usar voucher" change nothing while the first one runs.
    await page.locator('#voucher-keys button', { hasText: /^A$/ }).click({ force: true });
    await use.click({ force: true });
    await page.evaluate(() => document.getElementById('btn-voucher-use').click());
    assert.equal(await use.isDisabled(), true, 'a key tap does not unlock it');
    await eventually(statusTitle, 'Pronto!', 'printed', 90000);
    assert.equal((await redemptions()).length, 1, 'one redemption');
    assert.equal(await services.voucherBalance(VOUCHER), 800);
  });

  test('a customer who leaves mid-redemption gets the credit back', async () => {
    await openKiosk({ settings: { pricePerPageCents: 50 }, clock: true });
    await services.setVoucher(VOUCHER, 1000);
    await startWithFiles();
    await toReview();
    await services.answerVoucherLate(4000);
    await typeVoucher();
    await page.getByRole('button', { name: 'Usar voucher' }).click();
    await eventually(() => services.voucherBalance(VOUCHER), 800, 'the dashboard took the amount');
    // The customer walks away: the idle time-out passes (timers keep their own pace).
    await page.clock.setSystemTime(Date.now() + 200000);
    await eventually(onScreen, 's-welcome', 'idle return while the answer is on its way', 10000);
    await eventually(() => services.voucherBalance(VOUCHER), 1000, 'the late approval is given back', 90000);
    assert.equal((await printsOf(page)).length, 0, 'nothing printed');
    const jobs = (await services.syncBodies()).flatMap((b) => b.jobs || []).concat(await services.jobs());
    assert.ok(jobs.some((j) => j.success === false), 'a failed print recorded');
  });

  test('a price raised behind a free review leads to the payment screen', async () => {
    await openKiosk({ settings: { pricePerPageCents: 0, payerEmail: 'loja@example.com' }, token: true });
    await startWithFiles();
    await toReview();
    assert.equal(await page.locator('#rv-total').textContent(), 'Grátis');
    await services.settings({ pricePerPageCents: 50 }); // as a dashboard sync would
    await page.getByRole('button', { name: 'Imprimir', exact: true }).click();
    await page.getByRole('heading', { name: 'Pague com Pix' }).waitFor({ timeout: 30000 });
    assert.equal(await page.locator('#pay-amount').textContent(), 'R$\u00a02,00');
    assert.equal((await services.mpPayments()).length, 1);
    assert.equal((await printsOf(page)).length, 0, 'nothing printed unpaid');
  });

  test('a file arriving while the customer continues is neither charged nor printed', async () => {
    await openKiosk({ settings: { pricePerPageCents: 50 } });
    await services.setVoucher(VOUCHER, 1000);
    await startWithFiles();
    const known = new Set((await services.items()).map((i) => i.id));
    // Files other than the two hold until released; so does the state read of "Continuar".
    const held = [];
    let releaseFiles;
    const filesReleased = new Promise((resolve) => { releaseFiles = resolve; });
    await page.route('**/files/**', async (route) => {
      const id = decodeURIComponent(new URL(route.request().url()).pathname.split('/').pop());
      if (!known.has(id)) { held.push(id); await filesReleased; }
      await route.continue();
    });
    let releaseState;
    const stateReleased = new Promise((resolve) => { releaseState = resolve; });
    await page.route('**/api/state', async (route) => { await stateReleased; await route.continue(); });

    await page.getByRole('button', { name: 'Continuar' }).click();
    assert.equal((await addFixture(services.api, services.key, 'landscape.jpg', 'image/jpeg')).ok, true);
    await eventually(() => held.length > 0, true, 'the new file is being read', 10000);
    releaseState();
    await page.getByRole('heading', { name: 'Confira sua impressão' }).waitFor();
    await page.unroute('**/api/state');
    releaseFiles();
    assert.equal(await page.locator('#rv-files').textContent(), '2');
    assert.equal(await page.locator('#rv-pages').textContent(), '4');
    await page.getByRole('button', { name: 'Mais uma cópia' }).click();
    await page.getByRole('button', { name: 'Menos uma cópia' }).click();
    assert.equal(await page.locator('#rv-pages').textContent(), '4', 'the late file stays out after a redraw');

    await typeVoucher();
    await page.getByRole('button', { name: 'Usar voucher' }).click();
    await eventually(statusTitle, 'Pronto!', 'printed', 90000);
    assert.equal((await redemptions())[0].body.amountCents, 200, 'charged for the four pages shown');
    assert.equal((await printsOf(page))[0].length, 4, 'four sheets printed');
  });

  test('a service restart under an open page leads to a working welcome screen', async () => {
    await openKiosk();
    await page.getByRole('button', { name: 'Toque para imprimir' }).click();
    await page.locator('#local-qr svg').waitFor();
    const port = Number(new URL(services.api).port);
    const oldKey = services.key;
    // The reloaded page's script is held back: until it has run, a touch must not be lost.
    let releaseScript;
    const scriptHeld = new Promise((resolve) => { releaseScript = resolve; });
    await page.route('**/app.js', async (route) => { await scriptHeld; await route.continue(); });
    await services.stop();
    services = null;
    for (let attempt = 0; !services; attempt++) {
      try {
        services = await startServices({ kiosk: true, port });
      } catch (err) {
        if (attempt >= 20) throw err;
        await new Promise((resolve) => setTimeout(resolve, 500)); // the old port is still closing
      }
    }
    assert.notEqual(services.key, oldKey);
    await eventually(() => page.locator('meta[name="tamsel-key"]').getAttribute('content'), services.key, 'new key', 90000);
    assert.equal(await onScreen(), 's-welcome');
    for (const name of ['Toque para imprimir', '⚙ Configurações']) {
      assert.equal(await page.getByRole('button', { name }).isDisabled(), true, `${name} waits for the page's script`);
    }
    releaseScript();
    await page.getByRole('button', { name: 'Toque para imprimir' }).click();
    await page.locator('#local-qr svg').waitFor({ timeout: 30000 });
    assert.equal(await onScreen(), 's-select');
  });
});
