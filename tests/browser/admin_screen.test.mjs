// The staff settings screen in Chromium, against a kiosk service with the fake Mercado Pago and
// dashboard and a private CUPS server: the PIN gate, every card of the panel, the test page,
// and the layout at the two screen shapes.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  gateView, key, openGate, panelMessage, recordAdminCalls, recordTestPagePrints, setPinDirectly,
  startAdminKiosk, submitDigits, typeDigits, unlockPanel,
} from './lib/admin_screen.mjs';
import { KIOSK_PAGE_RULES, seriousViolations } from './lib/a11y.mjs';
import { launchChromium } from './lib/chromium.mjs';
import { LANDSCAPE, PORTRAIT } from './lib/kiosk_screen.mjs';
import { eventually } from './lib/page_helpers.mjs';
import { startPrivateCups } from './lib/private_cups.mjs';

const PIN = '135792';
const RULE = 'Use de 6 a 12 números, sem repetir o mesmo número nem fazer sequências.';
const LOCKED = 'Configurações bloqueadas. Digite o PIN de novo.';
const CREATE_HELP = 'Crie um PIN de 6 a 12 números.';
const CONFIRM_HELP = 'Digite o mesmo PIN de novo para confirmar.';
const ADMIN_WINDOW_MS = 10 * 60 * 1000;
const TOKEN = 'APP_USR-7731902210458812-121514-9f3c2a55be01d7e4a6c8f0b2d4e6a8c0-1987654321';
const SHOTS = process.env.TAMSEL_SCREENSHOTS || join(tmpdir(), 'admin-shots');

describe('staff settings screen', () => {
  let browser;
  let cups;
  const running = [];

  before(async () => {
    browser = await launchChromium();
    cups = await startPrivateCups();
    for (const name of ['Balcao', 'Caixa_1', 'Parada']) await cups.addQueue(name);
    await cups.setServerDefault('Balcao');
    await cups.disable('Parada');
  });
  after(async () => {
    for (const s of running) await s.stop();
    await browser?.close();
    await cups?.stop();
  });

  // A kiosk of its own for one story, stopped at the end of the suite.
  async function kiosk(settings = null) {
    const s = await startAdminKiosk(cups, settings);
    running.push(s);
    return s;
  }

  async function open(s, viewport = LANDSCAPE) {
    const context = await browser.newContext({ viewport, locale: 'pt-BR', hasTouch: true });
    const page = await context.newPage();
    page.on('pageerror', (err) => console.error('page error:', err.message));
    await page.addInitScript(recordTestPagePrints);
    await page.goto(`${s.api}/`);
    await page.locator('#kiosk-name').waitFor();
    return page;
  }

  // A kiosk with a PIN, and its screen on the panel.
  async function unlocked(settings = null, viewport = LANDSCAPE) {
    const s = await kiosk(settings);
    await setPinDirectly(s, PIN);
    const page = await open(s, viewport);
    await unlockPanel(page, PIN);
    return { s, page };
  }

  const message = (page, text, kind) =>
    eventually(() => panelMessage(page), { text, kind }, `message "${text}"`);
  const textOf = (page, id) => page.locator(`#${id}`).textContent();

  test('staff create a PIN; a refused PIN and a wrong confirmation go back to the first step', async () => {
    const s = await kiosk();
    const page = await open(s);
    const calls = recordAdminCalls(page);
    await openGate(page);

    let view = await gateView(page);
    assert.equal(view.title, 'Criar PIN do atendente');
    assert.ok(view.help.startsWith(`${CREATE_HELP} `) && view.help.length > CREATE_HELP.length + 10, view.help);
    assert.deepEqual([view.gate, view.panel, view.error, view.dots], [true, false, null, 0]);

    // Dots only, never digits; a 13th digit does nothing; ⌫ takes one back.
    await typeDigits(page, '9081726354123');
    assert.equal((await gateView(page)).dots, 12);
    assert.equal(await page.locator('#pin-dots').textContent(), '');
    assert.ok(!(await page.locator('#s-admin').innerText()).includes('9081'));
    await key(page, 'Apagar').click();
    assert.equal((await gateView(page)).dots, 11);
    for (let i = 0; i < 11; i++) await key(page, 'Apagar').click();
    await key(page, 'Apagar').click(); // on no digits: nothing
    assert.equal((await gateView(page)).dots, 0);
    // A screen reader hears how many digits are typed, never which.
    const dotsLabel = () => page.locator('#pin-dots').getAttribute('aria-label');
    assert.equal(await page.locator('#pin-dots').getAttribute('role'), 'img');
    assert.equal(await dotsLabel(), 'Nenhum número digitado');
    await typeDigits(page, '9');
    assert.equal(await dotsLabel(), '1 número digitado');
    await typeDigits(page, '08');
    assert.equal(await dotsLabel(), '3 números digitados');
    for (let i = 0; i < 3; i++) await key(page, 'Apagar').click();
    assert.equal(await dotsLabel(), 'Nenhum número digitado');

    // Each refused second step lands back on the first one, error shown, no digits typed.
    const refusals = [
      { first: '111111', second: '111111', error: RULE },
      { first: '', second: '', error: RULE },
      { first: PIN, second: '135793', error: 'Os dois PINs não são iguais.' },
    ];
    for (const r of refusals) {
      await submitDigits(page, r.first);
      view = await gateView(page);
      assert.deepEqual([view.title, view.help, view.dots, view.error], ['Criar PIN do atendente', CONFIRM_HELP, 0, null]);
      await submitDigits(page, r.second);
      await eventually(() => gateView(page), {
        gate: true, panel: false, title: 'Criar PIN do atendente', help: CREATE_HELP, error: r.error, dots: 0,
      }, `after "${r.first}" / "${r.second}"`);
    }
    assert.equal((await s.state()).pinHash, undefined, 'no PIN stored after refusals');

    await submitDigits(page, PIN);
    await submitDigits(page, PIN);
    await message(page, 'PIN salvo.', 'ok');
    assert.equal((await gateView(page)).gate, false);
    assert.equal((await s.state()).pinHash.length, 69);
    assert.deepEqual(calls.filter((c) => c.path === '/api/admin/pin').at(-1).body, { pin: PIN, confirm: PIN });

    // "Voltar ao quiosque" closes the admin window; the next opening asks for the PIN.
    await page.locator('#adm-back').click();
    await page.getByRole('button', { name: 'Toque para imprimir' }).waitFor();
    assert.equal((await s.call('/api/admin/info')).status, 401);
    await openGate(page);
    await eventually(async () => {
      const v = await gateView(page);
      return [v.title, v.help, v.dots, v.error, v.panel];
    }, ['Configurações', 'Digite o PIN do atendente.', 0, null, false], 'the gate asks for the PIN');
  });

  test('five wrong PINs lock the gate out; the right PIN opens the panel once the lock ends', async () => {
    const s = await kiosk();
    await setPinDirectly(s, PIN);
    await s.call('/api/admin/lock', {});
    const page = await open(s);
    await openGate(page);

    const answers = [
      'PIN incorreto. 4 tentativa(s) restante(s).',
      'PIN incorreto. 3 tentativa(s) restante(s).',
      'PIN incorreto. 2 tentativa(s) restante(s).',
      'PIN incorreto. 1 tentativa(s) restante(s).',
      'Muitas tentativas erradas. Tente de novo em 1 minuto(s).',
    ];
    for (const text of answers) {
      await submitDigits(page, '246801');
      await eventually(async () => {
        const v = await gateView(page);
        return [v.error, v.dots, v.title];
      }, [text, 0, 'Configurações'], text);
    }
    // The lock's text is already shown: wait for this PIN's own answer, or the clock moved below
    // could end the lock before the service reads it (and the panel would open here).
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/admin/unlock');
    await submitDigits(page, PIN);
    await answered;
    // The lock's time runs on meanwhile: a loaded machine may already be below the minute.
    const duringLock = /^Muitas tentativas erradas\. Tente de novo em (1 minuto\(s\)|[1-5]?[0-9] segundos)\.$/;
    await eventually(async () => duringLock.test((await gateView(page)).error ?? ''), true, 'the right PIN during the lock');
    assert.equal((await gateView(page)).panel, false);

    await s.advanceClock(61 * 1000);
    await submitDigits(page, PIN);
    await page.locator('#admin-panel').waitFor({ state: 'visible' });
    assert.equal(await panelMessage(page), null);
    assert.equal((await gateView(page)).gate, false);
  });

  test('"Voltar ao quiosque" on the gate ends the visit without a staff call', async () => {
    const s = await kiosk();
    const page = await open(s);
    const calls = recordAdminCalls(page);
    await openGate(page);
    await typeDigits(page, '1234');
    await page.locator('#pin-back').click();
    await page.getByRole('button', { name: 'Toque para imprimir' }).waitFor();
    assert.deepEqual(calls, []);
  });

  test('prices are read as reais with "," or "." and at most two decimals', async () => {
    const s = await kiosk();
    const page = await open(s);
    const cases = [
      ['0,5', 50], ['0.50', 50], ['R$ 1,5', 150], ['r$2', 200], ['R$ 2', 200], ['50', 5000],
      ['50,01', 5001], [' 2 , 5 ', 250], ['R$R$3', 300], ['123456', 12345600], ['0', 0],
      ['0,00', 0], ['1.234', null], ['1,234', null], ['1234567', null], ['', null], ['1,', null],
      [',5', null], ['-1', null], ['1e2', null], ['abc', null], ['1.2.3', null], ['US$ 2', null],
    ];
    const got = await page.evaluate(async (texts) => {
      const { parseMoney } = await import('/admin.js');
      return texts.map((t) => parseMoney(t));
    }, cases.map(([text]) => text));
    assert.deepEqual(cases.map(([text], i) => [text, got[i]]), cases);
  });

  test('staff save the settings; a price above 50,00 never leaves the screen', async () => {
    const { s, page } = await unlocked({ pricePerPageCents: 50, paymentTimeoutSeconds: 180, idleTimeoutSeconds: 60 });
    const calls = recordAdminCalls(page);
    assert.equal(await page.locator('#adm-price').inputValue(), '0,50');
    assert.equal(await page.locator('#adm-pay-timeout').inputValue(), '180');
    assert.equal(await page.locator('#adm-idle').inputValue(), '60');

    await page.locator('#adm-price').fill('50,01');
    await page.locator('#adm-save').click();
    await message(page, 'Preço por página inválido (de 0,00 a 50,00).', 'red');
    assert.deepEqual(calls, []);

    const name = 'Papelaria <b>Sol</b> & Cia';
    await page.locator('#adm-price').fill('R$ 2');
    await page.locator('#adm-name').fill(name);
    await page.locator('#adm-email').fill('loja@example.com');
    await page.locator('#adm-pay-timeout').selectOption('600');
    await page.locator('#adm-max-copies').fill('7');
    await page.locator('#adm-max-items').fill('12');
    await page.locator('#adm-idle').selectOption('300');
    await page.locator('#adm-wifi-name').fill('Loja Sol');
    await page.locator('#adm-wifi-password').fill('sol12345');
    await page.locator('#adm-save').click();
    await message(page, 'Configurações salvas.', 'ok');

    const sent = {
      kioskName: name, pricePerPageCents: 200, payerEmail: 'loja@example.com', paymentTimeoutSeconds: 600,
      maxCopies: 7, maxItems: 12, idleTimeoutSeconds: 300, wifiName: 'Loja Sol', wifiPassword: 'sol12345',
    };
    assert.deepEqual(calls.find((c) => c.path === '/api/admin/settings').body, sent);
    assert.deepEqual((await s.state()).settings, {
      kioskName: name, idleTimeoutSeconds: 300, maxCopies: 7, maxItems: 12, pricePerPageCents: 200,
      payerEmail: 'loja@example.com', paymentTimeoutSeconds: 600, wifiName: 'Loja Sol', wifiPassword: 'sol12345',
    });
    // The panel is drawn again from the stored values, and the header took the new name as text.
    assert.equal(await page.locator('#adm-price').inputValue(), '2,00');
    assert.equal(await textOf(page, 'kiosk-name'), name);
    assert.equal(await page.locator('#kiosk-name b').count(), 0);
  });

  test('the black-and-white price is saved within the same bounds; empty, the shop has one price', async () => {
    const { s, page } = await unlocked({ pricePerPageCents: 200 });
    const calls = recordAdminCalls(page);
    assert.equal(await page.locator('#adm-gray-price').inputValue(), '', 'one price so far');
    const label = await page.locator('label.field', { has: page.locator('#adm-gray-price') }).textContent();
    assert.match(label, /^Preço por página P&B \(R\$\)/);

    await page.locator('#adm-gray-price').fill('50,01');
    await page.locator('#adm-save').click();
    await message(page, 'Preço por página P&B inválido (de 0,00 a 50,00, ou vazio).', 'red');
    assert.deepEqual(calls, []);

    const saves = () => calls.filter((c) => c.path === '/api/admin/settings');
    const cases = [['0,50', 50, '0,50'], ['0', 0, '0,00'], ['', undefined, '']];
    for (const [i, [typed, stored, shown]] of cases.entries()) {
      await page.locator('#adm-gray-price').fill(typed);
      // The line is emptied first, so that the answer of this save (the panel filled again from
      // the kiosk, then the message) is told from the one before.
      await page.evaluate(() => { document.getElementById('adm-msg').hidden = true; });
      await page.locator('#adm-save').click();
      await eventually(() => saves().length, i + 1, `save for "${typed}"`);
      assert.equal(saves()[i].body.grayPricePerPageCents, stored, `sent for "${typed}"`);
      await message(page, 'Configurações salvas.', 'ok');
      await eventually(async () => (await s.state()).settings.grayPricePerPageCents, stored, `stored for "${typed}"`);
      await eventually(() => page.locator('#adm-gray-price').inputValue(), shown, `shown for "${typed}"`);
    }
  });

  test('a stored time that is not one of the choices leaves the choice empty and saves as 0', async () => {
    const { s, page } = await unlocked();
    const calls = recordAdminCalls(page);
    // The service only keeps offered values; the dashboard of an older kiosk may not.
    await page.route('**/api/admin/info', async (route) => {
      const res = await route.fetch();
      const info = await res.json();
      Object.assign(info.settings, { idleTimeoutSeconds: 45, paymentTimeoutSeconds: 240 });
      await route.fulfill({ response: res, json: info });
    });
    await page.locator('#adm-token-remove').click(); // any action that reopens the panel
    await message(page, 'Token removido.', 'ok');
    await page.unroute('**/api/admin/info');
    assert.equal(await page.locator('#adm-idle').inputValue(), '');
    assert.equal(await page.locator('#adm-pay-timeout').inputValue(), '');

    await page.locator('#adm-save').click();
    await message(page, 'Configurações salvas.', 'ok');
    const body = calls.find((c) => c.path === '/api/admin/settings').body;
    assert.deepEqual([body.idleTimeoutSeconds, body.paymentTimeoutSeconds], [0, 0]);
    const stored = (await s.state()).settings;
    assert.deepEqual([stored.idleTimeoutSeconds, stored.paymentTimeoutSeconds], [90, 300]);
    assert.equal(await page.locator('#adm-idle').inputValue(), '90');
  });

  test('staff save, test and remove the token; only its end is ever shown', async () => {
    const { s, page } = await unlocked();
    assert.equal(await textOf(page, 'adm-token-status'), 'Access Token: não configurado');
    assert.equal(await page.locator('#adm-token').getAttribute('type'), 'password');

    await page.locator('#adm-token').fill('   ');
    await page.locator('#adm-token-save').click();
    await message(page, 'Cole o Access Token primeiro.', 'red');

    // An unsaved edit is replaced by the stored value when the panel is drawn again.
    await page.locator('#adm-name').fill('Nome não salvo');
    await page.locator('#adm-token').fill(`  ${TOKEN}\n`);
    await page.locator('#adm-token-save').click();
    await message(page, 'Token salvo.', 'ok');
    assert.equal(await textOf(page, 'adm-token-status'), `Access Token: salvo (termina em ${TOKEN.slice(-6)})`);
    assert.equal(await page.locator('#adm-token').inputValue(), '');
    assert.equal(await page.locator('#adm-name').inputValue(), (await s.state()).settings.kioskName);
    const sealed = (await s.state()).sealedToken;
    assert.ok(sealed && !sealed.includes(TOKEN), 'the token is stored sealed');
    const shown = await page.evaluate(() => document.documentElement.outerHTML + document.body.innerText);
    assert.ok(!shown.includes(TOKEN.slice(0, 30)), 'the token never reaches the page');

    await page.locator('#adm-token-test').click();
    await message(page, 'Conectado à conta GRAFICABOAVISTA.', 'ok');
    const asked = (await s.mpRequests()).filter((r) => r.path === '/users/me');
    assert.equal(asked.at(-1)?.headers.authorization ?? asked.at(-1)?.headers.Authorization, `Bearer ${TOKEN}`);

    await s.failNext('Unauthorized');
    await page.locator('#adm-token-test').click();
    await eventually(async () => {
      const m = await panelMessage(page);
      return m.kind === 'red' && m.text !== 'Testando…' && m.text.length > 0;
    }, true, 'a refused token is shown as an error');

    await page.locator('#adm-token-remove').click();
    await message(page, 'Token removido.', 'ok');
    assert.equal(await textOf(page, 'adm-token-status'), 'Access Token: não configurado');
    assert.equal((await s.state()).sealedToken, undefined);
    await page.locator('#adm-token-test').click();
    await message(page, 'Salve o token primeiro.', 'red');
  });

  test('staff find a card terminal, choose it and switch it off', async () => {
    const { s, page } = await unlocked();
    await page.locator('#adm-point-search').click();
    await message(page, 'Salve o Access Token do Mercado Pago primeiro.', 'red');
    assert.equal(await page.locator('#adm-point-row').isHidden(), true);

    await s.setToken(TOKEN);
    await s.setTerminals([
      { id: 'PAX_A910__SMARTPOS1234', pos_id: 1, store_id: '1', external_pos_id: 'CX1', operating_mode: 'STANDALONE' },
      { id: 'NEWLAND_N950__N950NCB8012', pos_id: 2, store_id: '1', external_pos_id: 'CX2', operating_mode: '' },
    ]);
    assert.equal(await textOf(page, 'adm-point-status'),
      'Nenhuma maquininha ligada. O cliente paga só com Pix ou voucher.');
    assert.equal(await page.locator('#adm-point-off').isHidden(), true);

    await page.locator('#adm-point-search').click();
    await message(page, '2 maquininha(s) encontrada(s). Escolha e toque em Usar esta.', 'ok');
    const options = await page.locator('#adm-point-list option').evaluateAll(
      (list) => list.map((o) => [o.value, o.textContent]));
    assert.deepEqual(options, [
      ['PAX_A910__SMARTPOS1234', 'PAX_A910__SMARTPOS1234 (STANDALONE)'],
      ['NEWLAND_N950__N950NCB8012', 'NEWLAND_N950__N950NCB8012'],
    ]);

    await page.locator('#adm-point-list').selectOption('NEWLAND_N950__N950NCB8012');
    await page.getByRole('button', { name: 'Usar esta' }).click();
    await message(page, 'Maquininha ligada ao quiosque e colocada no modo de integração (PDV).', 'ok');
    assert.equal(await page.locator('#adm-point-row').isHidden(), true);
    assert.equal(await textOf(page, 'adm-point-status'), 'Maquininha em uso: NEWLAND_N950__N950NCB8012');
    assert.equal((await s.state()).pointTerminal, 'NEWLAND_N950__N950NCB8012');
    const setup = (await s.mpRequests()).filter((r) => r.method === 'PATCH').at(-1);
    assert.match(JSON.stringify(setup.body), /NEWLAND_N950__N950NCB8012.*PDV/);

    await page.locator('#adm-point-off').click();
    await message(page, 'Maquininha desligada do quiosque.', 'ok');
    assert.equal(await page.locator('#adm-point-off').isHidden(), true);
    assert.equal((await s.state()).pointTerminal, undefined);
  });

  test('staff choose the printer: offline ones are marked and the choice becomes the default', async () => {
    const { s, page } = await unlocked();
    const options = () => page.locator('#adm-printer option').evaluateAll(
      (list) => list.map((o) => [o.value, o.textContent, o.selected]));
    assert.deepEqual(await options(), [
      ['Balcao', 'Balcao', true], ['Caixa_1', 'Caixa_1', false], ['Parada', 'Parada (desligada)', false],
    ]);
    assert.equal(await textOf(page, 'adm-printer-note'),
      'O Dorvela imprime direto, sem janela, na impressora escolhida (ela vira a padrão do Linux).');

    await page.locator('#adm-printer').selectOption('Caixa_1');
    await message(page, 'Impressora escolhida.', 'ok');
    assert.deepEqual(await options(), [
      ['Balcao', 'Balcao', false], ['Caixa_1', 'Caixa_1', true], ['Parada', 'Parada (desligada)', false],
    ]);
    assert.equal(await cups.userDefault(s.home), 'Caixa_1');
    assert.equal((await s.state()).printer, 'Caixa_1');
  });

  test('the test page carries the icon, the name as text, the time and four exact colours', async () => {
    const name = '<i>Gráfica</i> Boa Vista';
    const { page } = await unlocked({ kioskName: name });
    const before = Date.now();
    await page.locator('#adm-test-page').click();
    await message(page, 'Página de teste enviada para a impressora.', 'ok');
    const prints = await page.evaluate(() => window.__testPrints);
    assert.equal(prints.length, 1);
    assert.equal(await page.locator('#print-root').innerHTML(), '', 'the print area is emptied');

    // Lay the printed sheet out again as the printer sees it.
    await page.evaluate((html) => { document.getElementById('print-root').innerHTML = html; }, prints[0].html);
    await page.emulateMedia({ media: 'print' });
    const sheet = await page.evaluate(() => {
      const root = document.getElementById('print-root');
      const box = (el) => { const r = el.getBoundingClientRect(); return [Math.round(r.width), Math.round(r.height)]; };
      const icon = root.querySelector('img');
      const nameEl = root.querySelector('.test-name');
      return {
        sheets: root.querySelectorAll('.print-sheet').length,
        icon: [icon.getAttribute('src'), ...box(icon)],
        name: nameEl.textContent,
        nameChildren: nameEl.children.length,
        nameStyle: [getComputedStyle(nameEl).fontSize, getComputedStyle(nameEl).fontWeight],
        lines: root.innerText.split('\n').map((l) => l.trim()).filter(Boolean),
        swatches: [...root.querySelectorAll('.test-swatch')].map((el) => {
          const st = getComputedStyle(el);
          return [st.backgroundColor, ...box(el), st.borderTopWidth, st.borderTopColor, st.printColorAdjust];
        }),
      };
    });
    await page.emulateMedia({ media: 'screen' });

    const mm = (n) => Math.round((n * 96) / 25.4);
    assert.equal(sheet.sheets, 1);
    assert.deepEqual(sheet.icon, ['icon.svg', mm(40), mm(40)]);
    assert.deepEqual([sheet.name, sheet.nameChildren], [name, 0]);
    assert.ok(Math.abs(parseFloat(sheet.nameStyle[0]) - (28 * 96) / 72) < 0.1, `name in 28 pt: ${sheet.nameStyle[0]}`);
    assert.equal(sheet.nameStyle[1], '700');
    assert.equal(sheet.lines[0], name);
    assert.equal(sheet.lines[1], 'Página de teste do Dorvela');
    assert.match(sheet.lines[2], /^\d{2}\/\d{2}\/\d{4},? \d{2}:\d{2}:\d{2}$/);
    const [day, month, year] = sheet.lines[2].split(/[/, ]+/);
    const printedDay = new Date(Number(year), Number(month) - 1, Number(day));
    assert.ok(Math.abs(printedDay - new Date(before).setHours(0, 0, 0, 0)) <= 86400000, sheet.lines[2]);
    const square = [mm(20), mm(20), '1px', 'rgb(0, 0, 0)', 'exact'];
    assert.deepEqual(sheet.swatches, [
      ['rgb(0, 0, 0)', ...square], ['rgb(0, 160, 233)', ...square],
      ['rgb(228, 0, 127)', ...square], ['rgb(255, 241, 0)', ...square],
    ]);
  });

  test('sync now shows the dashboard\'s refusal, then the sync time', async () => {
    const { s, page } = await unlocked();
    assert.equal(await textOf(page, 'adm-sync-status'), 'Ainda não sincronizou.');
    const refusal = 'Quiosque não cadastrado no painel.';
    await s.command({ cmd: 'dashboard.answerSync', status: 403, body: { error: refusal } });
    await page.getByRole('button', { name: 'Sincronizar agora' }).click();
    await message(page, `Erro: ${refusal}`, 'red');
    assert.equal(await textOf(page, 'adm-sync-status'), `Ainda não sincronizou. Erro: ${refusal}`);

    await page.getByRole('button', { name: 'Sincronizar agora' }).click();
    await message(page, 'Sincronizado.', 'ok');
    assert.match(await textOf(page, 'adm-sync-status'), /^Última sincronização: \d{2}\/\d{2}\/\d{4} \d{2}:\d{2}\.$/);
    assert.equal((await s.dashboardRequests('/api/kiosk/sync')).length, 2);
  });

  test('autostart follows the check box', async () => {
    const { s, page } = await unlocked();
    const entry = join(s.home, '.config/autostart/tamsel.desktop');
    assert.equal(await page.locator('#adm-autostart').isChecked(), false);
    await page.getByLabel('Abrir este app ao ligar o computador').check();
    await eventually(() => existsSync(entry), true, 'the autostart entry');
    await eventually(async () => (await s.call('/api/admin/info')).json.autostart, true, 'autostart on');
    await page.getByLabel('Abrir este app ao ligar o computador').uncheck();
    await eventually(() => existsSync(entry), false, 'the autostart entry removed');
    assert.equal(await page.locator('#adm-autostart').isChecked(), false);
  });

  test('after the admin window closes, the next action leads back to the gate', async () => {
    const { s, page } = await unlocked();
    const syncsBefore = (await s.dashboardRequests('/api/kiosk/sync')).length;
    await s.advanceClock(ADMIN_WINDOW_MS + 1000);
    await page.getByRole('button', { name: 'Sincronizar agora' }).click();
    await eventually(() => gateView(page), {
      gate: true, panel: false, title: 'Configurações', help: LOCKED, error: null, dots: 0,
    }, 'the locked gate');
    assert.equal((await s.dashboardRequests('/api/kiosk/sync')).length, syncsBefore);

    await submitDigits(page, PIN);
    await page.locator('#admin-panel').waitFor({ state: 'visible' });

    // A PIN change whose window closes before the confirmation goes back to its first step.
    const NEW_PIN = '80604020';
    await page.getByRole('button', { name: 'Trocar PIN' }).click();
    let view = await gateView(page);
    assert.deepEqual([view.title, view.help, view.gate], ['Criar PIN do atendente', 'Digite o novo PIN (6 a 12 números).', true]);
    await submitDigits(page, NEW_PIN);
    assert.equal((await gateView(page)).help, CONFIRM_HELP);
    await s.advanceClock(ADMIN_WINDOW_MS + 1000);
    const hashBefore = (await s.state()).pinHash;
    await submitDigits(page, NEW_PIN);
    await eventually(() => gateView(page), {
      gate: true, panel: false, title: 'Criar PIN do atendente', help: CREATE_HELP, error: LOCKED, dots: 0,
    }, 'the change refused by the closed window');
    assert.equal((await s.state()).pinHash, hashBefore);
  });

  test('staff change the PIN; the old one no longer opens the panel', async () => {
    const { s, page } = await unlocked();
    const NEW_PIN = '80604020';
    await page.getByRole('button', { name: 'Trocar PIN' }).click();
    await submitDigits(page, NEW_PIN);
    await submitDigits(page, '80604021');
    await eventually(async () => {
      const v = await gateView(page);
      return [v.help, v.error];
    }, [CREATE_HELP, 'Os dois PINs não são iguais.'], 'a wrong confirmation');
    await submitDigits(page, NEW_PIN);
    await submitDigits(page, NEW_PIN);
    await message(page, 'PIN salvo.', 'ok');

    await page.locator('#adm-back').click();
    await openGate(page);
    await submitDigits(page, PIN);
    await eventually(async () => (await gateView(page)).error, 'PIN incorreto. 4 tentativa(s) restante(s).', 'the old PIN');
    await submitDigits(page, NEW_PIN);
    await page.locator('#admin-panel').waitFor({ state: 'visible' });
    assert.equal((await s.state()).pinFailures, 0);
  });

  test('"Fechar o app" ends the service and leaves one line on the page', async () => {
    const { s, page } = await unlocked();
    await page.getByRole('button', { name: 'Fechar o app' }).click();
    await eventually(() => page.evaluate(() => document.body.innerText.trim()), 'Dorvela fechado.', 'the closed page');
    assert.equal(await page.locator('body > *').count(), 1);
    const style = await page.locator('.closed-line').evaluate((el) => {
      const st = getComputedStyle(el);
      return [st.fontSize, st.marginTop, st.marginLeft];
    });
    assert.deepEqual(style, ['24px', '40px', '40px']);
    await eventually(async () => (await s.command({ cmd: 'state' })).quitCalled, true, 'the service quit');
  });

  for (const [shape, viewport] of [['landscape', LANDSCAPE], ['portrait', PORTRAIT]]) {
    test(`gate and panel fit the ${shape} screen with large touch targets`, async () => {
      await mkdir(SHOTS, { recursive: true });
      const s = await kiosk({ kioskName: 'Gráfica Boa Vista', pricePerPageCents: 75, wifiName: 'BoaVista-Clientes' });
      await s.setToken(TOKEN);
      await s.setPointTerminal('NEWLAND_N950__N950NCB801293324');
      await setPinDirectly(s, PIN);
      await s.call('/api/admin/lock', {});
      const page = await open(s, viewport);
      await openGate(page);
      await typeDigits(page, '1234');
      await submitDigits(page, '');
      await eventually(async () => (await gateView(page)).error !== null, true, 'the wrong PIN');
      await typeDigits(page, '1234');
      await page.screenshot({ path: join(SHOTS, `admin-gate-${shape}.png`) });
      assert.deepEqual(await seriousViolations(page, { rules: KIOSK_PAGE_RULES }), [], `axe on the gate at ${shape}`);
      const dots = page.getByRole('img', { name: '4 números digitados', exact: true });
      assert.equal(await dots.getAttribute('id'), 'pin-dots');

      const gate = await page.evaluate(() => {
        const keys = [...document.querySelectorAll('#pin-keys .pin-key')];
        const tops = new Set(keys.map((k) => Math.round(k.getBoundingClientRect().top)));
        const card = document.querySelector('.pin-card').getBoundingClientRect();
        return {
          labels: keys.map((k) => k.textContent),
          sizes: [...new Set(keys.map((k) => `${k.offsetWidth}x${k.offsetHeight}`))],
          rows: tops.size,
          card: Math.round(card.width),
          centred: Math.abs(card.left + card.width / 2 - innerWidth / 2) < 2,
          okColour: getComputedStyle(keys[11]).backgroundColor,
          dot: (() => { const d = document.querySelector('.pin-dot'); return `${d.offsetWidth}x${d.offsetHeight}`; })(),
          back: document.getElementById('pin-back').offsetHeight,
        };
      });
      assert.deepEqual(gate, {
        labels: ['1', '2', '3', '4', '5', '6', '7', '8', '9', '⌫', '0', 'OK'],
        sizes: ['88x72'], rows: 4, card: 420, centred: true, okColour: 'rgb(79, 70, 229)', dot: '18x18', back: gate.back,
      });
      assert.ok(gate.back >= 56, `"Voltar ao quiosque" is ${gate.back} px high`);

      for (let i = 0; i < 4; i++) await key(page, 'Apagar').click();
      await submitDigits(page, PIN);
      await page.locator('#admin-panel').waitFor({ state: 'visible' });
      await page.locator('#adm-sync').click();
      await message(page, 'Sincronizado.', 'ok');
      await page.screenshot({ path: join(SHOTS, `admin-panel-${shape}.png`) });
      assert.deepEqual(await seriousViolations(page, { rules: KIOSK_PAGE_RULES }), [], `axe on the panel at ${shape}`);
      await page.locator('#admin-panel').evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
      await page.screenshot({ path: join(SHOTS, `admin-panel-${shape}-end.png`) });

      const panel = await page.evaluate(() => {
        const visible = (el) => el.offsetParent !== null;
        const cards = [...document.querySelectorAll('#admin-panel .admin-card')].map((c) => c.getBoundingClientRect());
        const boxes = cards.map((r) => [r.left, r.top, r.right, r.bottom]);
        let overlaps = 0;
        for (let i = 0; i < boxes.length; i++) {
          for (let j = i + 1; j < boxes.length; j++) {
            const [a, b] = [boxes[i], boxes[j]];
            if (a[0] < b[2] && b[0] < a[2] && a[1] < b[3] && b[1] < a[3]) overlaps++;
          }
        }
        const controls = [...document.querySelectorAll('#admin-panel button, #admin-panel input:not([type=checkbox]), #admin-panel select, #admin-panel label.check')]
          .filter(visible);
        const clipped = [...document.querySelectorAll('#admin-panel *')].filter(visible)
          .filter((el) => el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX !== 'visible')
          .map((el) => el.id || el.className);
        const spill = [...document.querySelectorAll('#admin-panel .admin-card *')].filter(visible).filter((el) => {
          const r = el.getBoundingClientRect();
          const c = el.closest('.admin-card').getBoundingClientRect();
          return r.right > c.right + 0.5 || r.left < c.left - 0.5;
        }).map((el) => el.id || el.textContent.slice(0, 30));
        return {
          cards: cards.length,
          columns: new Set(cards.map((r) => Math.round(r.left))).size,
          narrowest: Math.min(...cards.map((r) => r.width)),
          radius: [...new Set([...document.querySelectorAll('.admin-card')].map((c) => getComputedStyle(c).borderRadius))],
          overlaps,
          lowest: Math.min(...controls.map((el) => el.getBoundingClientRect().height)),
          pageScroll: document.documentElement.scrollWidth > innerWidth,
          clipped,
          spill,
        };
      });
      assert.equal(panel.cards, 7);
      if (viewport.width < 1000) assert.equal(panel.columns, 1);
      else assert.ok(panel.columns >= 3, `${panel.columns} columns`);
      assert.ok(panel.narrowest >= 340, `narrowest card ${panel.narrowest} px`);
      assert.deepEqual(panel.radius, ['18px']);
      assert.equal(panel.overlaps, 0);
      assert.ok(panel.lowest >= 56, `lowest control ${panel.lowest} px`);
      assert.equal(panel.pageScroll, false);
      assert.deepEqual(panel.clipped, []);
      assert.deepEqual(panel.spill, []);
    });
  }
});
