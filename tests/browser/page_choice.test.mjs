// The page choice of the kiosk screen's review, in node: range texts read and written, pages
// tapped on and off, and a choice of no page taking the file out of the order.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  MALFORMED, bringBack, choosePages, formatRange, outOfRange, parseRange, takenOutItems, togglePage,
} from '../../ui/page_choice.js';
import { S, pageCount } from '../../ui/state.js';

// [typed text, pages of the file, expected pages or the error text]
const RANGES = [
  ['1-3, 5', 12, [1, 2, 3, 5]],
  ['2-3,7', 12, [2, 3, 7]],
  ['7', 12, [7]],
  ['12', 12, [12]],
  [' 1 - 3 ,5 ', 12, [1, 2, 3, 5]],
  ['3-1', 12, [1, 2, 3]], // either way round
  ['5, 1-3, 2', 12, [1, 2, 3, 5]], // in order, each once
  ['1-12', 12, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]],
  ['1-3,', 12, [1, 2, 3]], // an empty part is ignored
  ['007', 12, [7]],
  ['', 12, MALFORMED],
  [' , ', 12, MALFORMED],
  ['1-', 12, MALFORMED],
  ['-3', 12, MALFORMED],
  ['1-2-3', 12, MALFORMED],
  ['1 2', 12, MALFORMED],
  ['a', 12, MALFORMED],
  ['1.5', 12, MALFORMED],
  ['1;2', 12, MALFORMED],
  ['+1', 12, MALFORMED],
  ['13', 12, outOfRange(12)],
  ['0', 12, outOfRange(12)],
  ['0-2', 12, outOfRange(12)],
  ['10-13', 12, outOfRange(12)],
  ['99999999999999999999', 12, outOfRange(12)], // no loop over a huge range
  ['1, 40', 12, outOfRange(12)],
  ['40, x', 12, MALFORMED], // a part that cannot be read is named first
];

describe('page ranges', () => {
  test('ranges typed on the keypad are read, or refused with the text to show', () => {
    for (const [text, total, expected] of RANGES) {
      const got = parseRange(text, total);
      if (Array.isArray(expected)) assert.deepEqual(got, { pages: expected }, `"${text}"`);
      else assert.deepEqual(got, { error: expected }, `"${text}"`);
    }
    assert.equal(outOfRange(12), 'Este arquivo tem 12 página(s). Escolha páginas de 1 a 12.');
  });

  test('a choice is written back as the range that reads it again', () => {
    const cases = [[[1, 2, 3, 5], '1-3, 5'], [[2, 3, 7], '2-3, 7'], [[4], '4'], [[1, 3, 5], '1, 3, 5'], [[], '']];
    for (const [pages, text] of cases) {
      assert.equal(formatRange(pages), text);
      if (pages.length) assert.deepEqual(parseRange(text, 12).pages, pages, `"${text}" read back`);
    }
  });

  test('a tapped page goes in or out, the pages staying in order', () => {
    assert.deepEqual(togglePage([1, 2, 3], 2), [1, 3]);
    assert.deepEqual(togglePage([1, 3], 2), [1, 2, 3]);
    assert.deepEqual(togglePage([5], 5), []);
    assert.deepEqual(togglePage([], 12), [12]);
  });

  test('the order follows the choice; no page takes the file out of the order', () => {
    S.order = [
      { id: 'a', name: 'contrato', kind: 'pdf', total: 12, chosen: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12], pages: 12 },
      { id: 'b', name: 'foto', kind: 'image', total: 1, chosen: [1], pages: 1 },
    ];
    assert.equal(pageCount(), 13);
    assert.equal(choosePages('a', [2, 3, 7]), '');
    assert.deepEqual(S.order[0].chosen, [2, 3, 7]);
    assert.equal(pageCount(), 4);
    assert.equal(choosePages('a', []), 'contrato', 'the file is named when taken out');
    assert.deepEqual(S.order.map((i) => i.id), ['b']);
    assert.equal(pageCount(), 1);
    assert.equal(choosePages('a', [1]), '', 'a file out of the order stays out');
    assert.equal(pageCount(), 1);
  });

  test('a file taken out is kept aside and comes back in its place with every page, the others untouched', () => {
    S.takenOut = [];
    S.order = [
      { id: 'a', name: 'contrato', kind: 'pdf', total: 3, chosen: [1, 2, 3], pages: 3 },
      { id: 'b', name: 'folheto', kind: 'pdf', total: 5, chosen: [1, 2, 3, 4, 5], pages: 5 },
      { id: 'c', name: 'foto', kind: 'image', total: 1, chosen: [1], pages: 1 },
    ];
    const ids = ['a', 'b', 'c'];
    choosePages('c', [1]);
    choosePages('a', [2]);
    assert.equal(choosePages('b', []), 'folheto');
    assert.deepEqual(takenOutItems().map((i) => i.id), ['b']);
    assert.equal(pageCount(), 2);
    assert.equal(bringBack('a', ids), false, 'a file in the order is not brought back');
    assert.equal(bringBack('b', ids), true);
    assert.deepEqual(S.order.map((i) => i.id), ['a', 'b', 'c'], 'back in its place');
    assert.deepEqual(S.order[1].chosen, [1, 2, 3, 4, 5]);
    assert.deepEqual(S.order[0].chosen, [2], 'the other choices stay');
    assert.equal(pageCount(), 7);
    assert.deepEqual(takenOutItems(), []);
    assert.equal(bringBack('b', ids), false, 'only once');
  });
});
