import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  headRigTransform, cameraRigTransform, meshAngles, placeVertices, fitBox, transformOrigin,
} from '../../web/src/engine/rig.js';
import { PerfWindow, noteText } from '../../web/src/engine/perf.js';
import { fixed } from '../../web/src/engine/format.js';

const face = (over) => ({ active: true, face: true, x: 0, y: 0, roll: 0, mouth: 0, closed: false, ...over });

test('head rig tilt: a quarter of the roll within ±12, only when following a face', () => {
  const cases = [
    [face({ roll: 10 }), true, 'rotate(2.50deg)'],
    [face({ roll: -40 }), true, 'rotate(-3.00deg)'],
    [face({ roll: 'x' }), true, 'rotate(0.00deg)'],
    [face({ roll: 10 }), false, 'none'],
    [face({ roll: 10, face: false }), true, 'none'],
    [face({ roll: 10, active: false }), true, 'none'],
  ];
  for (const [pose, follow, want] of cases) assert.equal(headRigTransform(pose, follow), want);
  assert.equal(cameraRigTransform(face({ x: 3.456, y: -1, roll: 4 }), true), 'translate(3.46%, -1.00%) rotate(4.00deg)');
  assert.equal(cameraRigTransform(face({ x: 3 }), false), 'none');
  assert.equal(cameraRigTransform({ ...face({ x: 3 }), face: false }, true), 'none');
});

test('mesh angles: yaw within ±24, roll within ±8, rest pose unless following a face', () => {
  assert.deepEqual(meshAngles(face({ yaw: 25, roll: 10 }), true), { yaw: 24, roll: 8 });
  assert.deepEqual(meshAngles(face({ yaw: -12, roll: -3 }), true), { yaw: -12, roll: -3 });
  assert.deepEqual(meshAngles(face({ roll: 3 }), true), { yaw: 0, roll: 3 }); // no yaw in the pose
  assert.deepEqual(meshAngles(face({ yaw: 20, roll: 3 }), false), { yaw: 0, roll: 0 });
});

test('vertices rotate about the pivot in square pixels, clockwise for a positive angle', () => {
  const rest = [[0.5, 0.36], [1, 0.36], [0.5, 0]];
  const w = 200;
  const h = 100;
  const none = placeVertices(rest, rest, [0.5, 0.36], 0, w, h);
  assert.deepEqual([...none], [0.5, 0.36, 0.5, 0.36, 1, 0.36, 1, 0.36, 0.5, 0, 0.5, 0].map(Math.fround));
  const v = placeVertices(rest, rest, [0.5, 0.36], 90, w, h);
  const px = (i) => [v[i * 4] * w, v[i * 4 + 1] * h];
  const near = (a, b) => a.every((x, k) => Math.abs(x - b[k]) < 1e-3);
  assert.ok(near(px(0), [100, 36]), 'pivot stays');
  // 100 px to the right of the pivot turns to 100 px below it (y grows downward).
  assert.ok(near(px(1), [100, 136]), String(px(1)));
  // 36 px above turns to 36 px to the right.
  assert.ok(near(px(2), [136, 36]), String(px(2)));
  assert.deepEqual([v[6], v[7]], [1, Math.fround(0.36)]); // texture coordinate is the rest point
});

test('fitBox, transform origin and fixed decimals', () => {
  assert.deepEqual(fitBox(800, 400, 1), { width: 400, height: 400, left: 200, top: 0 });
  assert.deepEqual(fitBox(300, 600, 1.5), { width: 300, height: 200, left: 0, top: 200 });
  assert.equal(transformOrigin([0.5, 0.36]), '50% 36%');
  assert.equal(transformOrigin([0.57, 0.125]), '57% 12.5%');
  assert.equal(fixed(-0.001, 2), '0.00');
  assert.equal(fixed(-0.005, 2), '-0.01');
});

test('perf window: published once per second; the first counts its opening frame', () => {
  const p = new PerfWindow();
  const frame = 1000 / 60;
  const published = [];
  let last = p.stats;
  for (let i = 0; i <= 60 * 3; i++) {
    p.count(1000 + i * frame, i % 10 === 0 ? 3 : 1, i % 10 === 0 ? i / 10 : 0);
    if (p.stats !== last) { published.push(p.stats); last = p.stats; }
  }
  assert.equal(published.length, 3);
  assert.ok(Math.abs(published[0].fps - 61) < 1e-9, String(published[0].fps));
  assert.ok(Math.abs(published[1].fps - 60) < 1e-9);
  assert.equal(published[1].maxMs, 3);
  // The first frame of the window that took longest: i = 70, notes 7.
  assert.equal(published[1].maxNotes, 'image meshDrew upload');
  assert.equal(noteText(0), '');
  assert.ok(Math.abs(published[1].avgMs - 1.2) < 1e-9);
  assert.deepEqual(new PerfWindow().stats, { fps: 0, avgMs: 0, maxMs: 0, maxNotes: '' });
});
