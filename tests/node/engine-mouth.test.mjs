import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  takeVoice, stepForEnvelope, stepMouth, mouthImagesFor, chooseVariant, pickVariant, SimVoice,
} from '../../web/src/engine/mouth.js';
import { newEngineState } from '../../web/src/engine/state.js';
import { settings } from './settings-fixture.mjs';
import { seeded } from './seeded.mjs';

/** Runs frames every `frameMs` from `start` with the envelope given by `envAt(t)`. */
function run(s, envAt, { from = 1000, to, frameMs = 10, state = newEngineState(), camera = () => null } = {}) {
  const changes = [];
  for (let t = from; t <= to; t += frameMs) {
    state.env = envAt(t);
    const r = stepMouth(state, s, t, camera(t));
    if (r.changed) changes.push({ t, level: state.level, opened: r.opened });
  }
  return { state, changes };
}

test('envelope: fixed rise per frame, fall with the time step; no answer keeps the centroid', () => {
  const st = newEngineState();
  takeVoice(st, { level: 1, centroid: 1 }, 0.016);
  assert.equal(st.env, 0.55);
  assert.ok(Math.abs(st.cent - 0.65) < 1e-12);
  assert.deepEqual(st.raw, { level: 1, centroid: 1 });
  takeVoice(st, { level: 0, centroid: 1 }, 0.05); // falls by 0.7 of the gap
  assert.ok(Math.abs(st.env - 0.55 * 0.3) < 1e-12);
  takeVoice(st, { level: 0, centroid: 1 }, 0.2); // a long step falls all the way
  assert.equal(st.env, 0);
  const cent = st.cent;
  takeVoice(st, null, 0.016);
  assert.deepEqual(st.raw, { level: 0, centroid: cent });
  assert.equal(st.cent, cent);
});

test('step from the envelope: highest met threshold wins, whatever their order', () => {
  const cases = [
    [[0.42, 0.6, 0.8], 0.41, 0], [[0.42, 0.6, 0.8], 0.42, 1], [[0.42, 0.6, 0.8], 0.6, 2],
    [[0.42, 0.6, 0.8], 0.8, 3], [[0.5, 0.4, 0.9], 0.45, 2], [[0.5, 0.4, 0.9], 0.39, 0],
  ];
  for (const [t, env, want] of cases) assert.equal(stepForEnvelope(env, t), want, `${t} ${env}`);
});

test('hysteresis: step 2 holds down to its threshold less 0.03, then drops after the hold', () => {
  const s = settings();
  for (const [env, want] of [[0.58, 2], [0.57, 2], [0.56, 1], [0.3, 0]]) {
    const st = newEngineState();
    Object.assign(st, { level: 2, lastLevelT: 1000, env });
    assert.equal(stepMouth(st, s, 1050, null).changed, false, 'inside the hold nothing changes');
    stepMouth(st, s, 1070, null);
    assert.equal(st.level, want, `env ${env}`);
  }
});

test('attack: 60 ms above t1 never opens, 70 ms opens straight to the reached step', () => {
  const s = settings({ attackMs: 70 });
  const short = run(s, (t) => (t < 1060 ? 0.7 : 0.1), { to: 1300 });
  assert.deepEqual(short.changes, []);
  assert.equal(short.state.aboveSince, 0);
  const long = run(s, () => 0.7, { to: 1080 });
  assert.deepEqual(long.changes, [{ t: 1070, level: 2, opened: true }]);
  // Frames that miss the exact moment open at the first one after it.
  const coarse = run(s, () => 0.85, { to: 1100, frameMs: 16 });
  assert.deepEqual(coarse.changes, [{ t: 1080, level: 3, opened: true }]);
  // With no attack the first frame above opens.
  assert.equal(run(settings({ attackMs: 0 }), () => 0.5, { to: 1000 }).changes.length, 1);
});

test('hold: a voice flickering every frame changes the step at most once per holdMs', () => {
  for (const holdMs of [20, 70, 250]) {
    const s = settings({ attackMs: 0, holdMs });
    const { changes } = run(s, (t) => (Math.round(t / 16) % 2 ? 0.95 : 0), { to: 4000, frameMs: 16 });
    assert.ok(changes.length > 3);
    for (let i = 1; i < changes.length; i++) assert.ok(changes[i].t - changes[i - 1].t >= holdMs);
  }
});

test('camera mouth: replaces thresholds and attack, keeps the hold; no face keeps it closed', () => {
  const s = settings({ attackMs: 200 });
  const noFace = run(s, () => 1, { to: 2000, camera: () => 0 });
  assert.deepEqual(noFace.changes, []);
  const open = run(s, () => 0, { to: 1100, frameMs: 10, camera: (t) => (t < 1030 ? 3 : 1) });
  // Opens at once (no attack), then waits out the hold before following the camera down.
  assert.deepEqual(open.changes, [{ t: 1000, level: 3, opened: true }, { t: 1070, level: 1, opened: false }]);
});

test('mouth images fall back to neighbouring steps, then the closed mouth', () => {
  const table = (slots) => (slot) => slots[slot] || [];
  const cases = [
    [{ m1: ['a'] }, [[0, []], [1, ['a']], [2, ['a']], [3, ['a']]]],
    [{ m0: ['z'], m3: ['c'] }, [[0, ['z']], [1, ['c']], [2, ['c']], [3, ['c']]]],
    [{ m0: ['z'], m1: ['a'], m2: ['b'] }, [[1, ['a']], [2, ['b']], [3, ['b']]]],
    [{ m0: ['z'], m2: ['b'], m3: ['c'] }, [[1, ['b']], [2, ['b']], [3, ['c']]]],
    [{ m0: ['z'] }, [[1, ['z']], [3, ['z']]]],
    [{}, [[0, []], [2, []]]],
  ];
  for (const [slots, steps] of cases) {
    for (const [step, want] of steps) {
      assert.deepEqual(mouthImagesFor(step, table(slots)), want, `${JSON.stringify(slots)} step ${step}`);
    }
  }
});

test('chooseVariant: single image, timbre by centroid, otherwise never the previous one', () => {
  assert.equal(chooseVariant(1, 0, {}, () => 0.9), 0);
  assert.equal(chooseVariant(0, 3), 0);
  for (const [cent, n, want] of [[0.2, 2, 0], [0.5, 2, 1], [1, 3, 2], [0, 3, 0], [0.999, 4, 3]]) {
    assert.equal(chooseVariant(n, want === 0 ? 1 : 0, { timbre: true, level: 2, cent }), want, `cent ${cent}`);
  }
  // Timbre does not apply to the closed mouth.
  const rnd = seeded(7);
  const seen = new Set();
  let prev = 0;
  for (let i = 0; i < 400; i++) {
    const v = chooseVariant(3, prev, { timbre: true, level: 0, cent: 0.1 }, rnd);
    assert.notEqual(v, prev);
    assert.ok(v >= 0 && v < 3);
    seen.add(v);
    prev = v;
  }
  assert.equal(seen.size, 3);
  // An out-of-range previous index (fewer images now) may pick any.
  assert.equal(chooseVariant(2, 5, {}, () => 0.99), 1);
});

test('variants while talking: alternate every variantMs, keep the timbre pick, reset when out of range', () => {
  const s = settings();
  const st = newEngineState();
  Object.assign(st, { level: 2, lastVarT: 0 });
  const shown = [];
  const rnd = seeded(3);
  for (let t = 1000; t < 2000; t += 10) shown.push([t, pickVariant(st, s, 2, false, t, rnd)]);
  const switches = shown.filter(([, v], i) => i > 0 && v !== shown[i - 1][1]).map(([t]) => t);
  assert.equal(switches.length, 8); // 1120, 1240, ... at each variantMs
  assert.ok(switches.every((t, i) => i === 0 || t - switches[i - 1] === 120));

  const timbre = settings({ timbre: true });
  Object.assign(st, { cent: 0.2, variant: 0, lastVarT: 0 });
  for (let t = 3000; t < 3500; t += 10) assert.equal(pickVariant(st, timbre, 2, false, t), 0);

  Object.assign(st, { level: 0, variant: 3 });
  assert.equal(pickVariant(st, s, 2, false, 4000), 0); // fewer images now: first one
  assert.equal(pickVariant(st, s, 0, false, 4000), -1); // no image at all
});

test('simulated voice: silent first 0.4 s, phrases of 3 to 12 syllables, bounded levels', () => {
  const voice = new SimVoice(seeded(11));
  const dt = 1 / 60;
  let t = 0;
  let syllables = 0;
  let prevPhase = 'pause';
  let prevStart = -1;
  let max = 0;
  const phrases = [];
  while (t < 120) {
    const { level, centroid } = voice.step(dt);
    t += dt;
    if (t < 0.4 - 1e-9) assert.ok(level < 0.03);
    assert.ok(centroid >= 0 && centroid < 1);
    max = Math.max(max, level);
    if (voice.phase === 'talk' && voice.sylStart !== prevStart) { syllables++; prevStart = voice.sylStart; }
    if (prevPhase === 'talk' && voice.phase === 'pause') {
      phrases.push(syllables);
      syllables = 0;
      assert.ok(voice.until - voice.t >= 0.35 && voice.until - voice.t < 1.45);
    }
    prevPhase = voice.phase;
  }
  assert.ok(phrases.length > 10);
  assert.ok(phrases.every((n) => n >= 3 && n <= 12), phrases.join(','));
  assert.ok(max > 0.5 && max <= 0.5 + 0.33 + 0.2 + 0.03);
  // Same seed, same voice.
  const a = new SimVoice(seeded(5));
  const b = new SimVoice(seeded(5));
  for (let i = 0; i < 300; i++) assert.deepEqual(a.step(dt), b.step(dt));
});
