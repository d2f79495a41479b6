// Office documents on the kiosk screen, in Chromium against a kiosk service that converts them
// with LibreOffice: picked with "Documentos deste computador", shown converting on their
// tile, then read as PDFs; one that cannot be converted says why on its tile.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchChromium } from './lib/chromium.mjs';
import { startKiosk } from './lib/kiosk.mjs';
import { FIXTURES, openScreen } from './lib/kiosk_screen.mjs';
import { eventually } from './lib/page_helpers.mjs';

const DOCX = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document';
const PPTX = 'application/vnd.openxmlformats-officedocument.presentationml.presentation';
const CANNOT_OPEN = 'Não foi possível abrir o documento. Envie em PDF.';

describe('office documents on the kiosk screen', () => {
  let browser;
  let kiosk;
  let page;

  before(async () => {
    browser = await launchChromium();
    kiosk = await startKiosk({ maxItems: 10 });
    ({ page } = await openScreen(browser, kiosk.api));
  });
  after(async () => {
    await browser?.close();
    await kiosk?.stop();
  });

  const tile = (name) => page.locator('.tile', { has: page.locator('.tile-name', { hasText: name }) });
  const infoOf = (name) => tile(name).locator('.tile-info').textContent();

  test('the select screen says which kinds are welcome and offers documents from this computer', async () => {
    await page.getByRole('button', { name: 'Toque para imprimir' }).click();
    await page.getByText('Aceitamos fotos, PDF e documentos do Word, Excel e PowerPoint.', { exact: true }).waitFor();
    const accept = (await page.locator('#pick-docs').getAttribute('accept')).split(',');
    for (const kind of ['application/pdf', '.pdf', '.docx', '.xlsx', '.pptx', '.odt', '.txt', '.csv', DOCX]) {
      assert.ok(accept.includes(kind), `the documents picker offers ${kind}: ${accept}`);
    }
    assert.equal(accept.some((kind) => kind.startsWith('image/') || kind === '.jpg'), false, 'no photos there');
    assert.equal(await page.locator('#pick-docs').evaluate((el) => el.multiple), true);
  });

  test('picked documents show "Convertendo documento…" until they are PDFs; a damaged one says why', async () => {
    const bytes = readFileSync(join(FIXTURES, 'cores.docx'));
    await kiosk.holdConversions();
    const [chooser] = await Promise.all([
      page.waitForEvent('filechooser'),
      page.getByText('Documentos deste computador', { exact: true }).click(),
    ]);
    await chooser.setFiles([
      { name: 'curriculo.docx', mimeType: DOCX, buffer: bytes },
      { name: 'aula.pptx', mimeType: PPTX, buffer: readFileSync(join(FIXTURES, 'cores.pptx')) },
      { name: 'danificado.docx', mimeType: DOCX, buffer: bytes.subarray(0, bytes.length / 2) },
    ]);

    // Held before LibreOffice: listed at once under its whole name, its tile saying so.
    await eventually(() => infoOf('curriculo.docx'), 'Convertendo documento…', 'the converting tile');
    assert.equal(await tile('curriculo.docx').locator('.spinner').count(), 1);
    const continueButton = page.locator('#btn-continue');
    assert.equal(await continueButton.isDisabled(), true, 'no review while a document converts');
    assert.equal(await continueButton.textContent(), 'Lendo arquivos…');
    const listing = await kiosk.listing();
    assert.deepEqual(listing.items.map((i) => [i.name, i.kind, i.converting]), [['curriculo.docx', 'pdf', true]]);

    await kiosk.releaseConversions();
    await eventually(() => infoOf('curriculo.docx'), '2 página(s)', 'the converted document', 120000);
    await eventually(() => infoOf('aula.pptx'), '3 página(s)', 'the converted presentation', 120000);
    await eventually(() => infoOf('danificado.docx'), CANNOT_OPEN, 'the failed document', 120000);
    assert.deepEqual(await page.locator('.tile-name').allTextContents(), ['curriculo.docx', 'aula.pptx', 'danificado.docx']);
    assert.equal(await tile('curriculo.docx').locator('img').count(), 1, 'a preview of the first page');
    assert.equal(await page.locator('#add-error').textContent(), `danificado.docx: ${CANNOT_OPEN}`);
    assert.equal(await page.locator('#item-count').textContent(), '2 de 10', 'the failed document is no item');
    assert.equal(await continueButton.isDisabled(), false);

    // The failed tile goes with its "×", at the service too.
    await tile('danificado.docx').getByRole('button', { name: 'Remover danificado.docx' }).click();
    await eventually(() => page.locator('.tile-name').allTextContents(), ['curriculo.docx', 'aula.pptx'], 'tiles');
    assert.equal((await kiosk.listing()).failed, undefined);

    // The review counts the converted pages.
    await continueButton.click();
    await page.getByText('5 página(s) no total', { exact: true }).waitFor();
  });
});
