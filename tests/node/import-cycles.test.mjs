// The page modules import one way: a circle of static imports makes the load order
// decide which module sees the others' bindings still uninitialised.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';

const src = resolve(import.meta.dirname, '../../web/src');

function modulesUnder(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return modulesUnder(path);
    return entry.name.endsWith('.js') ? [path] : [];
  });
}

// Static imports and re-exports only: a dynamic import() runs after its importer has
// loaded, so it cannot close a circle of initialisation.
const STATIC = /^\s*(?:import|export)\s[^;]*?\bfrom\s*['"]([^'"]+)['"]|^\s*import\s*['"]([^'"]+)['"]/gm;

function importsOf(file) {
  const text = readFileSync(file, 'utf8');
  const found = [];
  for (const match of text.matchAll(STATIC)) {
    const spec = match[1] ?? match[2];
    if (spec.startsWith('.')) found.push(resolve(dirname(file), spec));
  }
  return found;
}

/** Every circle of the graph, each as the list of its modules, first one repeated last. */
function cyclesOf(graph) {
  const state = new Map();
  const stack = [];
  const cycles = [];
  const visit = (node) => {
    state.set(node, 'open');
    stack.push(node);
    for (const next of graph.get(node) ?? []) {
      if (state.get(next) === 'open') cycles.push([...stack.slice(stack.indexOf(next)), next]);
      else if (!state.has(next)) visit(next);
    }
    stack.pop();
    state.set(node, 'done');
  };
  for (const node of graph.keys()) if (!state.has(node)) visit(node);
  return cycles;
}

test('the cycle finder finds a circle and passes a one-way graph', () => {
  assert.deepEqual(cyclesOf(new Map([['a', ['b']], ['b', ['c']], ['c', ['a']]])), [['a', 'b', 'c', 'a']]);
  assert.deepEqual(cyclesOf(new Map([['a', ['b', 'c']], ['b', ['c']], ['c', []]])), []);
});

test('no module of web/src imports itself through others', () => {
  const files = modulesUnder(src);
  assert.ok(files.length > 20, 'the page modules are found');
  const graph = new Map(files.map((f) => [f, importsOf(f)]));
  const cycles = cyclesOf(graph).map((c) => c.map((f) => relative(src, f)).join(' → '));
  assert.deepEqual(cycles, []);
});
