import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  normalizeProject, normalizeSettings, DEFAULT_SETTINGS, SLOT_KEYS, SLOTS, emptyLayers,
  getProject, setProject, currentSettings, activeExpression, BACKGROUNDS, MOUTH_STEP_NAMES,
} from '../../web/src/core/model.js';
import { cutText } from '../../web/src/core/ids.js';

const ID_FORM = /^[0-9a-z]{1,12}$/;

test('nothing, a number, a list or an empty object give the default project', () => {
  for (const input of [undefined, null, 7, 'x', [], [1, 2], {}, true]) {
    const p = normalizeProject(input);
    assert.deepEqual(Object.keys(p), ['template', 'expressions', 'active', 'settings']);
    assert.equal(p.template, 'parrot');
    assert.equal(p.active, 0);
    assert.equal(p.expressions.length, 1);
    const [e] = p.expressions;
    assert.equal(e.name, 'Normal');
    assert.match(e.id, ID_FORM);
    assert.deepEqual(Object.keys(e.layers), SLOT_KEYS);
    assert.ok(SLOT_KEYS.every((k) => e.layers[k].length === 0));
    assert.deepEqual(p.settings, structuredClone(DEFAULT_SETTINGS));
  }
  assert.deepEqual(Object.keys(DEFAULT_SETTINGS), ['v', 'source', 'micId', 'gain', 'thresholds', 'holdMs',
    'attackMs', 'variantMs', 'noiseSup', 'timbre', 'animate', 'motion', 'motionAmt', 'blink', 'blinkEvery',
    'bg', 'input', 'stageWindow', 'idle', 'camera']);
  assert.equal(SLOTS.length, 12);
  assert.deepEqual(MOUTH_STEP_NAMES, ['fechada', 'baixa', 'normal', 'alta']);
  assert.deepEqual(BACKGROUNDS.map((b) => b.value), ['#00ff00', '#0047ff', '#ff00ff', 'transparent', 'theme']);
});

test('template follows the images when it is missing or unknown', () => {
  const withImage = { expressions: [{ layers: { m2: ['abc'] } }] };
  assert.equal(normalizeProject(withImage).template, 'custom');
  assert.equal(normalizeProject({ ...withImage, template: 'dragon' }).template, 'custom');
  assert.equal(normalizeProject({ expressions: [{ layers: {} }] }).template, 'parrot');
  assert.equal(normalizeProject({ ...withImage, template: 'robot' }).template, 'robot');
  assert.equal(normalizeProject({ template: 'custom' }).template, 'custom');
});

test('expression names, ids and layers', () => {
  const thirty = 'abcdefghijklmnopqrstuvwxyz0123';
  const cases = [
    // [given name, expected name]
    [thirty, thirty.slice(0, 24)],
    ['', 'Expressão'],
    [42, 'Expressão'],
    ['Feliz', 'Feliz'],
    // An emoji whose two halves straddle the 24th unit is left out whole.
    ['a'.repeat(23) + '😀b', 'a'.repeat(23)],
    ['a'.repeat(22) + '😀b', 'a'.repeat(22) + '😀'],
  ];
  for (const [name, want] of cases) {
    const [e] = normalizeProject({ expressions: [{ id: 'x1', name }] }).expressions;
    assert.equal(e.name, want, JSON.stringify(name));
    assert.ok(e.name.length <= 24);
  }
  const p = normalizeProject({
    expressions: [
      { id: '', layers: { base: ['a', 3, null, 'a'], bogus: ['z'], m1: 'b' } },
      null, 'x', [1],
      { id: 'keep' },
    ],
  });
  assert.equal(p.expressions.length, 2);
  assert.match(p.expressions[0].id, ID_FORM);
  assert.equal(p.expressions[1].id, 'keep');
  assert.deepEqual(p.expressions[0].layers, { ...emptyLayers(), base: ['a', 'a'] });
  assert.deepEqual(Object.keys(p.expressions[0]), ['id', 'name', 'layers']);
});

test('cutText never splits a surrogate pair', () => {
  assert.equal(cutText('ab', 5), 'ab');
  assert.equal(cutText('a😀', 2), 'a');
  assert.equal(cutText('a😀', 3), 'a😀');
  assert.equal(cutText('😀😀', 3), '😀');
});

test('active index edge values', () => {
  const three = [{ id: 'a' }, { id: 'b' }, { id: 'c' }];
  const cases = [[2.9, 2], [3, 0], ['1', 0], [-1, 0], [-0.5, 0], [NaN, 0], [Infinity, 0], [1, 1], [null, 0],
    // Wrapped to 32 bits, not cut: 2^32 + 1 is 1; 2^31 wraps below 0 and so gives 0.
    [2 ** 32 + 1, 1], [2 ** 32 + 2.7, 2], [-(2 ** 32) + 1, 1], [2 ** 31, 0], [-Infinity, 0]];
  for (const [active, want] of cases) {
    assert.equal(normalizeProject({ expressions: three, active }).active, want, String(active));
  }
});

test('settings: plain fields, clamps and list limits', () => {
  const s = normalizeSettings({
    gain: 50, holdMs: -5, source: 'mic', micId: 7, motion: 'dança', bg: 'rebeccapurple',
    noiseSup: 'yes', timbre: true, thresholds: [0.9, 0.1, 0.5],
    idle: { breatheSec: 20, headAmt: -3, reactAmt: NaN, enabled: true },
    camera: { smoothing: -1, intensity: 9, mouth: 'camera', mirror: 0 },
    stageWindow: { open: 'true', onTop: true },
    input: { enabled: true, left: 'grp:wasd', right: [...Array(70)].map((_, i) => 'k' + i).concat(['x']), tapMs: Infinity },
  });
  assert.equal(s.gain, 50);
  assert.equal(s.holdMs, -5);
  assert.equal(s.source, 'mic');
  assert.equal(s.micId, '');
  assert.equal(s.motion, 'parado');
  assert.equal(s.bg, 'rebeccapurple');
  assert.equal(s.noiseSup, true);
  assert.equal(s.timbre, true);
  assert.deepEqual(s.thresholds, [0.9, 0.1, 0.5]);
  assert.deepEqual(s.idle, { enabled: true, breathe: false, breatheAmt: 1, breatheSec: 8, head: false, headAmt: 0, react: false, reactAmt: 1 });
  assert.deepEqual(s.camera, { head: true, eyes: true, mouth: 'camera', mirror: true, intensity: 2, smoothing: 0 });
  assert.deepEqual(s.stageWindow, { open: false, onTop: true });
  assert.equal(s.input.enabled, false);
  assert.deepEqual(s.input.left, ['grp:esquerda']);
  assert.equal(s.input.right.length, 64);
  assert.equal(s.input.right[63], 'k63');
  assert.equal(s.input.tapMs, 90);

  assert.deepEqual(normalizeSettings({ input: { left: [], right: ['a'.repeat(41), 'a'.repeat(40), 5] } }).input,
    { enabled: false, left: [], right: ['a'.repeat(40)], tapMs: 90 });
  for (const thresholds of [[0.1, 0.2], [0.1, '0.2', 0.3], 'x', [0.1, 0.2, NaN]]) {
    assert.deepEqual(normalizeSettings({ thresholds }).thresholds, [0.42, 0.6, 0.8]);
  }
  assert.equal(normalizeSettings({ bg: 'x'.repeat(39) }).bg, 'x'.repeat(39));
  assert.equal(normalizeSettings({ bg: 'x'.repeat(40) }).bg, '#00ff00');
  assert.equal(normalizeSettings({ camera: { mouth: 'Camera' } }).camera.mouth, 'audio');
});

test('settings migrations from versions 1 to 3', () => {
  const cases = [
    // [given, expected subset]
    [{ animate: true, motion: 'pulo' }, { animate: true, motion: 'pulo', v: 4 }],
    [{ v: 2, animate: true, motion: 'pulo', blink: true }, { animate: false, motion: 'parado', blink: false }],
    [{ v: 1, thresholds: [0.3, 0.5, 0.7], holdMs: 100 }, { thresholds: [0.42, 0.6, 0.8], holdMs: 70 }],
    [{ v: 2, thresholds: [0.3, 0.5, 0.7], holdMs: 100 }, { thresholds: [0.3, 0.5, 0.7], holdMs: 100 }],
    [{ v: 'old', animate: true }, { animate: true, v: 4 }],
  ];
  for (const [given, want] of cases) {
    const s = normalizeSettings(given);
    for (const [k, v] of Object.entries(want)) assert.deepEqual(s[k], v, `${JSON.stringify(given)} ${k}`);
  }
  const idleCases = [
    // [given, idle.enabled, idle.breathe]
    [{ v: 3, animate: true, idle: { breathe: true } }, true, true],
    [{ v: 3, animate: true, idle: { breathe: true, enabled: false } }, false, true],
    [{ v: 3, animate: false, idle: { breathe: true } }, false, true],
    [{ v: 3, animate: true }, false, false],
    [{ v: 2, animate: true, idle: { head: true } }, false, false],
    [{ animate: true, idle: { breathe: true } }, false, true],
  ];
  for (const [given, enabled, breathe] of idleCases) {
    const { idle } = normalizeSettings(given);
    assert.equal(idle.enabled, enabled, JSON.stringify(given));
    assert.equal(idle.breathe, breathe, JSON.stringify(given));
  }
});

const rest = [[0.2, 0.2], [0.8, 0.2], [0.5, 0.8]];
const goodMesh = { poses: [rest, rest.map(([x, y]) => [x - 0.05, y]), rest.map(([x, y]) => [x + 0.05, y])], indices: [[0, 1, 2]] };

test('rig: kept, downgraded or dropped', () => {
  const cases = [
    [{ version: 2, pivot: [0.5, 0.4], mesh: goodMesh }, { version: 2, pivot: [0.5, 0.4], mesh: goodMesh }],
    [{ version: 2, pivot: [0.5, 0.4], mesh: { poses: [] } }, { version: 1, pivot: [0.5, 0.4] }],
    [{ version: 1, pivot: [0, 1], mesh: goodMesh }, { version: 1, pivot: [0, 1] }],
    [{ version: 1, pivot: [0.5, 1.2] }, undefined],
    [{ version: 3, pivot: [0.5, 0.5] }, undefined],
    [{ version: '1', pivot: [0.5, 0.5] }, undefined],
    [{ version: 1, pivot: [0.5] }, undefined],
    [[1], undefined],
  ];
  for (const [rig, want] of cases) {
    const p = normalizeProject({ rig });
    assert.deepEqual(p.rig, want, JSON.stringify(rig));
    if (want) assert.deepEqual(Object.keys(p), ['template', 'expressions', 'active', 'settings', 'rig']);
    else assert.equal('rig' in p, false);
  }
});

// Deterministic random JSON for the fuzz test.
function rng(seed) {
  return () => {
    seed = (seed * 1664525 + 1013904223) >>> 0;
    return seed / 2 ** 32;
  };
}
const KEYS = ['template', 'expressions', 'active', 'settings', 'rig', 'id', 'name', 'layers', 'base', 'm1',
  'v', 'gain', 'thresholds', 'idle', 'camera', 'input', 'left', 'enabled', 'pivot', 'version', 'mesh', 'poses',
  'indices', 'stageWindow', 'open', 'bg', 'source', 'motion', '__proto__', 'constructor'];
function randomJson(r, depth = 0) {
  const k = r();
  if (depth > 4 || k < 0.3) {
    const atoms = [null, true, false, 0, -1, 1.5, 1e300, -0, '', 'x', 'parrot', 'custom', 'camera', 2, 3, 0.5];
    return atoms[Math.floor(r() * atoms.length)];
  }
  if (k < 0.55) return [...Array(Math.floor(r() * 5))].map(() => randomJson(r, depth + 1));
  const o = {};
  for (let i = Math.floor(r() * 6); i > 0; i--) o[KEYS[Math.floor(r() * KEYS.length)]] = randomJson(r, depth + 1);
  return o;
}

function objectsOf(value, into = new Set()) {
  if (value && typeof value === 'object') {
    into.add(value);
    for (const v of Object.values(value)) objectsOf(v, into);
  }
  return into;
}

test('fuzz: never throws, shares nothing with the input, and is stable', () => {
  const r = rng(12345);
  for (let i = 0; i < 2000; i++) {
    const input = JSON.parse(JSON.stringify({ root: randomJson(r) })).root;
    const wrapped = r() < 0.5 ? input : { expressions: [input, { layers: input }], settings: input, rig: input };
    const before = JSON.stringify(wrapped);
    const p = normalizeProject(wrapped);
    assert.equal(JSON.stringify(wrapped), before, 'input unchanged');
    const given = objectsOf(wrapped);
    for (const o of objectsOf(p)) assert.ok(!given.has(o), 'no shared object');
    const again = normalizeProject(JSON.parse(JSON.stringify(p)));
    assert.equal(JSON.stringify(again), JSON.stringify(p), 'normalising twice changes nothing');
    normalizeSettings(input);
  }
});

test('the current project starts as the default and can be replaced', () => {
  const p = getProject();
  assert.equal(p.template, 'parrot');
  assert.equal(currentSettings(), p.settings);
  assert.equal(activeExpression(), p.expressions[0]);
  const q = normalizeProject({ template: 'ghost', expressions: [{ id: 'a' }, { id: 'b' }], active: 1 });
  setProject(q);
  assert.equal(getProject(), q);
  assert.equal(activeExpression().id, 'b');
});
