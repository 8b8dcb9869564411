import { test } from 'node:test';
import assert from 'node:assert/strict';
import { validateMesh, meshPoseAt, signedArea2 } from '../../web/src/core/mesh.js';

// A square of two triangles; the side poses squeeze it toward one edge.
const rest = [[0.3, 0.3], [0.7, 0.3], [0.7, 0.7], [0.3, 0.7]];
const left = [[0.25, 0.3], [0.6, 0.32], [0.6, 0.68], [0.25, 0.7]];
const right = [[0.4, 0.32], [0.75, 0.3], [0.75, 0.7], [0.4, 0.68]];
const good = () => ({ poses: [rest, left, right].map((p) => p.map((q) => [...q])), indices: [[0, 1, 2], [0, 2, 3]] });

test('signedArea2 and meshPoseAt', () => {
  assert.equal(signedArea2([0, 0], [1, 0], [0, 1]), 1);
  assert.equal(signedArea2({ x: 0, y: 0 }, { x: 0, y: 1 }, { x: 1, y: 0 }), -1);
  const m = good();
  const at = meshPoseAt(m, -12);
  at.forEach((p, i) => {
    assert.ok(Math.abs(p[0] - (0.6 * rest[i][0] + 0.4 * left[i][0])) < 1e-12);
    assert.ok(Math.abs(p[1] - (0.6 * rest[i][1] + 0.4 * left[i][1])) < 1e-12);
  });
  assert.deepEqual(meshPoseAt(m, 45), right);
  assert.deepEqual(meshPoseAt(m, NaN), rest);
  assert.deepEqual(meshPoseAt(m, 'x'), rest);
  const k = meshPoseAt(m, 24)[0][0];
  assert.ok(Math.abs(k - (0.2 * 0.3 + 0.8 * 0.4)) < 1e-12);
});

test('validateMesh accepts a good mesh as a deep copy', () => {
  const m = good();
  const copy = validateMesh(m);
  assert.deepEqual(copy, m);
  assert.notEqual(copy.poses[0][0], m.poses[0][0]);
  assert.notEqual(copy.indices[0], m.indices[0]);
});

test('validateMesh refusals', () => {
  const change = (f) => { const m = good(); f(m); return m; };
  const many = (n) => [...Array(n)].map((_, i) => [Math.cos(i) * 0.4 + 0.5, Math.sin(i) * 0.4 + 0.5]);
  const cases = {
    'nothing': null,
    'two poses': change((m) => m.poses.pop()),
    'indices not a list': change((m) => { m.indices = {}; }),
    '257 points': { poses: [many(257), many(257), many(257)], indices: [[0, 1, 2]] },
    'two points': { poses: [many(2), many(2), many(2)], indices: [[0, 1, 0]] },
    'no triangles': change((m) => { m.indices = []; }),
    '1025 triangles': change((m) => { m.indices = [...Array(1025)].map(() => [0, 1, 2]); }),
    'a repeated index': change((m) => { m.indices[0] = [0, 0, 1]; }),
    'index 1.5': change((m) => { m.indices[0] = [0, 1.5, 2]; }),
    'index out of range': change((m) => { m.indices[0] = [0, 1, 4]; }),
    'point at 1.6': change((m) => { m.poses[1][2] = [1.6, 0.5]; }),
    'point with a text': change((m) => { m.poses[0][2] = ['0.5', 0.5]; }),
    'short pose': change((m) => m.poses[2].pop()),
    'collapsed triangle': change((m) => { m.poses[0][2] = [0.5, 0.3]; m.poses[1][2] = [0.5, 0.3]; m.poses[2][2] = [0.5, 0.3]; }),
    // Point 1 crosses over to the far side at yaw 29 and beyond: triangle [0, 1, 2] flips.
    'flips near full turn': change((m) => { m.poses[2][1] = [0.1, 0.9]; }),
  };
  for (const [name, m] of Object.entries(cases)) assert.equal(validateMesh(m), null, name);
});
