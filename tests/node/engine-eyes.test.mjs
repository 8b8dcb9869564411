import { test } from 'node:test';
import assert from 'node:assert/strict';
import { autoBlink, eyesClosedFor, eyeHalves, hasPerEyeBlink } from '../../web/src/engine/blink.js';
import { newEngineState } from '../../web/src/engine/state.js';
import { settings } from './settings-fixture.mjs';
import { seeded } from './seeded.mjs';

function blinkStarts(s, random, ms) {
  const st = newEngineState();
  st.nextBlink = 1500;
  const starts = [];
  let closedFrames = 0;
  let was = false;
  for (let t = 0; t < ms; t += 10) {
    const closed = autoBlink(st, s, t, random);
    if (closed && !was) starts.push(t);
    if (closed) closedFrames++;
    was = closed;
  }
  return { starts, closedFrames };
}

test('blink schedule: 0.6 to 1.4 of blinkEvery apart, about 15 % doubled 260 ms later', () => {
  const { starts } = blinkStarts(settings({ animate: true, blink: true, blinkEvery: 4 }), seeded(42), 3_600_000);
  assert.equal(starts[0], 1500);
  const gaps = starts.slice(1).map((t, i) => t - starts[i]);
  const doubles = gaps.filter((g) => g === 260).length;
  assert.ok(gaps.every((g) => g === 260 || (g >= 2400 && g <= 5600)), 'every gap is a double or 2.4..5.6 s');
  const share = doubles / gaps.length;
  assert.ok(share > 0.12 && share < 0.18, `doubles ${share}`);
  const long = gaps.filter((g) => g !== 260);
  const mean = long.reduce((a, b) => a + b, 0) / long.length;
  assert.ok(Math.abs(mean - 4000) < 100, `mean ${mean}`);
});

test('a blink closes the eyes for 110 ms', () => {
  const s = settings({ animate: true, blink: true });
  const st = newEngineState();
  st.nextBlink = 1000;
  const closed = [990, 1000, 1050, 1109, 1110].map((t) => autoBlink(st, s, t, () => 0.5));
  assert.deepEqual(closed, [false, true, true, true, false]);
});

test('blinking off: eyes open, schedule frozen; switched on late, it blinks at once', () => {
  const st = newEngineState();
  st.nextBlink = 1500;
  for (const s of [settings({ animate: true }), settings({ blink: true })]) {
    for (let t = 0; t < 10000; t += 100) assert.equal(autoBlink(st, s, t), false);
    assert.equal(st.nextBlink, 1500);
  }
  assert.equal(autoBlink(st, settings({ animate: true, blink: true }), 20000, () => 0.5), true);
});

test('camera eyes: the pose decides, no face means open; off leaves the automatic blink', () => {
  const on = settings();
  const off = settings({ camera: { eyes: false } });
  const face = (closed) => ({ active: true, face: true, closed });
  const cases = [
    [true, true, on, face(false), false],
    [false, true, on, face(true), true],
    [true, true, on, { active: true, face: false, closed: true }, false],
    [true, true, off, face(false), true],
    [true, false, on, face(false), true],
  ];
  for (const [auto, camera, s, pose, want] of cases) assert.equal(eyesClosedFor(auto, camera, s, pose), want);
});

test('eye halves: close above 0.58, open at 0.4 or below, each eye by itself', () => {
  const flags = { left: false, right: false };
  const seq = [0.5, 0.6, 0.5, 0.41, 0.39];
  const got = seq.map((b) => eyeHalves(flags, { blinkL: b, blinkR: 1 - b }).left);
  assert.deepEqual(got, [false, true, true, true, false]);
  assert.equal(flags.right, true); // 1 - 0.39 = 0.61
  assert.equal(hasPerEyeBlink({ face: true, blinkL: 0, blinkR: 0 }), true);
  assert.equal(hasPerEyeBlink({ face: true, blinkL: 0.9 }), false);
  assert.equal(hasPerEyeBlink({ face: false, blinkL: 0.9, blinkR: 0.9 }), false);
});
