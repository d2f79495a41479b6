// Customers see the pages they pay for and choose the pages of a PDF on the review: each a
// short story, Chromium against the real service with the fake outside services on loopback.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';

import { launchChromium } from './lib/chromium.mjs';
import { LANDSCAPE, PORTRAIT, addFixture, near, openScreen, printsOf } from './lib/kiosk_screen.mjs';
import { eventually } from './lib/page_helpers.mjs';
import { startServices } from './lib/services.mjs';

// The colours of the pages of twelve_pages.pdf (make_fixtures.py), in 0…255.
const TWELVE = [
  [0.9, 0.1, 0.1], [0.1, 0.7, 0.2], [0.1, 0.2, 0.9], [0.9, 0.8, 0.1],
  [0.6, 0.1, 0.7], [0.1, 0.7, 0.8], [0.9, 0.5, 0.1], [0.5, 0.3, 0.1],
  [0.4, 0.4, 0.4], [0.9, 0.4, 0.7], [0.1, 0.3, 0.2], [0.5, 0.8, 0.5],
].map((rgb) => rgb.map((v) => Math.round(v * 255)));
const MALFORMED = 'Não entendi as páginas. Use números, traço e vírgula, como 1-3, 5.';
const OUT_OF_RANGE = 'Este arquivo tem 12 página(s). Escolha páginas de 1 a 12.';

describe('choosing pages on the review', () => {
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

  // Starts the service with `settings`, opens the kiosk screen, starts a visit with the
  // fixtures `files` ([name, type, tile text]) and goes on to the review once all are read.
  async function reviewWith(settings, files, { viewport = LANDSCAPE } = {}) {
    services = await startServices({ kiosk: true, settings });
    ({ context, page } = await openScreen(browser, services.api, { viewport }));
    await eventually(() => page.locator('#kiosk-name').textContent(), 'Estação de Impressão', 'state read');
    await page.getByRole('button', { name: 'Toque para imprimir' }).click();
    for (const [name, type] of files) {
      const answer = await addFixture(services.api, services.key, name, type);
      assert.equal(answer.ok, true, JSON.stringify(answer));
    }
    await eventually(() => page.locator('.tile-info').allTextContents(), files.map((f) => f[2]), 'tiles', 90000);
    await page.getByRole('button', { name: 'Continuar' }).click();
    await page.getByRole('heading', { name: 'Confira sua impressão' }).waitFor();
  }

  const group = (name) => page.getByRole('region', { name });
  const pick = (file, n) => group(file).getByRole('button', { name: `Imprimir a página ${n}`, exact: true });
  const pressed = (file) => group(file).locator('.preview-pick').evaluateAll(
    (all) => all.map((b) => b.getAttribute('aria-pressed') === 'true'));
  const text = (id) => page.locator(`#${id}`).textContent();
  const statusTitle = () => text('status-title');

  // Types `keys` on the range keypad of `file` and applies them.
  async function typeRange(file, keys) {
    await group(file).getByRole('button', { name: `Digitar páginas de ${file}` }).click();
    const pad = page.getByRole('dialog', { name: `Páginas de ${file}` });
    await pad.waitFor();
    for (const key of keys) {
      await pad.locator('#range-keys').getByRole('button', { name: key === '⌫' ? 'Apagar' : key, exact: true }).click();
    }
    await pad.getByRole('button', { name: 'Aplicar' }).click();
    return pad;
  }

  // The job of the last print, as the dashboard received it or the kiosk still queues it.
  async function lastJob() {
    await services.waitSynced(1);
    const delivered = (await services.syncBodies()).flatMap((body) => body.jobs || []);
    return [...(await services.jobs() || []), ...delivered].at(-1);
  }

  // Asserts that `sheets` are pages `numbers` of twelve_pages.pdf, `copies` times in a row.
  function assertPages(sheets, numbers, copies) {
    assert.equal(sheets.length, numbers.length * copies, 'chosen pages × copies sheets');
    sheets.forEach((sheet, i) => {
      const n = numbers[i % numbers.length];
      const others = TWELVE.filter((_, k) => k !== n - 1 && near(sheet.center, TWELVE[k]));
      assert.ok(near(sheet.center, TWELVE[n - 1]) && others.length === 0,
        `sheet ${i + 1} is page ${n}: centre ${sheet.center}`);
    });
  }

  test('pages tapped off are neither counted nor printed; a file with no page left leaves the order', async () => {
    await reviewWith({ pricePerPageCents: 0 }, [
      ['twelve_pages.pdf', 'application/pdf', '12 página(s)'],
      ['three_pages.pdf', 'application/pdf', '3 página(s)'],
    ]);
    assert.equal(await page.locator('#rv-pages').textContent(), '15');
    // Every page is shown, numbered, and drawn as a preview.
    assert.deepEqual(await pressed('twelve_pages'), Array(12).fill(true));
    assert.deepEqual(await group('twelve_pages').locator('.pick-number').allTextContents(),
      ['1', '2', '3', '4', '5', '6', '7', '8', '9', '10', '11', '12']);
    await eventually(() => page.locator('.preview-look img').count(), 15, 'previews drawn', 60000);
    // The sheets drawn for the previews are the ones printed: a changed choice draws nothing again.
    const twelve = (await services.items()).find((i) => i.name === 'twelve_pages');
    const drawn = await page.evaluate(async (id) => {
      const { preparedSheet, sheetKey } = await import('/prepare.js');
      return Array.from({ length: 12 }, (_, i) => preparedSheet(sheetKey(id, i + 1)));
    }, twelve.id);
    assert.ok(drawn.every((sheet) => sheet.startsWith('blob:')), 'every page drawn once the previews show');
    await page.evaluate(() => {
      const record = window.print;
      window.print = () => {
        window.__printedSources = [...document.querySelectorAll('#print-root img')].map((img) => img.src);
        record();
      };
    });

    // Touching a preview shows the page large.
    await group('twelve_pages').getByRole('button', { name: 'Ver a página 7 de twelve_pages maior' }).click();
    const view = page.getByRole('dialog', { name: 'twelve_pages · página 7 de 12' });
    await view.waitFor();
    const large = await view.locator('img').evaluate(async (img) => {
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      c.getContext('2d').drawImage(img, 0, 0);
      return { width: img.naturalWidth, pixel: Array.from(c.getContext('2d').getImageData(c.width / 2, c.height / 2, 1, 1).data.slice(0, 3)) };
    });
    assert.ok(large.width > 1000 && near(large.pixel, TWELVE[6]), `page 7 seen large: ${JSON.stringify(large)}`);
    // The page can be taken out and put back from there: the button says what it will do, and
    // the page says whether it will print.
    const viewPick = view.locator('#btn-page-view-pick');
    assert.equal(await viewPick.textContent(), 'Não imprimir esta página');
    assert.equal(await view.locator('#page-view-state').textContent(), '✓ Esta página será impressa');
    await viewPick.click();
    assert.equal(await viewPick.textContent(), 'Imprimir esta página');
    assert.equal(await view.locator('#page-view-state').textContent(), 'Esta página não será impressa');
    assert.equal(await view.locator('#page-view-img').evaluate((el) => el.classList.contains('off')), true);
    assert.equal(await page.locator('#rv-pages').textContent(), '14');
    await viewPick.click();
    assert.equal(await viewPick.textContent(), 'Não imprimir esta página');
    assert.equal(await view.locator('#page-view-img').evaluate((el) => el.classList.contains('off')), false);
    assert.equal(await page.locator('#rv-pages').textContent(), '15');
    await view.getByRole('button', { name: 'Fechar' }).click();
    await view.waitFor({ state: 'hidden' });

    for (const n of [1, 4, 5, 6, 8, 9, 10, 11, 12]) await pick('twelve_pages', n).click();
    assert.deepEqual(await pressed('twelve_pages'), TWELVE.map((_, k) => [2, 3, 7].includes(k + 1)));
    assert.equal(await group('twelve_pages').locator('.group-info').textContent(), '3 de 12 páginas: 2-3, 7');
    assert.equal(await page.locator('#rv-pages').textContent(), '6');
    assert.equal(await page.locator('#rv-sheets').textContent(), '6 página(s) no total');

    // No page of three_pages: asked first, it leaves the order and stays listed, greyed.
    for (const n of [1, 2, 3]) await pick('three_pages', n).click();
    await page.getByRole('alertdialog', { name: 'Tirar three_pages do pedido?' })
      .getByRole('button', { name: 'Tirar', exact: true }).click();
    assert.equal(await group('three_pages').getByRole('button', { name: 'Incluir de novo' }).isVisible(), true);
    assert.equal(await page.locator('#rv-files').textContent(), '1');
    assert.equal(await page.locator('#rv-pages').textContent(), '3');

    await page.getByRole('button', { name: 'Imprimir', exact: true }).click();
    await eventually(statusTitle, 'Pronto!', 'printed', 90000);
    const prints = await printsOf(page);
    assert.equal(prints.length, 1, 'one print call');
    assertPages(prints[0], [2, 3, 7], 1);
    assert.deepEqual(await page.evaluate(() => window.__printedSources), [drawn[1], drawn[2], drawn[6]],
      'the sheets drawn before the choice changed are printed, none drawn again');
    const job = await lastJob();
    assert.equal(job.pages, 3);
    assert.equal(job.copies, 1);
    assert.equal(job.success, true);
  });

  test('several files: a jump list, each group named large, a file taken out after asking and brought back with the other choices and copies kept', async () => {
    await reviewWith({ pricePerPageCents: 0 }, [
      ['twelve_pages.pdf', 'application/pdf', '12 página(s)'],
      ['three_pages.pdf', 'application/pdf', '3 página(s)'],
      ['landscape.jpg', 'image/jpeg', '1 página(s)'],
    ], { viewport: PORTRAIT });
    // The short list at the top names every file and jumps to its pages.
    const jump = page.getByRole('navigation', { name: 'Arquivos do pedido' });
    assert.equal(await jump.textContent(), '3 arquivos: twelve_pages, three_pages, landscape');
    const body = page.locator('#s-review .screen-body');
    const top = async (file) => (await group(file).boundingBox()).y - (await body.boundingBox()).y;
    const height = async () => (await body.boundingBox()).height;
    // The photo's group starts below the screen; its name in the list brings it into view.
    await body.evaluate((el) => { el.scrollTop = 0; });
    assert.ok(await top('landscape') > await height(), 'the photo starts out of view');
    await jump.getByRole('button', { name: 'landscape', exact: true }).click();
    await eventually(async () => {
      const y = await top('landscape');
      return y >= -1 && y < (await height()) - 200;
    }, true, 'the photo\'s group in view', 10000);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'landscape');
    await jump.getByRole('button', { name: 'twelve_pages', exact: true }).click();
    await eventually(async () => {
      const y = await top('twelve_pages');
      return y >= -1 && y < (await height()) - 200;
    }, true, 'the first group in view again', 10000);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'twelve_pages');
    // Each group starts with its name and its page count, in large type.
    for (const [file, info] of [['twelve_pages', 'Todas as 12 páginas'], ['three_pages', 'Todas as 3 páginas'],
      ['landscape', 'Foto · 1 página']]) {
      const head = group(file).locator('.group-head');
      assert.equal(await head.locator('.group-name').textContent(), file);
      assert.equal(await head.locator('.group-info').textContent(), info);
      const sizes = await head.evaluate((el) => [...el.children].map((c) => parseFloat(getComputedStyle(c).fontSize)));
      assert.ok(sizes[0] >= 28 && sizes[1] >= 22, `${file}: name and count at ${sizes} px`);
    }

    // Choices on the other files and a second copy, then three_pages down to its last page.
    for (const n of [2, 3]) await pick('twelve_pages', n).click();
    await page.getByRole('button', { name: 'Mais uma cópia' }).click();
    for (const n of [1, 2]) await pick('three_pages', n).click();
    assert.equal(await page.locator('#rv-pages').textContent(), '12');
    // Its last page asks first; "Manter" keeps everything as it was.
    await pick('three_pages', 3).click();
    const ask = page.getByRole('alertdialog', { name: 'Tirar three_pages do pedido?' });
    await ask.waitFor();
    await ask.getByRole('button', { name: 'Manter' }).click();
    await ask.waitFor({ state: 'detached' });
    assert.deepEqual(await pressed('three_pages'), [false, false, true]);
    assert.equal(await page.locator('#rv-pages').textContent(), '12');
    // "Tirar": the file stays listed, greyed, and is neither counted nor priced.
    await pick('three_pages', 3).click();
    await ask.getByRole('button', { name: 'Tirar', exact: true }).click();
    await ask.waitFor({ state: 'detached' });
    const out = group('three_pages');
    assert.equal(await out.locator('.group-info').textContent(), 'Fora do pedido');
    assert.equal(await out.evaluate((el) => el.classList.contains('out')), true);
    assert.equal(await out.locator('.preview').first().isVisible(), false, 'its pages are put away');
    assert.equal(await page.locator('#rv-files').textContent(), '2');
    assert.equal(await page.locator('#rv-pages').textContent(), '11');
    assert.equal(await page.locator('#rv-sheets').textContent(), '22 página(s) no total');
    assert.equal(await jump.textContent(), '3 arquivos: twelve_pages, three_pages, landscape');
    // "Incluir de novo": back with every page, in its place; the copies and the other choice kept.
    await out.getByRole('button', { name: 'Incluir de novo' }).click();
    assert.equal(await out.evaluate((el) => el.classList.contains('out')), false);
    assert.deepEqual(await pressed('three_pages'), [true, true, true]);
    assert.deepEqual(await pressed('twelve_pages'), TWELVE.map((_, k) => ![2, 3].includes(k + 1)));
    assert.equal(await page.locator('#rv-copies').textContent(), '2');
    assert.equal(await page.locator('#rv-files').textContent(), '3');
    assert.equal(await page.locator('#rv-pages').textContent(), '14');
    assert.deepEqual(await page.locator('.page-group .group-name').allTextContents(),
      ['twelve_pages', 'three_pages', 'landscape']);

    // What prints is what the review shows: 10 + 3 + 1 pages, twice.
    await page.getByRole('button', { name: 'Imprimir', exact: true }).click();
    await eventually(statusTitle, 'Pronto!', 'printed', 90000);
    const prints = await printsOf(page);
    assert.equal(prints.length, 1);
    assert.equal(prints[0].length, 28);
    const job = await lastJob();
    assert.deepEqual([job.items, job.pages, job.copies, job.success], [3, 14, 2, true]);
  });

  test('pages not chosen are veiled, "Todas as páginas" shows when it is in effect, the numbers stay centred and the keypad shows the range as typed', async () => {
    await reviewWith({ pricePerPageCents: 0 }, [['twelve_pages.pdf', 'application/pdf', '12 página(s)']]);
    await eventually(() => page.locator('.preview-look img').count(), 12, 'previews drawn', 60000);
    const preview = (n) => group('twelve_pages').locator('.preview').nth(n - 1);
    // The veil over a page and the centre of its number, as the screen shows them.
    const look = (n) => preview(n).evaluate((el) => {
      const veil = el.querySelector('.preview-veil');
      const shown = getComputedStyle(veil).display !== 'none';
      const v = veil.getBoundingClientRect();
      const l = el.querySelector('.preview-look').getBoundingClientRect();
      const pick = el.querySelector('.preview-pick').getBoundingClientRect();
      const digit = el.querySelector('.pick-number').getBoundingClientRect();
      return {
        veiled: shown && v.width >= l.width - 1 && v.height >= l.height - 1,
        text: shown ? veil.textContent : '',
        alpha: Number((getComputedStyle(veil).backgroundColor.match(/[\d.]+(?=\))/) || [0])[0]),
        offCentre: Math.abs((digit.left + digit.right) / 2 - (pick.left + pick.right) / 2),
      };
    });
    const all = group('twelve_pages').getByRole('button', { name: 'Todas as páginas' });
    const allLooks = () => all.evaluate((el) => ({
      pressed: el.getAttribute('aria-pressed'), text: el.innerText.trim(), background: getComputedStyle(el).backgroundColor,
    }));
    const chosenAll = await allLooks();
    assert.equal(chosenAll.pressed, 'true');
    assert.match(chosenAll.text, /^✓\s*Todas as páginas$/);
    const on = await look(4);
    assert.equal(on.veiled, false, 'a chosen page has no veil');
    assert.ok(on.offCentre <= 1.5, `the number of a chosen page is ${on.offCentre}px off centre`);

    await pick('twelve_pages', 4).click();
    const off = await look(4);
    assert.equal(off.veiled, true, 'a page not chosen is covered');
    assert.equal(off.text, 'Não será impressa');
    assert.ok(off.alpha >= 0.6, `the veil is strong: alpha ${off.alpha}`);
    assert.ok(off.offCentre <= 1.5, `the number of a page not chosen is ${off.offCentre}px off centre`);
    assert.equal((await look(5)).veiled, false);
    const notAll = await allLooks();
    assert.equal(notAll.pressed, 'false');
    assert.equal(notAll.text, 'Todas as páginas', 'no check mark while not in effect');
    assert.notEqual(notAll.background, chosenAll.background, '"Todas as páginas" looks different in effect');

    // The keypad's display shows the range as typed, the dash as narrow as it is in text.
    await group('twelve_pages').getByRole('button', { name: 'Digitar páginas de twelve_pages' }).click();
    const pad = page.getByRole('dialog', { name: 'Páginas de twelve_pages' });
    await pad.waitFor();
    assert.equal(await pad.locator('#range-text').textContent(), '1-3, 5-12', 'opens on the current choice');
    for (let i = 0; i < 9; i++) await pad.getByRole('button', { name: 'Apagar' }).click();
    for (const key of '1-3,5') await pad.locator('#range-keys').getByRole('button', { name: key, exact: true }).click();
    assert.equal(await pad.locator('#range-text').textContent(), '1-3, 5');
    const widths = await pad.locator('#range-text').evaluate((el) => {
      const measure = (text) => {
        const span = document.createElement('span');
        span.textContent = text;
        el.append(span);
        const w = span.getBoundingClientRect().width;
        span.remove();
        return w;
      };
      return { dash: measure('-'), digit: measure('8') };
    });
    assert.ok(widths.dash < widths.digit * 0.8, `the dash is ${widths.dash}px against ${widths.digit}px for a digit`);
    await pad.getByRole('button', { name: 'Aplicar' }).click();
    assert.equal(await group('twelve_pages').locator('.group-info').textContent(), '4 de 12 páginas: 1-3, 5');
  });

  test('a range on the keypad: refused when malformed or out of bounds, "Todas as páginas" restores, the voucher pays for the chosen pages', async () => {
    await reviewWith({ pricePerPageCents: 50 }, [['twelve_pages.pdf', 'application/pdf', '12 página(s)']]);
    await services.command({ cmd: 'dashboard.setVoucher', code: 'ABCDE-FGH23', cents: 1000 });
    const all = group('twelve_pages').getByRole('button', { name: 'Todas as páginas' });
    assert.equal(await all.getAttribute('aria-pressed'), 'true');
    assert.equal(await page.locator('#btn-print').textContent(), 'Pagar R$\u00a06,00');

    // A range that cannot be read, or names a page the file does not have, changes nothing.
    for (const [keys, message] of [['1--2', MALFORMED], ['2,13', OUT_OF_RANGE], ['0', OUT_OF_RANGE], ['-3', MALFORMED]]) {
      const pad = await typeRange('twelve_pages', [...keys]);
      await eventually(() => pad.locator('#range-error').textContent(), message, `"${keys}" refused`, 5000);
      assert.equal(await pad.isVisible(), true, 'the keypad stays open');
      await pad.getByRole('button', { name: 'Cancelar' }).click();
      assert.deepEqual(await pressed('twelve_pages'), Array(12).fill(true), `"${keys}" changed nothing`);
      assert.equal(await page.locator('#rv-pages').textContent(), '12');
      assert.equal(await page.locator('#btn-print').textContent(), 'Pagar R$\u00a06,00');
    }

    // Taps and "Todas as páginas".
    await pick('twelve_pages', 5).click();
    assert.equal(await all.getAttribute('aria-pressed'), 'false');
    assert.equal(await page.locator('#rv-pages').textContent(), '11');
    await all.click();
    assert.deepEqual(await pressed('twelve_pages'), Array(12).fill(true), '"Todas as páginas" restores every page');
    assert.equal(await page.locator('#rv-pages').textContent(), '12');

    // "2-3" on the keypad, then page 7 tapped on.
    const pad = await typeRange('twelve_pages', [...'2-3']);
    await pad.waitFor({ state: 'hidden' });
    await pick('twelve_pages', 7).click();
    assert.deepEqual(await pressed('twelve_pages'), TWELVE.map((_, k) => [2, 3, 7].includes(k + 1)));
    // Typed back as the keypad reads it, "2-3, 7" gives the same.
    const again = await typeRange('twelve_pages', ['⌫']);
    await again.waitFor({ state: 'hidden' }).catch(() => {});
    assert.equal(await group('twelve_pages').locator('.group-info').textContent(), '2 de 12 páginas: 2-3',
      'the keypad opens on the current choice; a key erases its last character');
    await typeRange('twelve_pages', [...'⌫⌫⌫7']);
    assert.equal(await group('twelve_pages').locator('.group-info').textContent(), '1 de 12 páginas: 7');
    await typeRange('twelve_pages', ['⌫', ...'2-3,7']);
    assert.equal(await group('twelve_pages').locator('.group-info').textContent(), '3 de 12 páginas: 2-3, 7');

    await page.getByRole('button', { name: 'Mais uma cópia' }).click();
    assert.equal(await page.locator('#rv-sheets').textContent(), '6 página(s) no total');
    await page.getByRole('button', { name: 'Pagar R$ 3,00' }).click();
    await page.getByRole('button', { name: /^Voucher/ }).click();
    assert.equal(await text('voucher-amount'), 'Valor desta impressão: R$\u00a03,00');
    for (const k of 'ABCDEFGH23') await page.locator('#voucher-keys button', { hasText: new RegExp(`^${k}$`) }).click();
    await page.getByRole('button', { name: 'Usar voucher' }).click();
    await eventually(statusTitle, 'Pronto!', 'printed', 90000);
    assert.equal(await services.voucherBalance('ABCDE-FGH23'), 700, 'charged 3 pages × 2 copies × R$ 0,50');
    const prints = await printsOf(page);
    assert.equal(prints.length, 1);
    assertPages(prints[0], [2, 3, 7], 2);
    const job = await lastJob();
    assert.deepEqual([job.pages, job.copies, job.amountCents, job.success], [3, 2, 300, true]);
  });
});
