import { test } from 'node:test';
import assert from 'node:assert/strict';
import { clamp, percentText } from '../../web/src/input/dom.js';

test('clamp and percentText', () => {
  assert.equal(clamp(5, 0, 1), 1);
  assert.equal(clamp(-5, 0, 1), 0);
  assert.equal(clamp(0.5, 0, 1), 0.5);
  assert.equal(percentText(0.125), '13%');
  assert.equal(percentText(1), '100%');
});
