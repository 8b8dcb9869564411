import { test } from 'node:test';
import assert from 'node:assert/strict';
import { jumpImpulse, motionTransform, squash, restMotion } from '../../web/src/engine/motion.js';
import { idleOffsets, idleLifeOn } from '../../web/src/engine/idle.js';
import { newEngineState } from '../../web/src/engine/state.js';
import { settings } from './settings-fixture.mjs';

const FRAME = 1000 / 60;

function scaleOf(text) {
  const m = /scale\(([-\d.]+), ([-\d.]+)\)/.exec(text);
  return [Number(m[1]), Number(m[2])];
}

test('hop at 60 fps: kick to -70, stretch at the clamp, peak 1.9 % by ~70 ms, dip 0.2 % near 0.3 s', () => {
  const s = settings({ animate: true, motion: 'pulo' });
  const st = newEngineState();
  let now = 5000;
  jumpImpulse(st, s, now);
  assert.equal(st.vy, -70);
  const first = motionTransform(st, s, FRAME / 1000, (now += FRAME));
  assert.deepEqual(scaleOf(first), [0.9667, 1.07]);
  let peak = { y: 0 };
  let dip = { y: 0 };
  for (let i = 2; i <= 120; i++) {
    motionTransform(st, s, FRAME / 1000, (now += FRAME));
    const at = (i * FRAME) / 1000;
    if (st.y < peak.y) peak = { y: st.y, at };
    if (st.y > dip.y) dip = { y: st.y, at };
  }
  assert.ok(Math.abs(peak.y + 1.9) < 0.05 && peak.at <= 0.075, JSON.stringify(peak));
  assert.ok(Math.abs(dip.y - 0.2) < 0.03 && Math.abs(dip.at - 0.3) < 0.04, JSON.stringify(dip));
  assert.ok(Math.abs(st.y) < 0.01, 'settled after two seconds');
});

test('hop kicks: spaced more than 160 ms, only with animate, "pulo" and an amount', () => {
  const cases = [
    [settings({ animate: true, motion: 'pulo' }), [1000, 1100], -70],
    [settings({ animate: true, motion: 'pulo' }), [1000, 1161], -140],
    [settings({ animate: true, motion: 'pulo' }), [1000, 1160], -70],
    [settings({ animate: true, motion: 'pulo', motionAmt: 2 }), [1000], -140],
    [settings({ animate: false, motion: 'pulo' }), [1000], 0],
    [settings({ animate: true, motion: 'balanco' }), [1000], 0],
  ];
  for (const [s, times, vy] of cases) {
    const st = newEngineState();
    for (const t of times) jumpImpulse(st, s, t);
    assert.equal(st.vy, vy, `${s.motion} ${s.motionAmt} ${times}`);
  }
  // No amount: the kick leaves nothing behind.
  const s = settings({ animate: true, motion: 'pulo', motionAmt: 0 });
  const st = newEngineState();
  jumpImpulse(st, s, 1000);
  assert.equal(motionTransform(st, s, 0.016, 1016), 'translate(0.00%, 0.00%) rotate(0.00deg) scale(1.0000, 1.0000)');
  assert.equal(st.vy, 0);
});

test('transform text: "none" when animate and idle life are off, and motion state rests', () => {
  const st = newEngineState();
  Object.assign(st, { y: -3, vy: 20, rot: 1, lean: 0.5 });
  const s = settings({ idle: { enabled: true } }); // enabled but nothing chosen: still off
  assert.equal(idleLifeOn(s), false);
  assert.equal(motionTransform(st, s, 0.016, 1000), 'none');
  assert.deepEqual([st.y, st.vy, st.rot, st.lean], [0, 0, 0, 0]);
});

test('squash clamp both ways', () => {
  for (const [vy, s] of [[0, 1], [-70, 1.07], [70, 0.93], [-25, 1.04], [500, 0.93]]) {
    assert.ok(Math.abs(squash(vy) - s) < 1e-12, `vy ${vy}`);
  }
});

test('sway: rises to 7 % at full voice with ±2.2° and sinks back in silence', () => {
  const s = settings({ animate: true, motion: 'balanco' });
  const st = newEngineState();
  st.env = 1;
  let maxRot = 0;
  let now = 1000;
  for (let i = 0; i < 120; i++) {
    motionTransform(st, s, FRAME / 1000, (now += FRAME));
    maxRot = Math.max(maxRot, Math.abs(st.rot));
  }
  assert.ok(Math.abs(st.y + 7) < 0.01);
  assert.ok(maxRot > 2.1 && maxRot <= 2.2);
  st.env = 0;
  for (let i = 0; i < 60; i++) motionTransform(st, s, FRAME / 1000, (now += FRAME));
  assert.ok(Math.abs(st.y) < 0.01);
  assert.ok(st.rot === 0);
});

test('breathing alone changes only the scale: 1.4 % taller, 0.4 % narrower at half period', () => {
  const s = settings({ idle: { enabled: true, breathe: true } });
  const st = newEngineState();
  assert.equal(motionTransform(st, s, 0.016, 3600 * 5 + 1800), 'translate(0.00%, 0.00%) rotate(0.00deg) scale(0.9960, 1.0140)');
  assert.equal(motionTransform(st, s, 0.016, 3600 * 5), 'translate(0.00%, 0.00%) rotate(0.00deg) scale(1.0000, 1.0000)');
});

test('idle offsets: head motion stays small, the lean follows the voice in fast and out slow', () => {
  const head = settings({ idle: { enabled: true, head: true, headAmt: 2 } });
  const st = newEngineState();
  for (let t = 0; t < 60000; t += 50) {
    const o = idleOffsets(st, head, 0.05, t);
    assert.ok(Math.abs(o.rot) <= 2 && Math.abs(o.x) <= 1.1 && Math.abs(o.y) <= 0.5);
    assert.deepEqual([o.sx, o.sy], [1, 1]);
  }
  const react = settings({ idle: { enabled: true, react: true } });
  st.env = 1;
  idleOffsets(st, react, 0.05, 1000);
  assert.ok(Math.abs(st.lean - 0.4) < 1e-12); // dt × 8
  st.env = 0;
  idleOffsets(st, react, 0.05, 1050);
  assert.ok(Math.abs(st.lean - 0.4 * 0.875) < 1e-12); // dt × 2.5
  const o = idleOffsets(st, react, 0, 1100);
  assert.ok(Math.abs(o.sy - (1 + 0.03 * st.lean)) < 1e-12 && Math.abs(o.y + st.lean * 0.8) < 1e-12);
  idleOffsets(st, settings({ idle: { enabled: true, breathe: true } }), 0.05, 1150);
  assert.equal(st.lean, 0);
});

test('rest after the camera: motion starts again from rest', () => {
  const s = settings({ animate: true, motion: 'pulo' });
  const st = newEngineState();
  jumpImpulse(st, s, 1000);
  motionTransform(st, s, 0.016, 1016);
  restMotion(st);
  assert.equal(motionTransform(st, s, 0.016, 1032), 'translate(0.00%, 0.00%) rotate(0.00deg) scale(1.0000, 1.0000)');
});
