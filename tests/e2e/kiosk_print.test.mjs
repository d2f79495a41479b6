// Whole visits on real parts: the kiosk program on its real port starts Debian's Chromium
// itself on a virtual display, a phone sends files, the customer pays with the fake Mercado
// Pago, and the kiosk window prints silently to a cups-pdf queue of a private CUPS server,
// whose output is read back page by page.
import assert from 'node:assert/strict';
import { mkdtemp, readdir, rm } from 'node:fs/promises';
import { readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { unlockPanel } from '../browser/lib/admin_screen.mjs';
import { PHONE, launchChromium } from '../browser/lib/chromium.mjs';
import { FIXTURES } from '../browser/lib/kiosk_screen.mjs';
import { startPrivateCups } from '../browser/lib/private_cups.mjs';
import { readQR } from '../browser/lib/qr_reader.mjs';
import { startServices } from '../browser/lib/services.mjs';
import { startDisplay } from './lib/display.mjs';
import { attachKioskWindow, freePort, startKioskProgram, waitFor, withSanitizerOptions, wrapperOnlyPath } from './lib/kiosk_program.mjs';
import { near, pageColours, pageSizes } from './lib/printed_pdf.mjs';

const QUEUE = 'Loja_A4';
const OTHER_QUEUE = 'Balcao_A4';
const FAILING_QUEUE = 'Quebrada_A4';
const NOT_READY = 'A impressora não está pronta. Chame o atendente.';
const VOUCHER = 'ABCDE-FGH23';
const PIN = '482915';
const TOKEN = 'APP_USR-1234567890123456-121512-0123456789abcdef0123456789abcdef-123456789';
const A4 = { width: 595, height: 842 };
const RED = [230, 26, 26];
const GREEN = [26, 179, 51];
const BLUE = [26, 51, 230];
const WHITE = [255, 255, 255];
const PHOTO_GREY = [224, 224, 224];
const YELLOW = [230, 200, 26];
const PURPLE = [140, 26, 230];
const PHOTO_RED = [255, 0, 0];

const display = await startDisplay();
if (display.unavailable) console.log(`SKIP: ${display.unavailable}`);

describe('the kiosk on real parts', { skip: display.unavailable ?? false }, () => {
  let cups;
  let services;
  let kiosk;
  let binDir;
  let cdpPort;
  let chromium;
  let window; // { browser, page }: the kiosk's own window over the debugging port
  let phoneBrowser;
  let printed = 0; // jobs CUPS has completed so far

  before(async () => {
    ({ chromium } = await import('playwright-core'));
    cups = await startPrivateCups({ printing: true });
    await cups.addQueue(OTHER_QUEUE);
    await cups.addQueue(QUEUE);
    services = await startServices();
    cdpPort = await freePort();

    binDir = await mkdtemp(join(tmpdir(), 'tamsel-e2e-bin-'));
    const path = wrapperOnlyPath(binDir);
    const env = withSanitizerOptions({
      PATH: path,
      DISPLAY: display.display,
      LANG: 'C.UTF-8',
      ...cups.env, // CUPS_SERVER, and HOME (so the data folder and lpoptions) in its folder
      TAMSEL_MP_API: services.mp,
      TAMSEL_SERVER: services.dashboard,
      TAMSEL_RELAY_URL: services.relay,
      TAMSEL_LAN_IP: '127.0.0.1',
      TAMSEL_E2E_CDP_PORT: String(cdpPort),
    });
    kiosk = await startKioskProgram(process.env.TAMSEL_EXE, env);
    window = await attachKioskWindow(chromium, cdpPort);
    phoneBrowser = await launchChromium();

    // Staff: a PIN, then the admin window.
    assert.equal((await kiosk.call('/api/admin/pin', { pin: PIN, confirm: PIN })).json.ok, true);
    assert.equal((await kiosk.call('/api/admin/unlock', { pin: PIN })).json.ok, true);
  });

  after(async () => {
    await window?.browser.close().catch(() => {});
    await phoneBrowser?.close();
    if (kiosk) await kiosk.kill();
    await services?.stop();
    await cups?.stop();
    if (binDir) await rm(binDir, { recursive: true, force: true });
    await display.stop?.();
  });

  const kioskPage = () => window.page;
  const heading = (name) => kioskPage().getByRole('heading', { name, exact: true });

  // Replaces the settings through the staff route, which needs every field.
  async function changeSettings(changes) {
    const { settings } = (await kiosk.call('/api/admin/info')).json;
    const answer = (await kiosk.call('/api/admin/settings', { ...settings, ...changes })).json;
    assert.equal(answer.ok, true, JSON.stringify(answer));
  }

  // One visit up to the review: the phone opens the local link of the kiosk's QR code and
  // sends the three-page PDF and the landscape photo; the customer asks for 2 copies.
  // `beforeReview` runs while the files are on the select screen.
  async function phoneSendsFiles(beforeReview = async () => {}) {
    const page = kioskPage();
    await page.reload(); // the new price shows at once
    await page.getByRole('button', { name: 'Toque para imprimir' }).click();
    const qr = page.locator('#local-qr svg');
    await qr.waitFor();
    const link = readQR(await qr.evaluate((el) => el.outerHTML));
    assert.match(link, /^http:\/\/127\.0\.0\.1:\d+\/u\//);

    const phone = await phoneBrowser.newContext(PHONE);
    try {
      const phonePage = await phone.newPage();
      await phonePage.goto(link);
      await phonePage.locator('input[type=file]').setInputFiles(
        [join(FIXTURES, 'three_pages.pdf'), join(FIXTURES, 'landscape.jpg')]);
      await page.getByText('3 página(s)', { exact: true }).waitFor({ timeout: 30000 });
      await page.getByText('1 página(s)', { exact: true }).waitFor({ timeout: 30000 });
    } finally {
      await phone.close();
    }
    await beforeReview();
    await page.getByRole('button', { name: 'Continuar' }).click();
    await heading('Confira sua impressão').waitFor();
    await page.getByRole('button', { name: 'Mais uma cópia' }).click();
    await page.getByText('8 página(s) no total', { exact: true }).waitFor();
  }

  // Waits for the next job to leave CUPS on the kiosk's queue; returns its cups-pdf output.
  async function nextPrintedFile() {
    printed += 1;
    const jobs = await cups.waitForJobs(printed);
    assert.match(jobs.at(-1), new RegExp(`^${QUEUE}-\\d+ `), `printed on the kiosk's queue: ${jobs.at(-1)}`);
    // cups-pdf may still be moving its output into place when the scheduler lists the job done.
    const files = await waitFor(() => {
      const now = cups.printedFiles();
      return now.length >= printed ? now : undefined;
    }, `cups-pdf file ${printed}`, 120000);
    assert.equal(files.length, printed, `cups-pdf files: ${files}`);
    return files.at(-1);
  }

  // Waits for the next job to leave CUPS and checks the cups-pdf output: (3 + 1) × 2 A4
  // pages in order, the landscape page and the photo turned. `since`: when printing began.
  async function checkPrintedVisit(since) {
    const file = await nextPrintedFile();
    const sizes = await pageSizes(file);
    const seconds = ((Date.now() - since) / 1000).toFixed(1);
    console.log(`${file}: ${sizes.length} pages (${sizes.map((s) => `${s.width}x${s.height}`).join(' ')}), out of CUPS ${seconds} s after the print began`);
    assert.deepEqual(sizes, Array(8).fill(A4), 'eight A4 portrait pages');
    for (let copy = 0; copy < 2; copy++) {
      const at = async (n) => pageColours(file, copy * 4 + n);
      const red = await at(1);
      assert.ok(near(red(0.5, 0.5), RED), `copy ${copy + 1} page 1 is the red page: ${red(0.5, 0.5)}`);
      const green = await at(2);
      assert.ok(near(green(0.5, 0.5), GREEN), `copy ${copy + 1} page 2 is the green page: ${green(0.5, 0.5)}`);
      assert.ok(near(green(0.94, 0.5), WHITE) && near(green(0.06, 0.5), GREEN),
        `copy ${copy + 1} page 2 turned, its top band on the right: ${green(0.94, 0.5)} ${green(0.06, 0.5)}`);
      const blue = await at(3);
      assert.ok(near(blue(0.5, 0.5), BLUE), `copy ${copy + 1} page 3 is the blue page: ${blue(0.5, 0.5)}`);
      const photo = await at(4);
      assert.ok(near(photo(0.82, 0.5), PHOTO_RED) && near(photo(0.25, 0.5), PHOTO_GREY),
        `copy ${copy + 1} page 4 is the photo turned clockwise: ${photo(0.82, 0.5)} ${photo(0.25, 0.5)}`);
    }
    return file;
  }

  // Ends the visit from the final status screen: "Concluir" leads back to the welcome screen.
  async function finishVisit() {
    await kioskPage().getByRole('button', { name: 'Concluir' }).click();
    await heading('Imprima aqui do seu celular').waitFor();
  }

  // The kiosk program's data folder: under the HOME it was given.
  const kioskDataDir = () => join(cups.home, '.local/share/Tamsel');

  // Returns the jobs the fake dashboard has received so far.
  async function syncedJobs() {
    return (await services.syncBodies()).flatMap((body) => body.jobs ?? []);
  }

  test('staff make the cups-pdf queue the default printer, which the platform layer reads back', async () => {
    assert.equal(await cups.pageSize(QUEUE), 'A4', 'the page size comes from the printer');
    const info = (await kiosk.call('/api/admin/printer', { name: QUEUE })).json;
    assert.equal(info.error, undefined, JSON.stringify(info));
    assert.deepEqual(info.printers.map((p) => [p.Name, p.Default, p.WorkOffline]).sort(),
      [[OTHER_QUEUE, false, false], [QUEUE, true, false]]);
    assert.equal(await cups.userDefault(), QUEUE);
  });

  test('the launcher started the kiosk window on the service page with silent printing', async () => {
    const [pid] = kiosk.browsers();
    assert.ok(pid, 'a kiosk browser runs in the program\'s session');
    const command = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    for (const arg of ['--kiosk', 'http://127.0.0.1:47800/', '--kiosk-printing', `--remote-debugging-port=${cdpPort}`]) {
      assert.ok(command.includes(arg), `browser argument ${arg}: ${command.join(' ')}`);
    }
    await heading('Imprima aqui do seu celular').waitFor();
  });

  test('a free visit prints 8 A4 pages in order and the dashboard receives the job', { timeout: 360000 }, async () => {
    await changeSettings({ pricePerPageCents: 0 });
    await phoneSendsFiles();
    await kioskPage().getByText('Grátis', { exact: true }).waitFor();
    const since = Date.now();
    await kioskPage().getByRole('button', { name: 'Imprimir', exact: true }).click();
    await heading('Pronto!').waitFor({ timeout: 120000 });
    console.log(`"Pronto!" ${((Date.now() - since) / 1000).toFixed(1)} s after the print began`);
    await finishVisit();
    await checkPrintedVisit(since);

    const job = await waitFor(async () => (await syncedJobs()).at(0), 'the job at the dashboard', 15000);
    assert.deepEqual([job.items, job.pages, job.copies, job.totalPages, job.amountCents, job.success],
      [2, 4, 2, 8, 0, true]);
    assert.equal(job.paidWithPix, false);
  });

  test('a PIX visit prints once Mercado Pago approves; the job waits in the queue until a sync delivers it', { timeout: 360000 }, async () => {
    const syncsBefore = (await services.dashboardRequests('/api/kiosk/sync')).length;
    await changeSettings({ pricePerPageCents: 50, payerEmail: 'loja@example.com' });
    await services.waitSynced(syncsBefore + 1); // the sync that saving settings starts
    assert.equal((await kiosk.call('/api/admin/token', { token: TOKEN })).json.ok, true);
    await services.failSync(500); // the sync after the print gets an error page: the job stays
    await phoneSendsFiles();
    await kioskPage().getByRole('button', { name: 'Pagar R$ 4,00' }).click();
    await heading('Como você quer pagar?').waitFor();
    await kioskPage().getByRole('button', { name: /^Pix/ }).click();
    await heading('Pague com Pix').waitFor();

    const [charge] = await services.mpPayments();
    assert.equal(charge.request.transaction_amount, 4);
    const since = Date.now();
    await services.approvePayment(charge.id);
    await heading('Pronto!').waitFor({ timeout: 120000 });
    console.log(`"Pronto!" ${((Date.now() - since) / 1000).toFixed(1)} s after the print began`);
    await finishVisit();
    await checkPrintedVisit(since);

    await services.waitSynced(syncsBefore + 2);
    const [queued] = await waitFor(() => {
      const { queue } = JSON.parse(readFileSync(join(kioskDataDir(), 'state.json'), 'utf8'));
      return queue?.length ? queue : undefined;
    }, 'the job in the kiosk\'s queue', 15000);
    assert.deepEqual(
      [queued.items, queued.pages, queued.copies, queued.totalPages, queued.amountCents, queued.paidWithPix,
        queued.pixPaymentId, queued.paymentMethod, queued.paymentId, queued.success],
      [2, 4, 2, 8, 400, true, String(charge.id), 'pix', String(charge.id), true]);
    assert.equal((await kiosk.call('/api/admin/info')).json.pending, 1);

    const info = (await kiosk.call('/api/admin/sync', {})).json;
    assert.deepEqual([info.pending, info.syncError], [0, '']);
    const lastSync = (await services.syncBodies()).at(-1);
    assert.deepEqual(lastSync.jobs, [queued], 'the staff sync delivered the queued job as it was');
  });

  test('a stopped queue shows " (desligada)" on the staff panel', async () => {
    await cups.disable(QUEUE);
    try {
      const info = (await kiosk.call('/api/admin/info')).json;
      assert.deepEqual(info.printers.find((p) => p.Name === QUEUE), { Name: QUEUE, Default: true, WorkOffline: true });
      const page = kioskPage();
      await page.reload();
      await unlockPanel(page, PIN);
      const choice = page.getByRole('combobox', { name: 'Imprimir em' });
      await choice.waitFor();
      assert.deepEqual((await choice.locator('option').allTextContents()).sort(),
        [OTHER_QUEUE, `${QUEUE} (desligada)`]);
      await page.getByRole('button', { name: 'Voltar ao quiosque' }).click();
    } finally {
      await cups.enable(QUEUE);
    }
  });

  // Opens the admin window again (the panel's "Voltar ao quiosque" closes it).
  async function unlockStaff() {
    assert.equal((await kiosk.call('/api/admin/unlock', { pin: PIN })).json.ok, true);
  }

  // Waits until the service, past its few seconds of cached answer, sees the printer `ready`.
  async function printerReadyIs(ready) {
    await waitFor(async () => ((await kiosk.call('/api/state')).json.printerReady === ready ? true : undefined),
      `"printerReady" ${ready}`, 30000);
  }

  // Opens every way to pay for one page with the local API; returns the answers.
  async function tryToPay() {
    const added = await fetch(`http://127.0.0.1:47800/api/local/add?name=${encodeURIComponent('foto.jpg')}`, {
      method: 'POST',
      headers: { 'X-Kiosk-Key': kiosk.key, 'Content-Type': 'image/jpeg' },
      body: readFileSync(join(FIXTURES, 'landscape.jpg')),
    });
    assert.equal((await added.json()).ok, true);
    const answers = [];
    for (const method of ['pix', 'card', 'voucher']) {
      answers.push((await kiosk.call('/api/checkout', { pages: 1, copies: 1, method })).json);
    }
    answers.push((await kiosk.call('/api/voucher/redeem', { code: VOUCHER, pages: 1, copies: 1 })).json);
    await kiosk.call('/api/reset', {});
    return answers;
  }

  const blockedEverywhere = [
    { action: 'blocked', message: NOT_READY }, { action: 'blocked', message: NOT_READY },
    { action: 'blocked', message: NOT_READY }, { error: NOT_READY },
  ];

  test('without a default printer the welcome screen turns customers away and nothing can be paid', { timeout: 90000 }, async () => {
    await unlockStaff();
    await services.setVoucher(VOUCHER, 1000);
    const charges = (await services.mpPayments()).length;
    const voucherCalls = (await services.dashboardRequests('/api/kiosk/voucher')).length;
    for (const file of [join(cups.home, '.cups', 'lpoptions'), join(cups.home, 'lpoptions')]) {
      await rm(file, { force: true }); // staff's choice gone
    }
    try {
      assert.equal(await cups.userDefault(), '', 'no default printer at all');
      await printerReadyIs(false);
      const page = kioskPage();
      await page.reload();
      await page.getByText('Impressora indisponível no momento.', { exact: true }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Toque para imprimir' }).isDisabled(), true);
      assert.deepEqual(await tryToPay(), blockedEverywhere);
      assert.equal((await services.mpPayments()).length, charges, 'no PIX charge');
      assert.equal((await services.dashboardRequests('/api/kiosk/voucher')).length, voucherCalls, 'no voucher call');
      assert.equal(await services.voucherBalance(VOUCHER), 1000);
    } finally {
      const info = (await kiosk.call('/api/admin/printer', { name: QUEUE })).json;
      assert.equal(info.error, undefined, JSON.stringify(info));
    }
    await printerReadyIs(true);
    await kioskPage().reload();
    assert.equal(await kioskPage().getByRole('button', { name: 'Toque para imprimir' }).isDisabled(), false);
  });

  for (const [what, stop, start] of [['stopped (cupsdisable)', 'disable', 'enable'], ['refusing (cupsreject)', 'reject', 'accept']]) {
    test(`a ${what} queue: the review offers nothing to pay and checkout is blocked`, { timeout: 240000 }, async () => {
      await unlockStaff();
      const charges = (await services.mpPayments()).length;
      try {
        await phoneSendsFiles(async () => {
          await cups[stop](QUEUE);
          await printerReadyIs(false);
        });
        const page = kioskPage();
        await page.getByText(NOT_READY, { exact: true }).waitFor();
        assert.equal(await page.getByRole('button', { name: 'Pagar R$ 4,00' }).isDisabled(), true);
        assert.deepEqual(await tryToPay(), blockedEverywhere);
        assert.equal((await services.mpPayments()).length, charges, 'no PIX charge');
        const info = (await kiosk.call('/api/admin/info')).json;
        assert.equal(info.printerState, 'pausada');
      } finally {
        await cups[start](QUEUE);
      }
      await printerReadyIs(true);
    });
  }

  // What the scheduler does when the device fails after it took the job, as the queue's error
  // policy says: the job aborted; held for a later try; or kept waiting on a stopped queue.
  // Each is a print that did not happen, told by the spooler after the print call returned.
  const deviceFailures = [
    { policy: 'abort-job', reason: 'A impressora não concluiu a impressão.', printerState: 'pronta', jobEnded: true },
    { policy: 'retry-job', reason: 'A impressora não concluiu a impressão.', printerState: 'pronta', jobEnded: false },
    { policy: 'stop-printer', reason: 'A impressora está pausada.', printerState: 'pausada', jobEnded: false },
  ];
  const seenFailures = new Set(); // ids of the failed jobs already checked
  for (const { policy, reason, printerState, jobEnded } of deviceFailures) {
    test(`a device that fails after the queue took the job (${policy}): the failure on screen, the voucher back once, the job recorded failed`, { timeout: 300000 }, async () => {
      await unlockStaff();
      await changeSettings({ pricePerPageCents: 50 });
      await cups.addFailingQueue(FAILING_QUEUE, policy);
      await services.setVoucher(VOUCHER, 1000);
      const voucherCalls = (await services.dashboardRequests('/api/kiosk/voucher')).length;
      const page = kioskPage();
      try {
        const chosen = (await kiosk.call('/api/admin/printer', { name: FAILING_QUEUE })).json;
        assert.equal(chosen.error, undefined, JSON.stringify(chosen));
        assert.equal(chosen.printerState, 'pronta', 'the queue takes jobs');
        await printerReadyIs(true);
        await phoneSendsFiles();
        await page.getByRole('button', { name: 'Pagar R$ 4,00' }).click();
        await page.getByRole('button', { name: /^Voucher/ }).click();
        for (const k of VOUCHER.replace('-', '')) {
          await page.locator('#voucher-keys button', { hasText: new RegExp(`^${k}$`) }).click();
        }
        const since = Date.now();
        await page.getByRole('button', { name: 'Usar voucher' }).click();
        // The spooler check follows the job for up to 30 s once the print call returns.
        await heading('Não foi possível imprimir').waitFor({ timeout: 150000 }).catch(async (err) => {
          const shown = await page.locator('#status-text').textContent().catch(() => '');
          throw new Error(`${err.message}\nscreen: ${shown}\n${await cups.jobReport()}`);
        });
        console.log(`failure shown ${((Date.now() - since) / 1000).toFixed(1)} s after the voucher was used`);
        assert.equal(await page.locator('#status-text').textContent(),
          `${reason} O valor voltou para o voucher. Chame o atendente.`);

        // Aborted, the job has ended; held or waiting on the stopped queue, it has not.
        const ended = (await cups.jobNames('completed')).filter((name) => name.startsWith(`${FAILING_QUEUE}-`));
        const open = (await cups.jobNames('not-completed')).filter((name) => name.startsWith(`${FAILING_QUEUE}-`));
        assert.equal((jobEnded ? ended : open).length, 1, `the print's job on the failing queue:\n${await cups.jobReport()}`);
        assert.equal((jobEnded ? open : ended).length, 0, `the print's job on the failing queue:\n${await cups.jobReport()}`);
        await waitFor(async () => ((await services.voucherBalance(VOUCHER)) === 1000 ? true : undefined),
          'the voucher credit to come back', 30000);
        const failed = await waitFor(async () => {
          const { queue } = JSON.parse(readFileSync(join(kioskDataDir(), 'state.json'), 'utf8'));
          return [...(await syncedJobs()), ...(queue ?? [])].find((j) => j.success === false && j.pages === 4 && !seenFailures.has(j.id));
        }, 'the failed job', 30000);
        seenFailures.add(failed.id);
        assert.deepEqual([failed.items, failed.pages, failed.copies, failed.totalPages, failed.amountCents, failed.success],
          [2, 4, 2, 8, 0, false]);
        const calls = (await services.dashboardRequests('/api/kiosk/voucher')).slice(voucherCalls);
        assert.deepEqual(calls.map((c) => c.body.action), ['redeem', 'refund'], 'one redemption, one refund');
        const info = (await kiosk.call('/api/admin/info')).json;
        assert.equal(info.printFailure.startsWith(`${reason} (`), true, info.printFailure);
        assert.match(info.printFailure, / \(\d\d\/\d\d \d\d:\d\d\)$/);
        assert.equal(info.printerState, printerState);
        await finishVisit();
      } finally {
        await kiosk.call('/api/admin/printer', { name: QUEUE });
        await cups.removeQueue(FAILING_QUEUE);
      }
      await printerReadyIs(true);
    });
  }

  test('a Word document and a presentation picked on this computer are converted, paid by voucher and printed as their pages in order', { timeout: 480000 }, async () => {
    await unlockStaff();
    await changeSettings({ pricePerPageCents: 50 });
    await services.setVoucher(VOUCHER, 1000);
    await printerReadyIs(true);
    const page = kioskPage();
    await page.reload();
    await page.getByRole('button', { name: 'Toque para imprimir' }).click();
    await page.getByText('Aceitamos fotos, PDF e documentos do Word, Excel e PowerPoint.', { exact: true }).waitFor();
    const [chooser] = await Promise.all([
      page.waitForEvent('filechooser'),
      page.getByText('Documentos deste computador', { exact: true }).click(),
    ]);
    // Two pages, red then green; three slides, blue, yellow and purple.
    await chooser.setFiles([join(FIXTURES, 'cores.docx'), join(FIXTURES, 'cores.pptx')]);
    const tile = (name) => page.locator('.tile', { has: page.getByText(name, { exact: true }) });
    await tile('cores.docx').getByText('2 página(s)', { exact: true }).waitFor({ timeout: 240000 });
    await tile('cores.pptx').getByText('3 página(s)', { exact: true }).waitFor({ timeout: 240000 });
    assert.deepEqual(await page.locator('.tile-name').allTextContents(), ['cores.docx', 'cores.pptx']);
    assert.equal(await page.locator('#add-error').isVisible(), false);

    await page.getByRole('button', { name: 'Continuar' }).click();
    await heading('Confira sua impressão').waitFor();
    await page.getByText('5 página(s) no total', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Pagar R$ 2,50' }).click();
    await page.getByRole('button', { name: /^Voucher/ }).click();
    for (const k of VOUCHER.replace('-', '')) {
      await page.locator('#voucher-keys button', { hasText: new RegExp(`^${k}$`) }).click();
    }
    await page.getByRole('button', { name: 'Usar voucher' }).click();
    await heading('Pronto!').waitFor({ timeout: 150000 });
    assert.equal(await services.voucherBalance(VOUCHER), 750);
    await finishVisit();

    const file = await nextPrintedFile();
    assert.deepEqual(await pageSizes(file), Array(5).fill(A4), 'five A4 portrait pages');
    const expected = [['red', RED], ['green', GREEN], ['blue', BLUE], ['yellow', YELLOW], ['purple', PURPLE]];
    for (const [i, [name, colour]] of expected.entries()) {
      const at = await pageColours(file, i + 1);
      // The document's pages are coloured down to two thirds, right of their text; the slides
      // are coloured all over.
      const spot = i < 2 ? at(0.8, 0.35) : at(0.5, 0.5);
      assert.ok(near(spot, colour), `sheet ${i + 1} is the ${name} page: ${spot}`);
    }
  });

  test('closing the kiosk window makes the launcher start a new one', async () => {
    const [before] = kiosk.browsers();
    await kioskPage().close();
    const after = await waitFor(() => {
      const pids = kiosk.browsers().filter((pid) => pid !== before);
      return pids.length ? pids : undefined;
    }, 'a new kiosk browser', 20000);
    assert.equal(after.length, 1, `kiosk browsers: ${JSON.stringify(kiosk.processes())}`);
    await window.browser.close().catch(() => {});
    window = await attachKioskWindow(chromium, cdpPort);
    await heading('Imprima aqui do seu celular').waitFor();
  });

  test('"Fechar o app" on the staff screen ends the browser and the service, deletes the files and exits 0', { timeout: 90000 }, async () => {
    const added = await fetch(`http://127.0.0.1:47800/api/local/add?name=${encodeURIComponent('ultimo.jpg')}`, {
      method: 'POST',
      headers: { 'X-Kiosk-Key': kiosk.key, 'Content-Type': 'image/jpeg' },
      body: readFileSync(join(FIXTURES, 'landscape.jpg')),
    });
    assert.equal((await added.json()).ok, true);
    const jobsDir = join(kioskDataDir(), 'arquivos');
    assert.equal((await readdir(jobsDir)).length, 1, 'the received file is stored');

    const page = kioskPage();
    await unlockPanel(page, PIN);
    // The program ends its browser 300 ms after answering the quit. On a busy machine that is
    // too short to read the page back, so the test relays the button's call and holds the
    // program still from its answer until the page has shown what it shows.
    let quitAnswer = null;
    await page.route('**/api/admin/quit', async (route) => {
      const response = await route.fetch();
      process.kill(kiosk.pid, 'SIGSTOP');
      quitAnswer = { status: response.status(), body: await response.json() };
      await route.fulfill({ response });
    });
    try {
      await page.getByRole('button', { name: 'Fechar o app' }).click();
      await page.locator('body.closed').waitFor({ state: 'attached' });
      const shown = await page.evaluate(() => ({ text: document.body.innerText.trim(), elements: document.body.children.length }));
      assert.deepEqual(quitAnswer, { status: 200, body: { ok: true } });
      assert.deepEqual(shown, { text: 'Dorvela fechado.', elements: 1 });
    } finally {
      try { process.kill(kiosk.pid, 'SIGCONT'); } catch { /* already gone */ }
    }
    assert.deepEqual(await kiosk.exited, { code: 0, signal: null });
    await waitFor(() => (kiosk.processes().length === 0 ? true : undefined),
      'every process of the kiosk to end', 15000)
      .catch(() => assert.fail(`still running: ${JSON.stringify(kiosk.processes())}`));
    assert.deepEqual(await readdir(jobsDir), [], 'the received files are deleted');
  });
});
