import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { clamp, percentText, everyFrame } from '../../web/src/core/dom.js';

test('clamp and percentText', () => {
  assert.equal(clamp(5, 0, 1), 1);
  assert.equal(clamp(-5, 0, 1), 0);
  assert.equal(clamp(0.5, 0, 1), 0.5);
  assert.equal(percentText(0.125), '13%');
  assert.equal(percentText(1), '100%');
});

test('a frame loop goes on past failing frames and logs each fault once', (t) => {
  let queue = [];
  globalThis.requestAnimationFrame = (cb) => queue.push(cb);
  t.after(() => delete globalThis.requestAnimationFrame);
  const logged = mock.method(console, 'error', () => {});
  t.after(() => logged.mock.restore());
  const runFrames = (n) => {
    for (let i = 0; i < n; i++) {
      const due = queue;
      queue = [];
      for (const cb of due) cb(i);
    }
  };

  const faults = { a: new Error('a'), b: new Error('b') };
  let fault = null;
  let drawn = 0;
  requestAnimationFrame(everyFrame(() => {
    if (fault) throw fault;
    drawn++;
  }, 'quadro'));
  runFrames(3);
  fault = faults.a;
  runFrames(60);
  fault = faults.b;
  runFrames(60);
  fault = faults.a;
  runFrames(60);
  fault = null;
  runFrames(5);
  assert.equal(drawn, 8, 'frames drawn before and after the faults');
  assert.equal(queue.length, 1, 'one next frame asked for');
  assert.deepEqual(logged.mock.calls.map((c) => c.arguments), [['quadro', faults.a], ['quadro', faults.b]]);
});
