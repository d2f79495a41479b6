// Every customer screen at the two screen shapes the kiosk ships on (1920 × 1080 landscape,
// 900 × 1600 portrait): nothing runs off the screen, button texts fit, touch targets have
// their sizes, axe-core finds nothing serious or critical and disabled buttons stay readable.
// Screenshots go to TAMSEL_SCREENSHOTS (default build/screenshots) for a look.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { KIOSK_PAGE_RULES, dimDisabledButtons, seriousViolations } from './lib/a11y.mjs';
import { launchChromium } from './lib/chromium.mjs';
import { LANDSCAPE, PORTRAIT, addFixture, openScreen } from './lib/kiosk_screen.mjs';
import { eventually } from './lib/page_helpers.mjs';
import { startServices } from './lib/services.mjs';

const SHOTS = process.env.TAMSEL_SCREENSHOTS || join(process.cwd(), 'build', 'screenshots');
const TOKEN = 'APP_USR-1234567890123456-121512-0123456789abcdef0123456789abcdef-123456789';

// Minimum sizes of the touch targets, in CSS pixels: [selector, width, height].
const TARGETS = [
  ['.btn', 0, 56],
  ['.footer .btn.primary', 0, 72],
  ['.btn.round', 72, 72],
  ['.method', 0, 96],
  ['.method-icon', 64, 64],
  ['.tile-remove', 44, 44],
  ['.preview-pick', 0, 56],
  ['.rkey', 88, 72],
];

// Returns the layout faults of the visible screen: elements outside the window, buttons
// whose text does not fit, and touch targets below their size.
function layoutFaults(page, { targets, keySize }) {
  return page.evaluate(({ targets, keySize }) => {
    const faults = [];
    const visible = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
    const label = (el) => `${el.tagName.toLowerCase()}#${el.id}.${el.className} "${el.textContent.trim().slice(0, 30)}"`;
    const screen = [...document.querySelectorAll('#main > .screen')].find((s) => !s.hidden);
    if (document.documentElement.scrollWidth > innerWidth) faults.push('the page scrolls sideways');
    for (const el of screen.querySelectorAll('*')) {
      if (!visible(el) || el.closest('svg') && el.tagName !== 'svg') continue;
      const r = el.getBoundingClientRect();
      if (r.left < -1 || r.right > innerWidth + 1) faults.push(`off screen: ${label(el)}`);
      // The screen's body scrolls up and down only: anything wider is cut off at its sides.
      const body = el.closest('.screen-body');
      const b = body?.getBoundingClientRect();
      if (b && (r.left < b.left - 1 || r.right > b.right + 1)) faults.push(`cut off at the side: ${label(el)}`);
    }
    for (const el of screen.querySelectorAll('button, .btn')) {
      if (visible(el) && el.scrollWidth > el.clientWidth + 1) faults.push(`text does not fit: ${label(el)}`);
    }
    for (const [selector, w, h] of targets) {
      for (const el of screen.querySelectorAll(selector)) {
        if (!visible(el)) continue;
        const r = el.getBoundingClientRect();
        if (r.width < w - 0.5 || r.height < h - 0.5) faults.push(`${selector} is ${r.width}×${r.height}: ${label(el)}`);
      }
    }
    for (const key of screen.querySelectorAll('.vkey:not(.wide)')) {
      const r = key.getBoundingClientRect();
      if (Math.round(r.width) !== keySize || Math.round(r.height) !== keySize) faults.push(`voucher key ${r.width}×${r.height}`);
    }
    return faults;
  }, { targets, keySize });
}

for (const [shape, viewport] of [['landscape', LANDSCAPE], ['portrait', PORTRAIT]]) {
  describe(`kiosk screens, ${shape} ${viewport.width}×${viewport.height}`, () => {
    let browser;
    let services;
    let page;

    before(async () => {
      mkdirSync(SHOTS, { recursive: true });
      browser = await launchChromium();
      services = await startServices({
        kiosk: true,
        settings: {
          kioskName: 'Papelaria Boa Vista — Centro', pricePerPageCents: 150, payerEmail: 'loja@example.com',
          wifiName: 'BoaVista-Clientes', wifiPassword: 'imprimir2026',
        },
      });
      await services.command({ cmd: 'token', token: TOKEN });
      await services.command({ cmd: 'setPointTerminal', id: 'PAX_A910__SMARTPOS1234567890' });
      ({ page } = await openScreen(browser, services.api, { viewport }));
    });
    after(async () => {
      await browser?.close();
      await services?.stop();
    });

    // Saves the screenshot of `name` and checks its layout and its accessibility.
    async function check(name) {
      await page.waitForTimeout(300); // let the spinner and images settle for the picture
      await page.screenshot({ path: join(SHOTS, `${shape}-${name}.png`) });
      const keySize = viewport.width >= 1000 ? 64 : 56;
      assert.deepEqual(await layoutFaults(page, { targets: TARGETS, keySize }), [], `${name} at ${shape}`);
      await checkAccess(name);
    }

    async function checkAccess(name) {
      assert.deepEqual(await seriousViolations(page, { rules: KIOSK_PAGE_RULES }), [], `axe on ${name} at ${shape}`);
      assert.deepEqual(await dimDisabledButtons(page), [], `disabled buttons on ${name} at ${shape}`);
    }

    test('welcome, select, review, method, pay, voucher and status screens', async () => {
      await page.locator('#wifi-card svg').waitFor();
      await check('welcome');

      await page.getByRole('button', { name: 'Toque para imprimir' }).click();
      await page.locator('#local-qr svg, #local-error:not([hidden])').first().waitFor();
      assert.equal(await page.locator('#btn-continue').isDisabled(), true);
      await checkAccess('select, empty');
      await addFixture(services.api, services.key, 'three_pages.pdf', 'application/pdf');
      await addFixture(services.api, services.key, 'landscape.jpg', 'image/jpeg');
      await addFixture(services.api, services.key, 'damaged.pdf', 'application/pdf');
      await eventually(() => page.locator('.tile-info').count(), 3, 'tiles');
      await eventually(() => page.getByRole('button', { name: 'Continuar' }).isEnabled(), true, 'read', 30000);
      // Each remove button names its file.
      assert.deepEqual(await page.locator('.tile-remove').evaluateAll((all) => all.map((b) => b.getAttribute('aria-label'))),
        ['Remover three_pages', 'Remover landscape', 'Remover damaged']);
      await check('select');

      await page.getByRole('button', { name: 'Continuar' }).click();
      await page.getByRole('button', { name: 'Mais uma cópia' }).click();
      await eventually(() => page.locator('.preview-look img').count(), 4, 'previews of the pages', 30000);
      await page.getByRole('button', { name: 'Imprimir a página 2' }).click();
      await check('review');

      await page.getByRole('button', { name: 'Digitar páginas de three_pages' }).click();
      for (const k of '1-4') await page.locator('#range-keys').getByRole('button', { name: k, exact: true }).click();
      await page.getByRole('button', { name: 'Aplicar' }).click();
      await page.locator('#range-error').waitFor();
      await check('review-range');
      await page.getByRole('button', { name: 'Cancelar' }).click();

      await page.getByRole('button', { name: 'Ver a página 3 de three_pages maior' }).click();
      await page.locator('#page-view img').waitFor();
      await check('review-page');
      await page.getByRole('button', { name: 'Fechar' }).click();

      // Its last pages taken out: asked first, then the file stays listed, greyed; brought back
      // with every page, then page 2 left out again for the screens that follow.
      await page.getByRole('button', { name: 'Imprimir a página 1' }).click();
      await page.getByRole('button', { name: 'Imprimir a página 3' }).click();
      await page.getByRole('alertdialog', { name: 'Tirar three_pages do pedido?' }).waitFor();
      await check('review-confirm');
      await page.getByRole('button', { name: 'Tirar', exact: true }).click();
      await page.getByRole('button', { name: 'Incluir de novo' }).waitFor();
      await check('review-out');
      await page.getByRole('button', { name: 'Incluir de novo' }).click();
      await page.getByRole('button', { name: 'Imprimir a página 2' }).click();

      await page.getByRole('button', { name: /^Pagar/ }).click();
      await page.getByRole('button', { name: /^Voucher/ }).waitFor();
      await check('method');

      await page.getByRole('button', { name: /^Pix/ }).click();
      await page.locator('#pay-picture svg').waitFor();
      await check('pay-pix');

      await page.getByRole('button', { name: 'Cancelar' }).click();
      await page.getByRole('button', { name: /^Pagar/ }).click();
      await page.getByRole('button', { name: /^Cartão/ }).click();
      await page.getByRole('heading', { name: 'Pague na maquininha' }).waitFor();
      await check('pay-card');

      await page.getByRole('button', { name: 'Cancelar' }).click();
      await page.getByRole('button', { name: /^Pagar/ }).click();
      await page.getByRole('button', { name: /^Voucher/ }).click();
      for (const k of 'ABCD') await page.locator('#voucher-keys button', { hasText: new RegExp(`^${k}$`) }).click();
      assert.equal(await page.locator('#btn-voucher-use').isDisabled(), true);
      await check('voucher');

      await services.command({ cmd: 'settings', settings: { pricePerPageCents: 0 } });
      await page.locator('#btn-voucher-back').click(); // to the methods
      await page.locator('#btn-method-back').click(); // to the review
      await page.locator('#btn-review-back').click(); // to the select screen
      await eventually(() => page.getByRole('button', { name: 'Continuar' }).isEnabled(), true, 'read', 30000);
      await page.getByRole('button', { name: 'Continuar' }).click();
      await page.getByRole('button', { name: 'Imprimir', exact: true }).click();
      await eventually(() => page.locator('#status-title').textContent(), 'Pronto!', 'printed', 30000);
      await check('status');
    });
  });
}
