import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  CameraFilter, DEFAULT_POSE, sanitizeCameraFrame, mouthLevelFromCamera, deadZone,
} from '../../web/src/core/camera.js';
import { DEFAULT_CAMERA_SETTINGS } from '../../web/src/core/model.js';

const near = (a, b, msg) => assert.ok(Math.abs(a - b) < 1e-9, `${msg}: ${a} vs ${b}`);
const REST = { x: 0.5, y: 0.5, roll: 0, mouth: 0, blink: 0, yaw: 0, pitch: 0, blinkL: 0, blinkR: 0 };
const cam = (over = {}) => ({ ...DEFAULT_CAMERA_SETTINGS, ...over });
const factor = (dt, smoothing) => 1 - Math.exp(-dt / (0.025 + smoothing * 0.22));

test('step factors at the usual 66 ms', () => {
  for (const [smoothing, want] of [[0, 0.929], [0.65, 0.325], [1, 0.236]]) {
    assert.ok(Math.abs(factor(0.066, smoothing) - want) < 0.001);
    const f = new CameraFilter();
    f.update(REST, cam({ smoothing, mirror: false }), 0.066);
    const p = f.update({ ...REST, x: 0.6 }, cam({ smoothing, mirror: false }), 0.066);
    near(p.x, 5.65 * factor(0.066, smoothing), `smoothing ${smoothing}`);
  }
});

test('targets: gain, dead zone, mirror, wrap and limits', () => {
  // [centre, sample, settings, field, expected target]
  const cases = [
    [{}, { x: 0.6 }, {}, 'x', -5.65],
    [{}, { x: 0.6 }, { mirror: false }, 'x', 5.65],
    [{}, { x: 0.505 }, {}, 'x', 0],
    [{}, { x: 0.9 }, {}, 'x', -8],
    [{}, { y: 0.6 }, {}, 'y', 4.65],
    [{}, { y: 0.1 }, {}, 'y', -6],
    [{ roll: -179 }, { roll: 179 }, { mirror: false }, 'roll', -1.6],
    [{ roll: 0 }, { roll: 0.3 }, {}, 'roll', 0],
    [{}, { roll: 30 }, { intensity: 0.5, mirror: false }, 'roll', 12],
    [{}, { yaw: 10 }, {}, 'yaw', -9.4],
    [{}, { yaw: 40 }, { mirror: false }, 'yaw', 25],
    [{}, { pitch: -30 }, {}, 'pitch', -18],
    [{}, { pitch: 0.5 }, {}, 'pitch', 0],
    [{}, { x: 0.6, yaw: 10 }, { head: false }, 'x', 0],
  ];
  for (const [centre, sample, settings, field, want] of cases) {
    const f = new CameraFilter();
    f.center = { ...REST, ...centre };
    // smoothing 0 and the longest step make one update land within 0.04 % of the target
    const p = f.update({ ...REST, ...centre, ...sample }, cam({ smoothing: 0, ...settings }), 0.2);
    near(p[field], want * factor(0.2, 0), `${JSON.stringify(sample)} ${JSON.stringify(settings)} ${field}`);
  }
});

test('intensity 0 or head off hold every movement at exactly 0', () => {
  for (const settings of [{ intensity: 0 }, { head: false }]) {
    const f = new CameraFilter();
    f.update(REST, cam(settings), 0.066);
    const p = f.update({ ...REST, x: 0.9, y: 0.1, roll: 20, yaw: 30, pitch: 20 }, cam(settings), 0.066);
    for (const k of ['x', 'y', 'roll', 'yaw', 'pitch']) assert.equal(p[k], 0, `${JSON.stringify(settings)} ${k}`);
  }
});

test('blink hysteresis and the eyes switch', () => {
  const f = new CameraFilter();
  const closed = [0.5, 0.6, 0.5, 0.41, 0.4].map((blink) => f.update({ ...REST, blink }, cam(), 0.066).closed);
  assert.deepEqual(closed, [false, true, true, true, false]);
  const g = new CameraFilter();
  const p = g.update({ ...REST, blink: 0.9, blinkL: 0.9, blinkR: 1.7 }, cam({ eyes: false }), 0.066);
  assert.equal(p.closed, false);
  assert.equal(p.blinkL, 0);
  const q = g.update({ ...REST, blinkL: -1, blinkR: 1.7 }, cam({ mirror: true }), 0.066);
  assert.deepEqual([q.blinkL, q.blinkR], [0, 1], 'clamped, never mirrored');
});

test('mouth follows with its own time constant', () => {
  const f = new CameraFilter();
  const p = f.update({ ...REST, mouth: 1 }, cam({ smoothing: 1 }), 0.066);
  near(p.mouth, 1 - Math.exp(-0.066 / 0.045), 'mouth');
  assert.ok(Math.abs(p.mouth - 0.769) < 0.001);
  const k = 1 - Math.exp(-0.066 / 0.045);
  near(f.update({ ...REST, mouth: 3 }, cam(), 0.066).mouth, p.mouth + (1 - p.mouth) * k, 'mouth clamped to 1');
});

test('a lost face resets the smoothing; the next face starts from 0', () => {
  const f = new CameraFilter();
  f.update(REST, cam({ mirror: false }), 0.066);
  f.update({ ...REST, x: 0.6 }, cam({ mirror: false }), 0.066);
  for (const bad of [null, { ...REST, x: NaN }, { ...REST, yaw: Infinity }, { ...REST, blink: undefined }, 'face']) {
    const lost = f.update(bad, cam(), 0.066);
    assert.deepEqual(lost, { active: true, face: false, x: 0, y: 0, roll: 0, mouth: 0, closed: false });
  }
  const next = f.update({ ...REST, x: 0.6 }, cam({ mirror: false, smoothing: 0.65 }), 0.066);
  near(next.x, 5.65 * factor(0.066, 0.65), 'restarts from 0');
  assert.deepEqual(Object.keys(next), ['active', 'face', 'x', 'y', 'roll', 'mouth', 'closed', 'yaw', 'pitch', 'blinkL', 'blinkR']);
  const noOptional = new CameraFilter().update({ x: 0.5, y: 0.5, roll: 0, mouth: 0, blink: 0 }, cam(), 0.066);
  assert.deepEqual(Object.keys(noOptional), ['active', 'face', 'x', 'y', 'roll', 'mouth', 'closed']);
});

test('calibration: 15 samples set the rest position; head eases back meanwhile', () => {
  const f = new CameraFilter();
  const settings = cam({ mirror: false, smoothing: 0 });
  f.update(REST, settings, 0.066);
  const moved = f.update({ ...REST, x: 0.7 }, settings, 0.066);
  assert.ok(moved.x > 7);
  f.calibrate();
  assert.equal(f.calibrating, true);
  let p;
  for (let i = 0; i < 14; i++) {
    p = f.update({ ...REST, x: 0.6 + (i % 2) * 0.02, roll: 2, yaw: i === 0 ? undefined : 3, mouth: 1, blink: 0.9 }, settings, 0.066);
  }
  assert.equal(f.calibrating, true);
  assert.ok(Math.abs(p.x) < 0.01, 'eased back to rest');
  assert.ok(p.mouth > 0.9, 'mouth keeps following');
  assert.equal(p.closed, true, 'blinks keep following');
  p = f.update({ ...REST, x: 0.62, roll: 2, yaw: 3 }, settings, 0.066);
  assert.equal(f.calibrating, false);
  // 0.60 and 0.62 alternating, then a last 0.62: 7 of 0.60, 8 of 0.62
  near(f.center.x, (7 * 0.6 + 8 * 0.62) / 15, 'centre x');
  near(f.center.roll, 2, 'centre roll');
  near(f.center.yaw, (14 * 3) / 15, 'missing yaw counts as 0');
  f.reset();
  assert.equal(f.center, null);
  assert.equal(f.calibrating, false);
  assert.deepEqual(f.smooth, { ...DEFAULT_POSE });
});

test('sanitizeCameraFrame', () => {
  const neutral = { ...DEFAULT_POSE };
  const noFace = { ...DEFAULT_POSE, active: true };
  const cases = [
    [null, neutral],
    [5, neutral],
    [{ active: 'true', face: true, x: 0, y: 0, roll: 0, mouth: 0 }, neutral],
    [{ active: true, face: false, x: 1, y: 1, roll: 1, mouth: 1 }, noFace],
    [{ active: true, face: true, x: '1', y: 1, roll: 1, mouth: 1 }, noFace],
    [{ active: true, face: true, x: 20, y: 0, roll: 0, mouth: 2, closed: 1 },
      { active: true, face: true, x: 8, y: 0, roll: 0, mouth: 1, closed: false }],
    [{ active: true, face: 1, x: -20, y: 9, roll: -40, mouth: -1, closed: true, yaw: null, pitch: -40, blinkL: 2, blinkR: 'x', extra: 1 },
      { active: true, face: true, x: -8, y: 6, roll: -12, mouth: 0, closed: true, yaw: 0, pitch: -18, blinkL: 1, blinkR: 0 }],
  ];
  for (const [input, want] of cases) assert.deepEqual(sanitizeCameraFrame(input), want, JSON.stringify(input));
  assert.notEqual(sanitizeCameraFrame(null), DEFAULT_POSE);
  assert.ok(Object.isFrozen(DEFAULT_POSE));
});

test('mouthLevelFromCamera and deadZone', () => {
  const cases = [[0.11, 0], [0.12, 1], [0.29, 1], [0.3, 2], [0.55, 3], [1, 3], [NaN, 0], [-1, 0]];
  for (const [m, want] of cases) assert.equal(mouthLevelFromCamera(m), want, String(m));
  assert.equal(deadZone(0.3, 0.35), 0);
  near(deadZone(-1, 0.35), -0.65, 'negative');
});
