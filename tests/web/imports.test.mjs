import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

// The page's modules import downward only: no module reaches, directly or through others, one that
// imports it. A cycle is named from module to module, so that the edge to cut is plain.

const srcDir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web', 'src');

// The modules a source imports: static imports and re-exports, bare names (libraries) left out.
export function importsOf(source) {
  const out = [];
  const re = /^\s*(?:import|export)\s[^'"]*?\bfrom\s*['"](\.[^'"]+)['"]|^\s*import\s*['"](\.[^'"]+)['"]/gm;
  for (const m of source.matchAll(re)) out.push(path.posix.normalize(m[1] || m[2]).replace(/^\.\//, ''));
  return out;
}

// The first cycle found in a graph { module: [imported modules] }, as a path that ends where it
// starts, or null.
export function findCycle(graph) {
  const state = new Map(); // module -> 'open' while on the path, 'done' once all below it are seen
  const trail = [];
  const visit = (m) => {
    if (state.get(m) === 'done') return null;
    if (state.get(m) === 'open') return [...trail.slice(trail.indexOf(m)), m];
    state.set(m, 'open');
    trail.push(m);
    for (const next of graph[m] || []) {
      const found = visit(next);
      if (found) return found;
    }
    trail.pop();
    state.set(m, 'done');
    return null;
  };
  for (const m of Object.keys(graph).sort()) {
    const found = visit(m);
    if (found) return found;
  }
  return null;
}

test('import lines are read in every form the page uses, libraries left out', () => {
  const source = `import { a, b } from './state.js';
import {
  c,
} from "./chat.js";
export { d } from './text.js';
import './side.js';
import x from 'marked';
const s = "import { e } from './not-an-import.js'";`;
  assert.deepEqual(importsOf(source), ['state.js', 'chat.js', 'text.js', 'side.js']);
});

test('a cycle is found and named; a graph that only goes down has none', () => {
  assert.equal(findCycle({ main: ['chat', 'state'], chat: ['state'], state: [] }), null);
  assert.deepEqual(findCycle({ main: ['a'], a: ['b'], b: ['c'], c: ['a'] }), ['a', 'b', 'c', 'a']);
  assert.deepEqual(findCycle({ a: ['a'] }), ['a', 'a']);
});

test('the page\'s modules import downward only', () => {
  const graph = {};
  // Every module, sub-folders included, named by its path under web/src; an import is resolved
  // against the folder of the module that makes it.
  const names = fs.readdirSync(srcDir, { recursive: true }).map((n) => n.split(path.sep).join('/')).filter((n) => n.endsWith('.js'));
  for (const name of names) {
    const imports = importsOf(fs.readFileSync(path.join(srcDir, name), 'utf8'))
      .map((target) => path.posix.normalize(path.posix.join(path.posix.dirname(name), target)));
    for (const target of imports) assert.ok(fs.existsSync(path.join(srcDir, target)), `${name} imports ${target}, which is not there`);
    graph[name] = imports;
  }
  assert.ok(Object.keys(graph).length > 5, 'the page\'s modules were not found');
  const cycle = findCycle(graph);
  assert.equal(cycle, null, cycle ? `import cycle: ${cycle.join(' → ')}` : '');
});
