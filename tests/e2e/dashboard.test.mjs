// The shop owners' dashboard in Debian's Chromium, against the real vendor service and a real
// kiosk program: an owner signs up, signs in, pairs the kiosk with the codes its staff screen
// shows, sees its jobs, chart and money, changes a setting that the kiosk applies, sells a
// voucher that the kiosk redeems and prints four cards to a sheet, sees a failed attempt under
// its payment, refunds a paid job that did not print and exports the jobs; every page at a
// desktop and a phone shape (with a 40-character one-word name), with screenshots and the
// accessibility check down to moderate findings.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium } from '../browser/lib/chromium.mjs';
import { violationsFrom } from '../browser/lib/a11y.mjs';
import { kioskCodes, pairingCodeOf } from './lib/kiosk_codes.mjs';
import { KIOSK_URL, startKioskProgram, waitFor } from './lib/kiosk_program.mjs';
import { pageSizes } from './lib/printed_pdf.mjs';
import { startServerProgram } from './lib/server_program.mjs';

const SHOTS = process.env.TAMSEL_SCREENSHOTS || join(process.cwd(), 'build', 'screenshots');
const DESKTOP = { width: 1366, height: 768 };
const PHONE = { width: 390, height: 844 };
const EMAIL = 'dona@papelaria.com.br';
const PASSWORD = 'uma senha boa 42';
const LONG_NAME = 'PapelariaCopiadoraExpressoShoppingCentro';

let dir;
let server;
let kiosk;
let browser;
let page;
let shopPath;
let voucherCode;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'tamsel-dashboard-'));
  mkdirSync(SHOTS, { recursive: true });
  // Plain http on loopback: the cookies go without their Secure flag here only.
  server = await startServerProgram(process.env.TAMSEL_SERVER_EXE, join(dir, 'service'), ['--insecure-cookies']);
  kiosk = await startKioskProgram(process.env.TAMSEL_EXE, {
    ...process.env,
    LOCALAPPDATA: join(dir, 'kiosk'),
    TAMSEL_NO_BROWSER: '1',
    TAMSEL_SERVER: server.base,
    TAMSEL_RELAY_URL: server.base + '/',
  });
  browser = await launchChromium();
  const context = await browser.newContext({ viewport: DESKTOP, locale: 'pt-BR', acceptDownloads: true });
  page = await context.newPage();
});

after(async () => {
  await browser?.close();
  await kiosk?.kill();
  assert.equal(await server?.stop(), 0);
  rmSync(dir, { recursive: true, force: true });
});

// A print report as the kiosk screen sends it; the kiosk syncs right after.
async function reportPrint(fields) {
  const done = await kiosk.call('/api/print/done', { items: 1, copies: 1, ...fields });
  assert.equal(done.json.ok, true, JSON.stringify(done.json));
}

async function openJobs() {
  await page.goto(server.base + shopPath + '/trabalhos');
}

test('sign-up, sign-out, a wrong password and sign-in', { timeout: 120000 }, async () => {
  await page.goto(server.base + '/');
  await page.getByRole('link', { name: 'Criar conta' }).click();
  await page.getByLabel('E-mail').fill(EMAIL);
  await page.getByLabel('Senha').fill(PASSWORD);
  await page.getByLabel('Nome da loja').fill('Papelaria <Sol>');
  await page.getByRole('button', { name: 'Criar conta' }).click();
  await page.getByRole('heading', { name: 'Quiosques' }).waitFor();
  shopPath = new URL(page.url()).pathname;
  assert.match(shopPath, /^\/lojas\/[a-z2-9]{10}$/);
  assert.equal(await page.locator('.menu .loja').textContent(), 'Papelaria <Sol>');

  await page.getByRole('button', { name: 'Sair' }).click();
  await page.getByRole('heading', { name: 'Entrar' }).waitFor();
  await page.getByLabel('E-mail').fill(EMAIL);
  await page.getByLabel('Senha').fill('senha errada');
  await page.getByRole('button', { name: 'Entrar' }).click();
  assert.equal(await page.getByRole('alert').textContent(), 'E-mail ou senha incorretos.');
  // A wrong password makes this e-mail wait a moment before its next try from this address:
  // the owner tries again until let in.
  const deadline = Date.now() + 60000;
  for (;;) {
    await page.getByLabel('Senha').fill(PASSWORD);
    await page.getByRole('button', { name: 'Entrar' }).click();
    try {
      await page.getByRole('heading', { name: 'Quiosques' }).waitFor({ timeout: 3000 });
      break;
    } catch (e) {
      if (Date.now() > deadline) throw e;
    }
  }
  assert.equal(new URL(page.url()).pathname, shopPath);
});

test('the kiosk pairs with the codes of its staff screen', { timeout: 120000 }, async () => {
  const codes = kioskCodes(join(dir, 'kiosk'));
  const wrong = codes.pairing === 'AAA-AAA' ? 'BBB-BBB' : 'AAA-AAA';
  // Its first sync registers it; until then its store code is unknown.
  await waitFor(() => {
    const state = JSON.parse(readFileSync(join(dir, 'kiosk', 'Tamsel', 'state.json'), 'utf8'));
    return state.lastSyncMs > 0 ? true : undefined;
  }, 'the kiosk to register with the service', 60000);
  await page.getByLabel('Código da loja (XXXX-XXXX)').fill(codes.store);
  await page.getByLabel('Código de pareamento (XXX-XXX)').fill(wrong);
  await page.getByRole('button', { name: 'Vincular quiosque' }).click();
  assert.equal(await page.getByRole('alert').textContent(), 'O código de pareamento não confere.');
  await page.getByLabel('Código da loja (XXXX-XXXX)').fill(codes.store.toLowerCase());
  await page.getByLabel('Código de pareamento (XXX-XXX)').fill(codes.pairing);
  await page.getByRole('button', { name: 'Vincular quiosque' }).click();
  assert.equal(await page.getByRole('status').textContent(), 'Quiosque vinculado à loja.');
  const card = page.locator(`[data-quiosque="${codes.store}"]`);
  assert.equal(await card.locator('h2').textContent(), (await kiosk.call('/api/state')).json.settings.kioskName);
  assert.match(await card.textContent(), /Conectado/);
  assert.match(await card.textContent(), /1\.0\.0/);
});

test('a setting changed on the dashboard reaches the kiosk screen', { timeout: 180000 }, async () => {
  const codes = kioskCodes(join(dir, 'kiosk'));
  await page.getByRole('link', { name: /^Configurações de / }).click();
  await page.getByLabel('Nome do quiosque').fill('Copiadora Sol');
  await page.getByLabel('Preço por página (R$, de 0,00 a 50,00)').fill('0,50');
  await page.getByRole('button', { name: 'Salvar configurações' }).click();
  assert.match(await page.locator('#situacao-config').textContent(), /Aguardando o quiosque/);
  // A print report makes the kiosk sync; the next exchange tells the service it applied it.
  await reportPrint({ success: true, pages: 1 });
  await waitFor(async () => {
    await page.goto(server.base + shopPath + '/quiosques/' + codes.store);
    const said = await page.locator('#situacao-config').textContent();
    return said.startsWith('Aplicado pelo quiosque') ? true : undefined;
  }, 'the kiosk to apply the settings', 60000);
  const screen = await browser.newPage();
  await screen.goto(KIOSK_URL);
  await screen.locator('#kiosk-name').filter({ hasText: 'Copiadora Sol' }).waitFor({ timeout: 30000 });
  assert.match(await screen.locator('#price-line').textContent(), /0,50/);
  await screen.close();
});

test('a voucher sold on the dashboard is redeemed at the kiosk', { timeout: 180000 }, async () => {
  await page.getByRole('link', { name: 'Vouchers' }).click();
  await page.getByLabel('Valor de cada voucher (R$)').fill('10,00');
  await page.getByLabel('Quantidade (1 a 100)').fill('1');
  await page.getByRole('button', { name: 'Criar' }).click();
  assert.match(await page.getByRole('status').textContent(), /Voucher criado/);
  voucherCode = await page.locator('#vouchers td.codigo').first().textContent();
  assert.match(voucherCode, /^[A-Z2-9]{5}-[A-Z2-9]{5}$/);
  const redeemed = await kiosk.call('/api/voucher/redeem', { code: voucherCode, pages: 3, copies: 1 });
  assert.equal(redeemed.json.status, 'approved', JSON.stringify(redeemed.json));
  await reportPrint({ success: true, pages: 3, paymentId: redeemed.json.id });
  await page.goto(server.base + shopPath + '/vouchers/' + voucherCode);
  assert.equal(await page.locator('#saldo').textContent(), 'R$ 8,50');
  const history = page.locator('#historico tbody tr');
  assert.equal(await history.count(), 1);
  assert.match(await history.first().textContent(), /Copiadora Sol.*-R\$ 1,50/);
  // The card prints the code large.
  await page.getByRole('link', { name: 'Imprimir cartão' }).click();
  assert.equal(await page.locator('.voucher .codigo').textContent(), voucherCode);
  const size = await page.locator('.voucher .codigo').evaluate((el) => parseFloat(getComputedStyle(el).fontSize));
  assert.ok(size >= 28, `code type is ${size}px`);
});

test('voucher cards print four to an A4 sheet, without the page header', { timeout: 180000 }, async () => {
  await page.goto(server.base + shopPath + '/vouchers');
  await page.getByLabel('Valor de cada voucher (R$)').fill('5,00');
  await page.getByLabel('Quantidade (1 a 100)').fill('5');
  await page.getByRole('button', { name: 'Criar' }).click();
  assert.match(await page.getByRole('status').textContent(), /criado/);
  const codes = (await page.locator('#vouchers td.codigo').allTextContents()).slice(0, 5);
  assert.equal(codes.length, 5);
  const sheets = async (count) => {
    await page.goto(server.base + shopPath + '/vouchers/cartoes?codigos=' + codes.slice(0, count).join(','));
    assert.equal(await page.locator('.voucher').count(), count);
    const file = join(dir, `cartoes-${count}.pdf`);
    writeFileSync(file, await page.pdf({ format: 'A4', preferCSSPageSize: true, printBackground: true }));
    return pageSizes(file);
  };
  const four = await sheets(4);
  assert.equal(four.length, 1, 'four cards fit one sheet');
  assert.deepEqual(four[0], { width: 595, height: 842 }, 'an A4 sheet');
  assert.equal((await sheets(5)).length, 2, 'a fifth card starts a second sheet');
  // In print, only the cards: no header, title or buttons; the cut lines stay off the paper's edge.
  await page.emulateMedia({ media: 'print' });
  const shown = await page.evaluate(() => ['.topo', 'main > h1', '.nao-imprimir']
    .map((s) => getComputedStyle(document.querySelector(s)).display));
  assert.deepEqual(shown, ['none', 'none', 'none']);
  const margin = await page.evaluate(() => {
    for (const sheet of document.styleSheets) {
      for (const rule of sheet.cssRules) {
        if (rule.media?.mediaText === 'print') {
          for (const inner of rule.cssRules) if (inner.type === CSSRule.PAGE_RULE) return inner.style.margin;
        }
      }
    }
    return '';
  });
  assert.ok(parseFloat(margin) >= 8, `the printed page keeps a margin: "${margin}"`);
  await page.emulateMedia({ media: 'screen' });
});

test('jobs, chart totals, a paid job that did not print, and the CSV', { timeout: 180000 }, async () => {
  // A second kiosk of the shop reports a PIX payment whose print failed.
  const other = { store: 'MFRG-GZDF', secret: 'segundo-quiosque-segredo-1234' };
  // As the kiosk reports them: the failed print while the payment stayed open for another try
  // (no amount, naming the payment), then, the visit over, the payment to give back.
  const attempt = {
    id: 'b7e1c9a0-0000-4000-8000-000000000002', printedAt: new Date(Date.now() - 60000).toISOString(), items: 1,
    pages: 2, copies: 1, totalPages: 2, amountCents: 0, paidWithPix: false, pixPaymentId: null,
    paymentMethod: 'pix', paymentId: '99887766', success: false,
  };
  const failed = {
    id: 'b7e1c9a0-0000-4000-8000-000000000001', printedAt: new Date().toISOString(), items: 1, pages: 2,
    copies: 1, totalPages: 2, amountCents: 250, paidWithPix: true, pixPaymentId: '99887766',
    paymentMethod: 'pix', paymentId: '99887766', success: false,
  };
  const answer = await fetch(server.base + '/api/kiosk/sync', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ storeCode: other.store, secret: other.secret, platform: 'Windows', appVersion: '1.0.0',
      config: { kioskName: LONG_NAME }, configVersion: 0, jobs: [attempt, failed] }),
  });
  assert.equal(answer.status, 200);
  await page.goto(server.base + shopPath);
  await page.getByLabel('Código da loja (XXXX-XXXX)').fill(other.store);
  await page.getByLabel('Código de pareamento (XXX-XXX)').fill(pairingCodeOf(other.secret));
  await page.getByRole('button', { name: 'Vincular quiosque' }).click();
  assert.equal(await page.getByRole('status').textContent(), 'Quiosque vinculado à loja.');

  // The kiosk itself: a voucher redeemed for a print that fails; the kiosk gives the credit back
  // and reports the attempt with the voucher's payment.
  const retry = await kiosk.call('/api/voucher/redeem', { code: voucherCode, pages: 1, copies: 1 });
  assert.equal(retry.json.status, 'approved', JSON.stringify(retry.json));
  await reportPrint({ success: false, pages: 1, paymentId: retry.json.id });

  // The kiosk's own three jobs (1 free page, 3 pages paid by voucher, the failed voucher print)
  // and the other kiosk's two.
  await waitFor(async () => {
    await openJobs();
    return (await page.locator('#trabalhos tbody tr').count()) === 5 ? true : undefined;
  }, 'the five jobs on the dashboard', 60000);
  assert.equal(await page.locator('#grafico-receita .total').textContent(), 'R$ 1,50');
  assert.equal(await page.locator('#grafico-paginas .total').textContent(), '4 páginas');
  assert.equal(await page.locator('#total-receita').textContent(), 'R$ 1,50');
  const refund = page.locator('tr.devolver');
  assert.equal(await refund.count(), 1);
  assert.match(await refund.textContent(), /Devolver ao cliente/);
  assert.match(await refund.textContent(), /99887766/);
  assert.equal(await page.locator('#total-devolver').textContent(), 'R$ 2,50 (1)');
  // Each failed attempt reads as one, under its payment: never as a free print.
  const attempts = page.locator('tr.tentativa');
  assert.equal(await attempts.count(), 2);
  for (const row of await attempts.all()) {
    assert.match(await row.textContent(), /Tentativa não impressa/);
    assert.doesNotMatch(await row.textContent(), /Grátis/);
  }
  assert.match(await page.locator(`[data-trabalho="${attempt.id}"]`).textContent(), /PIX.*Pagamento: 99887766/);
  assert.match(await page.locator(`[data-trabalho="${attempt.id}"] td[data-rotulo="Valor"]`).textContent(), /^—$/);
  const byVoucher = page.locator('tr.tentativa', { hasText: 'Voucher' });
  assert.match(await byVoucher.textContent(), new RegExp(`Pagamento: ${retry.json.id}`));

  // The CSV names the method and the payment on both rows of the PIX payment.
  const all = page.waitForEvent('download');
  await page.getByRole('link', { name: 'Exportar CSV' }).click();
  const rows = readFileSync(await (await all).path(), 'utf8').trim().split('\r\n');
  assert.equal(rows.length, 6, rows.join('\n'));
  const pixRows = rows.filter((r) => r.includes(';99887766;'));
  assert.equal(pixRows.length, 2, rows.join('\n'));
  assert.ok(pixRows.some((r) => /;0,00;PIX;Tentativa não impressa;99887766;/.test(r)), pixRows.join('\n'));
  assert.ok(pixRows.some((r) => /;2,50;PIX;Devolver ao cliente;99887766;/.test(r)), pixRows.join('\n'));

  // Filtered to the voucher, the CSV holds its print and its failed attempt.
  await page.getByLabel('Pagamento').selectOption('voucher');
  await page.getByRole('button', { name: 'Filtrar' }).click();
  assert.equal(await page.locator('#trabalhos tbody tr').count(), 2);
  const download = page.waitForEvent('download');
  await page.getByRole('link', { name: 'Exportar CSV' }).click();
  const csv = readFileSync(await (await download).path(), 'utf8').trim().split('\r\n');
  assert.equal(csv.length, 3, csv.join('\n'));
  assert.match(csv[2], /;Copiadora Sol;.*;3;1;3;1,50;Voucher;Impresso;/);
  assert.match(csv[1], new RegExp(`;Copiadora Sol;.*;1;1;1;0,00;Voucher;Tentativa não impressa;${retry.json.id};`));

  // Marked as refunded: a badge with the date, out of "Devolver ao cliente", totals agreeing.
  await page.goto(server.base + shopPath + '/trabalhos?resultado=devolver');
  assert.equal(await page.locator('#trabalhos tbody tr').count(), 1);
  assert.equal(await page.locator('#total-trabalhos').textContent(), '1');
  await page.getByRole('button', { name: 'Marcar como devolvido' }).click();
  assert.equal(await page.getByRole('status').textContent(), 'Devolução marcada como feita.');
  assert.equal(await page.locator('tr.devolver').count(), 0);
  assert.equal(await page.locator('#total-devolver').textContent(), 'R$ 0,00 (0)');
  assert.match(await page.locator(`[data-trabalho="${failed.id}"] .selo`).textContent(),
    /^Devolvido em \d\d\/\d\d\/\d{4} \d\d:\d\d$/);
  await page.getByLabel('Resultado').selectOption('devolver');
  await page.getByRole('button', { name: 'Filtrar' }).click();
  assert.equal(await page.locator('#trabalhos tbody tr').count(), 0);
  assert.equal(await page.locator('#total-trabalhos').textContent(), '0');
  assert.equal(await page.locator('#total-devolver').textContent(), 'R$ 0,00 (0)');
});

test('the kiosk\'s dashboard address leads to signing in or signing up', { timeout: 120000 }, async () => {
  const state = JSON.parse(readFileSync(join(dir, 'kiosk', 'Tamsel', 'state.json'), 'utf8'));
  assert.match(state.dashboardUrl, /\/painel\/[A-Z0-9]{4}-[A-Z0-9]{4}$/);
  const visitor = await (await browser.newContext({ locale: 'pt-BR' })).newPage();
  for (const [link, heading] of [['Entrar', 'Entrar'], ['Criar conta', 'Criar conta']]) {
    await visitor.goto(state.dashboardUrl);
    await visitor.getByRole('link', { name: link, exact: true }).click();
    await visitor.getByRole('heading', { name: heading, level: 1 }).waitFor();
  }
  await visitor.context().close();
});

test('a black-and-white price set on the dashboard reaches the kiosk and comes back; the split of a job is shown and exported', { timeout: 180000 }, async () => {
  const codes = kioskCodes(join(dir, 'kiosk'));
  const settings = server.base + shopPath + '/quiosques/' + codes.store;
  await page.goto(settings);
  assert.equal(await page.getByLabel(/^Preço por página P&B/).inputValue(), '', 'one price so far');
  await page.getByLabel(/^Preço por página P&B/).fill('0,20');
  await page.getByRole('button', { name: 'Salvar configurações' }).click();
  // A print of 5 pages, 3 of them in colour, in 2 copies; the kiosk syncs after it.
  await reportPrint({ success: true, pages: 5, colorPages: 3, copies: 2 });
  await waitFor(async () => {
    const state = await kiosk.call('/api/state');
    return state.json.settings?.grayPricePerPageCents === 20 ? true : undefined;
  }, 'the kiosk to take the black-and-white price', 60000);
  await reportPrint({ success: true, pages: 1 }); // the next exchange reports it back
  await waitFor(async () => {
    await page.goto(settings);
    const said = await page.locator('#situacao-config').textContent();
    return said.startsWith('Aplicado pelo quiosque') ? true : undefined;
  }, 'the kiosk to report the price back', 60000);
  assert.equal(await page.getByLabel(/^Preço por página P&B/).inputValue(), '0,20');

  await waitFor(async () => {
    await openJobs();
    return (await page.locator('#trabalhos td.cores', { hasText: '6 coloridas, 4 P&B' }).count()) === 1 ? true : undefined;
  }, 'the split job on the dashboard', 60000);
  const download = page.waitForEvent('download');
  await page.getByRole('link', { name: 'Exportar CSV' }).click();
  const csv = readFileSync(await (await download).path(), 'utf8').trim().split('\r\n');
  assert.match(csv[0], /;paginas_coloridas;paginas_pb$/);
  assert.ok(csv.some((line) => /;5;2;10;0,00;Grátis;Impresso;;;6;4$/.test(line)), csv.join('\n'));
});

test('every page at a desktop and a phone shape, accessible', { timeout: 240000 }, async () => {
  const codes = kioskCodes(join(dir, 'kiosk'));
  // A long one-word shop name wraps instead of widening the page (a kiosk of the first shop
  // bears one too).
  await page.goto(server.base + '/lojas');
  await page.getByLabel('Nome da loja').fill(LONG_NAME);
  await page.getByRole('button', { name: 'Criar loja' }).click();
  await page.getByRole('heading', { name: 'Quiosques' }).waitFor();
  const longShop = new URL(page.url()).pathname;
  const pages = {
    lojas: '/lojas',
    'loja-longa': longShop,
    quiosques: shopPath,
    trabalhos: shopPath + '/trabalhos',
    configuracoes: shopPath + '/quiosques/' + codes.store,
    'configuracoes-longa': shopPath + '/quiosques/MFRG-GZDF',
    vouchers: shopPath + '/vouchers',
    voucher: shopPath + '/vouchers/' + voucherCode,
    cartoes: shopPath + '/vouchers/cartoes?codigos=' + voucherCode,
    conta: '/conta',
  };
  // axe is injected as a script, which the pages' Content-Security-Policy forbids: these
  // checks run in contexts that ignore it, signed in with the owner's cookies.
  const state = await page.context().storageState();
  const signedIn = await (await browser.newContext({ bypassCSP: true, storageState: state, locale: 'pt-BR' })).newPage();
  const signedOut = await (await browser.newContext({ bypassCSP: true, locale: 'pt-BR' })).newPage();
  for (const [shape, viewport] of Object.entries({ desktop: DESKTOP, phone: PHONE })) {
    await signedIn.setViewportSize(viewport);
    await signedOut.setViewportSize(viewport);
    const all = [...Object.entries(pages).map(([n, p]) => [n, signedIn, p]), ['entrar', signedOut, '/entrar'],
      ['cadastro', signedOut, '/cadastro'], ['painel-quiosque', signedOut, '/painel/' + codes.store]];
    for (const [name, tab, path] of all) {
      const failed = [];
      const listen = (response) => { if (response.status() >= 400) failed.push(response.url()); };
      tab.on('response', listen);
      await tab.goto(server.base + path);
      await tab.waitForLoadState('networkidle');
      tab.off('response', listen);
      assert.deepEqual(failed, [], `${name} at ${shape}: requests that failed`);
      await tab.screenshot({ path: join(SHOTS, `dashboard-${shape}-${name}.png`), fullPage: true });
      const overflow = await tab.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${name} at ${shape} is ${overflow}px wider than the screen`);
      // Headings, cards, links and cells all end inside the screen.
      const outside = await tab.evaluate(() => [...document.querySelectorAll('h1, h2, h3, a, .cartao, td, dd, li, .loja')]
        .filter((el) => !el.closest('.visually-hidden') && el.getClientRects().length > 0)
        .filter((el) => el.getBoundingClientRect().right > window.innerWidth + 0.5)
        .map((el) => `${el.tagName} "${el.textContent.slice(0, 40)}"`));
      assert.deepEqual(outside, [], `${name} at ${shape}: past the right edge`);
      assert.deepEqual(await violationsFrom(tab, 'moderate'), [], `${name} at ${shape}`);
    }
    // The long names are on the pages as they wrap.
    await signedIn.goto(server.base + shopPath);
    assert.equal(await signedIn.locator('.quiosque h2', { hasText: LONG_NAME }).count(), 1);
    await signedIn.goto(server.base + longShop);
    assert.equal(await signedIn.locator('.menu .loja').textContent(), LONG_NAME);
    // The chart's dates never overlap and stay readable.
    await signedIn.goto(server.base + pages.trabalhos);
    for (const chart of ['#grafico-receita', '#grafico-paginas']) {
      const labels = await signedIn.locator(`${chart} svg > text`).evaluateAll((texts) =>
        texts.map((t) => { const r = t.getBoundingClientRect(); return { text: t.textContent, left: r.left, right: r.right, height: r.height }; }));
      const dates = labels.filter((l) => /^\d\d\/\d\d$/.test(l.text)).sort((a, b) => a.left - b.left);
      assert.ok(dates.length >= 6, `${chart} at ${shape}: ${dates.length} dates`);
      for (let i = 1; i < dates.length; i++) {
        assert.ok(dates[i].left >= dates[i - 1].right + 2,
          `${chart} at ${shape}: ${dates[i - 1].text} and ${dates[i].text} overlap`);
      }
      const box = await signedIn.locator(`${chart} svg`).boundingBox();
      assert.ok(dates.at(-1).right <= box.x + box.width + 0.5, `${chart} at ${shape}: the last date is cut off`);
      const smallest = Math.min(...labels.map((l) => l.height));
      assert.ok(smallest >= 10, `${chart} at ${shape}: labels ${smallest}px high`);
    }
  }
  // The store code stays on one line on the phone: owners read and type it.
  await signedIn.goto(server.base + shopPath);
  const lines = await signedIn.locator('.quiosque dd.codigo').first().evaluate((el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
  });
  assert.equal(lines, 1, 'the store code breaks across lines on a phone');
  // The chart stays readable on the phone: its labels are not drawn smaller than 9 px.
  await signedIn.goto(server.base + pages.trabalhos);
  const smallest = await signedIn.locator('#grafico-receita svg text').evaluateAll((texts) =>
    Math.min(...texts.map((t) => t.getBoundingClientRect().height)));
  assert.ok(smallest >= 9, `chart labels are ${smallest}px high on a phone`);
  // The dates are in the chart's order, the last day last.
  const days = await signedIn.locator('#grafico-receita svg > text').allTextContents();
  const shopNow = new Date(Date.now() - 3 * 3600 * 1000); // the shops' time, UTC−3
  const today = `${String(shopNow.getUTCDate()).padStart(2, '0')}/${String(shopNow.getUTCMonth() + 1).padStart(2, '0')}`;
  assert.equal(days.at(-1), today);
  await signedIn.context().close();
  await signedOut.context().close();
});
