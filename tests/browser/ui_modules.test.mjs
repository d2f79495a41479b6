// The kiosk page's ES modules: every import names a module and names it exports, and the
// imports form no cycle (each module sits on the ones it uses).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

const UI = new URL('../../ui/', import.meta.url).pathname;

// Returns { imports: [{ from, names }], exports: Set } of one module's text.
function readModule(text) {
  const imports = [];
  for (const m of text.matchAll(/^import\s*\{([^}]*)\}\s*from\s*'\.\/([^']+)';/gm)) {
    imports.push({ from: m[2], names: m[1].split(',').map((n) => n.trim()).filter(Boolean) });
  }
  const exports = new Set();
  for (const m of text.matchAll(/^export\s+(?:async\s+)?(?:function|const|let|class)\s+([\w$]+)/gm)) {
    exports.add(m[1]);
  }
  for (const m of text.matchAll(/^export\s*\{([^}]*)\}/gm)) {
    for (const n of m[1].split(',')) exports.add(n.trim());
  }
  return { imports, exports };
}

function readModules(dir) {
  const modules = new Map();
  for (const file of readdirSync(dir).filter((f) => f.endsWith('.js'))) {
    modules.set(file, readModule(readFileSync(join(dir, file), 'utf8')));
  }
  return modules;
}

// Returns the first import cycle as a list of modules, or null.
function findCycle(modules) {
  const state = new Map();
  const path = [];
  function visit(name) {
    if (state.get(name) === 'done') return null;
    if (state.get(name) === 'open') return [...path.slice(path.indexOf(name)), name];
    state.set(name, 'open');
    path.push(name);
    for (const { from } of modules.get(name)?.imports || []) {
      const cycle = visit(from);
      if (cycle) return cycle;
    }
    path.pop();
    state.set(name, 'done');
    return null;
  }
  for (const name of modules.keys()) {
    const cycle = visit(name);
    if (cycle) return cycle;
  }
  return null;
}

test('every import names an existing module and its exported names', () => {
  const modules = readModules(UI);
  assert.ok(modules.has('app.js'));
  for (const [name, { imports }] of modules) {
    for (const { from, names } of imports) {
      if (from.startsWith('pdfjs/')) continue;
      assert.ok(modules.has(from), `${name} imports missing ${from}`);
      for (const n of names) {
        const exported = n.split(/\s+as\s+/)[0];
        assert.ok(modules.get(from).exports.has(exported), `${name} imports ${exported}, not exported by ${from}`);
      }
    }
  }
});

test('the imports form no cycle', () => {
  assert.equal(findCycle(readModules(UI)), null);
});

test('the cycle finder sees a cycle of three modules', () => {
  const mod = (...from) => ({ imports: from.map((f) => ({ from: f, names: [] })), exports: new Set() });
  const modules = new Map([['a.js', mod('b.js')], ['b.js', mod('c.js')], ['c.js', mod('a.js')], ['d.js', mod('a.js')]]);
  assert.deepEqual(findCycle(modules), ['a.js', 'b.js', 'c.js', 'a.js']);
});
