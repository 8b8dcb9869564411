import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  faceSampleFrom, blendshapeScore, landmarkBlendshapes, sampleFromResult, cameraMessageHandler, errorText,
  EYES, EYE_OPEN_RATIO, EYE_CLOSED_RATIO, JAW_CLOSED_RATIO, JAW_OPEN_RATIO,
} from '../../web/src/core/faceSample.js';

const near = (a, b, msg, eps = 1e-9) => assert.ok(Math.abs(a - b) < eps, `${msg}: ${a} vs ${b}`);

/** 478 landmarks at the frame's centre, with the named points moved. */
function face(points = {}) {
  const L = Array.from({ length: 478 }, () => ({ x: 0.5, y: 0.5, z: 0 }));
  for (const [i, p] of Object.entries(points)) L[i] = { z: 0, ...p };
  return L;
}
const cats = (scores) => Object.entries(scores).map(([categoryName, score]) => ({ categoryName, score }));

test('sample geometry: nose, roll, yaw and pitch from three landmarks', () => {
  // [eye corner 33, eye corner 263, nose tip, expected {roll, yaw, pitch}]
  const cases = [
    // level eyes, nose straight below the midpoint: no roll, no yaw, pitch = 0.5 eye distances
    [{ x: 0.4, y: 0.4 }, { x: 0.6, y: 0.4 }, { x: 0.5, y: 0.5 }, { roll: 0, yaw: 0, pitch: 0.5 * 65 }],
    // nose a quarter eye distance towards 263: yaw 0.25 x 85
    [{ x: 0.4, y: 0.4 }, { x: 0.6, y: 0.4 }, { x: 0.55, y: 0.4 }, { roll: 0, yaw: 0.25 * 85, pitch: 0 }],
    // 263 lower in the image: positive roll
    [{ x: 0.4, y: 0.4 }, { x: 0.5, y: 0.5 }, { x: 0.45, y: 0.45 }, { roll: 45, yaw: 0, pitch: 0 }],
    // eye line turned upside down: roll wraps to 180
    [{ x: 0.6, y: 0.4 }, { x: 0.4, y: 0.4 }, { x: 0.5, y: 0.3 }, { roll: 180, yaw: 0, pitch: 0.5 * 65 }],
    // eye corners within 0.01: yaw and pitch are 0, the rest is computed
    [{ x: 0.5, y: 0.5 }, { x: 0.505, y: 0.505 }, { x: 0.7, y: 0.6 }, { roll: 45, yaw: 0, pitch: 0 }],
  ];
  for (const [a, b, nose, want] of cases) {
    const s = faceSampleFrom(face({ 33: a, 263: b, 1: nose }), []);
    const label = JSON.stringify([a, b, nose]);
    near(s.x, nose.x, `${label} x`);
    near(s.y, nose.y, `${label} y`);
    for (const k of ['roll', 'yaw', 'pitch']) near(s[k], want[k], `${label} ${k}`);
  }
});

test('sample scores: jaw, both blinks, and the swap of left and right', () => {
  const L = face({ 33: { x: 0.4, y: 0.4 }, 263: { x: 0.6, y: 0.4 } });
  const s = faceSampleFrom(L, cats({ jawOpen: 0.7, eyeBlinkLeft: 0.9, eyeBlinkRight: 0.3 }));
  assert.deepEqual(Object.keys(s), ['x', 'y', 'roll', 'mouth', 'blink', 'yaw', 'pitch', 'blinkL', 'blinkR']);
  assert.equal(s.mouth, 0.7);
  assert.equal(s.blink, 0.3);
  assert.equal(s.blinkL, 0.3, "the model's right eye is the pose's left");
  assert.equal(s.blinkR, 0.9);
  // Without categories (or with other names) every score is 0; values are never clamped.
  for (const C of [undefined, null, [], cats({ browDownLeft: 1 })]) {
    const z = faceSampleFrom(L, C);
    assert.deepEqual([z.mouth, z.blink, z.blinkL, z.blinkR], [0, 0, 0, 0], JSON.stringify(C));
  }
  assert.equal(faceSampleFrom(L, cats({ jawOpen: 1.4 })).mouth, 1.4);
  assert.equal(blendshapeScore([null, { categoryName: 'jawOpen' }], 'jawOpen'), 0);
});

test('no sample without the nose tip or an eye corner', () => {
  assert.equal(faceSampleFrom(undefined, []), null);
  assert.equal(faceSampleFrom([], []), null);
  for (const missing of [1, 33, 263]) {
    const L = face();
    L[missing] = undefined;
    assert.equal(faceSampleFrom(L, []), null, `landmark ${missing}`);
  }
  assert.equal(faceSampleFrom(face().slice(0, 200), []), null, 'too few landmarks for 263');
});

/** A face whose eyes open to `ratio` of their width and whose lips part by `jaw` eye distances. */
function expressive({ right = 0.3, left = 0.3, jaw = 0 } = {}) {
  const points = {};
  // Outer corner, inner corner, and three lid pairs between them.
  const eye = (shape, outer, inner, ratio) => {
    const width = Math.abs(inner - outer);
    points[shape.corners[0]] = { x: outer, y: 0.4 };
    points[shape.corners[1]] = { x: inner, y: 0.4 };
    shape.lids.forEach(([up, down], k) => {
      const x = outer + ((inner - outer) * (k + 1)) / 4;
      points[up] = { x, y: 0.4 - (ratio * width) / 2 };
      points[down] = { x, y: 0.4 + (ratio * width) / 2 };
    });
  };
  eye(EYES.right, 0.3, 0.4, right);  // 33 at 0.3 ...
  eye(EYES.left, 0.7, 0.6, left);    // ... and 263 at 0.7: 0.4 apart
  for (const [i, [up, down]] of [[13, 14], [82, 87], [312, 317]].entries()) {
    const x = 0.45 + i * 0.05;
    points[up] = { x, y: 0.6 };
    points[down] = { x, y: 0.6 + jaw * 0.4 };
  }
  return face(points);
}

test('scores from landmarks: eye opening and lip gap mapped to 0..1', () => {
  const score = (C, name) => C.find((c) => c.categoryName === name).score;
  const mid = (EYE_OPEN_RATIO + EYE_CLOSED_RATIO) / 2;
  // [eyes and jaw, expected eyeBlinkRight, eyeBlinkLeft, jawOpen]
  const cases = [
    [{ right: 0.35, left: 0.35, jaw: 0 }, 0, 0, 0],
    [{ right: EYE_CLOSED_RATIO, left: 0.05, jaw: JAW_OPEN_RATIO }, 1, 1, 1],
    [{ right: mid, left: EYE_OPEN_RATIO, jaw: (JAW_CLOSED_RATIO + JAW_OPEN_RATIO) / 2 }, 0.5, 0, 0.5],
    [{ right: 0.3, left: 0.02, jaw: 2 }, 0, 1, 1],
  ];
  for (const [shape, right, left, jaw] of cases) {
    const C = landmarkBlendshapes(expressive(shape));
    const label = JSON.stringify(shape);
    near(score(C, 'eyeBlinkRight'), right, `${label} right`, 1e-6);
    near(score(C, 'eyeBlinkLeft'), left, `${label} left`, 1e-6);
    near(score(C, 'jawOpen'), jaw, `${label} jaw`, 1e-6);
  }
  // Distances are in pixels: an eye that is round in a 4:3 frame is not round in
  // normalised units.
  const squashed = expressive({ right: 0.2 * (320 / 240), left: 0.2 * (320 / 240) });
  const C = landmarkBlendshapes(squashed, 320, 240);
  near(score(C, 'eyeBlinkRight'), (EYE_OPEN_RATIO - 0.2) / (EYE_OPEN_RATIO - EYE_CLOSED_RATIO), 'frame aspect', 1e-6);
  // Degenerate input gives zeros, never NaN.
  const flat = landmarkBlendshapes(face());
  assert.deepEqual(flat.map((c) => c.score), [0, 0, 0]);
  assert.deepEqual(landmarkBlendshapes(null), []);
});

test('a result without blendshapes takes its scores from the landmarks', () => {
  const L = expressive({ right: EYE_CLOSED_RATIO, left: EYE_CLOSED_RATIO, jaw: JAW_OPEN_RATIO });
  const derived = sampleFromResult({ faceLandmarks: [L], faceBlendshapes: [] }, 1, 1);
  near(derived.blink, 1, 'blink', 1e-6);
  near(derived.mouth, 1, 'mouth', 1e-6);
  // The model's own scores win when it gives them.
  const given = sampleFromResult({ faceLandmarks: [L], faceBlendshapes: [{ categories: cats({ jawOpen: 0.2 }) }] }, 1, 1);
  assert.equal(given.mouth, 0.2);
  assert.equal(given.blink, 0);
  assert.equal(sampleFromResult({ faceLandmarks: [] }, 1, 1), null);
  assert.equal(sampleFromResult(undefined, 1, 1), null);
});

function fakeBitmap() {
  return { width: 320, height: 240, closed: 0, close() { this.closed += 1; } };
}

function harness(createLandmarker) {
  const posted = [];
  const handle = cameraMessageHandler({ createLandmarker, post: (m) => posted.push(m) });
  return { posted, handle };
}

test('worker messages: init, frames before and after ready, other types ignored', async () => {
  let release;
  const gate = new Promise((ok) => { release = ok; });
  const calls = [];
  const landmarker = {
    detectForVideo(bitmap, time) {
      calls.push([bitmap.width, time]);
      return { faceLandmarks: [face({ 33: { x: 0.4, y: 0.4 }, 263: { x: 0.6, y: 0.4 }, 1: { x: 0.5, y: 0.5 } })] };
    },
  };
  const roots = [];
  const { posted, handle } = harness(async (root) => { roots.push(root); await gate; return landmarker; });

  const init = handle({ type: 'init', root: 'vozimbra://localhost/camera/' });
  // A frame while init still waits for the runtime: answered at once, with null.
  const early = fakeBitmap();
  await handle({ type: 'frame', bitmap: early, time: 5 });
  assert.deepEqual(posted, [{ type: 'result', sample: null }]);
  assert.equal(early.closed, 1, 'closed even without a landmarker');

  release();
  await init;
  assert.deepEqual(roots, ['vozimbra://localhost/camera/']);
  assert.deepEqual(posted[1], { type: 'ready' });

  const bitmap = fakeBitmap();
  await handle({ type: 'frame', bitmap, time: 71 });
  assert.deepEqual(calls, [[320, 71]]);
  assert.equal(bitmap.closed, 1);
  assert.equal(posted[2].type, 'result');
  assert.deepEqual(Object.keys(posted[2].sample), ['x', 'y', 'roll', 'mouth', 'blink', 'yaw', 'pitch', 'blinkL', 'blinkR']);

  for (const msg of [{ type: 'stop' }, { type: 'FRAME' }, null, 'frame', 42]) await handle(msg);
  assert.equal(posted.length, 3, 'nothing answered to other messages');
});

test('worker errors: a failed init or detection posts only the error; the bitmap is still closed', async () => {
  const failing = harness(async () => { throw new Error('Failed to fetch face_landmarker.task'); });
  await failing.handle({ type: 'init', root: '/camera/' });
  assert.deepEqual(failing.posted, [{ type: 'error', message: 'Failed to fetch face_landmarker.task' }]);

  const detections = [
    new Error('detection failed'),
    'plain text thrown',
    new Error(''),
  ];
  for (const thrown of detections) {
    const { posted, handle } = harness(async () => ({ detectForVideo() { throw thrown; } }));
    await handle({ type: 'init', root: '/camera/' });
    const bitmap = fakeBitmap();
    await handle({ type: 'frame', bitmap, time: 1 });
    assert.equal(bitmap.closed, 1);
    assert.deepEqual(posted.slice(1), [{ type: 'error', message: errorText(thrown) }]);
  }
  // Without WebGL in the worker the error says why, so the page can tell the user.
  for (const [webgl, expected] of [[true, { type: 'error', message: 'GLctx' }], [false, { type: 'error', message: 'GLctx', reason: 'webgl' }]]) {
    const posted = [];
    const handle = cameraMessageHandler({
      createLandmarker: async () => ({ detectForVideo() { throw new Error('GLctx'); } }), post: (m) => posted.push(m), hasWebGL: () => webgl,
    });
    await handle({ type: 'init', root: '/camera/' });
    await handle({ type: 'frame', bitmap: fakeBitmap(), time: 1 });
    assert.deepEqual(posted.slice(1), [expected]);
  }
  assert.equal(errorText(new Error('')), 'Error');
  assert.equal(errorText('plain text thrown'), 'plain text thrown');
  assert.equal(errorText({ code: 3 }), '[object Object]');
});

test('a second init replaces the landmarker and closes the old one', async () => {
  const made = [];
  const { posted, handle } = harness(async () => {
    const lm = { closed: false, close() { this.closed = true; }, detectForVideo: () => ({ faceLandmarks: [] }) };
    made.push(lm);
    return lm;
  });
  await handle({ type: 'init', root: '/camera/' });
  await handle({ type: 'init', root: '/camera/' });
  assert.deepEqual(made.map((m) => m.closed), [true, false]);
  await handle({ type: 'frame', bitmap: fakeBitmap(), time: 2 });
  assert.deepEqual(posted, [{ type: 'ready' }, { type: 'ready' }, { type: 'result', sample: null }]);
});
