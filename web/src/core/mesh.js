// Checks and blends the head mesh of a rig. It lives with the model so that pages
// without the engine can normalise projects that carry a mesh.

const MAX_POINTS = 256;
const MAX_TRIANGLES = 1024;
const FULL_TURN = 30;

const px = (p) => (Array.isArray(p) ? p[0] : p.x);
const py = (p) => (Array.isArray(p) ? p[1] : p.y);

/** Twice the signed area of triangle a, b, c; points are [x, y] or {x, y}. */
export function signedArea2(a, b, c) {
  return (px(b) - px(a)) * (py(c) - py(a)) - (py(b) - py(a)) * (px(c) - px(a));
}

/** The mesh's points at `yaw`: the rest pose blended toward pose 1 (yaw < 0) or 2. */
export function meshPoseAt(mesh, yaw) {
  const y = typeof yaw === 'number' && Number.isFinite(yaw) ? yaw : 0;
  const k = Math.min(1, Math.abs(y) / FULL_TURN);
  const rest = mesh.poses[0];
  const side = mesh.poses[y < 0 ? 1 : 2];
  const out = new Array(rest.length);
  for (let i = 0; i < rest.length; i++) {
    const r = rest[i];
    const s = side[i];
    out[i] = [r[0] * (1 - k) + s[0] * k, r[1] * (1 - k) + s[1] * k];
  }
  return out;
}

const isCoord = (v) => typeof v === 'number' && Number.isFinite(v) && v >= -0.5 && v <= 1.5;

/**
 * A deep copy of a valid mesh, or null. Valid: three poses of the same 3..256
 * points inside -0.5..1.5, 1..1024 triangles of distinct in-range indices, and no
 * triangle that flips or collapses at any whole yaw from -30 to 30.
 */
export function validateMesh(m) {
  if (!m || typeof m !== 'object') return null;
  const { poses, indices } = m;
  if (!Array.isArray(poses) || poses.length !== 3 || !Array.isArray(indices)) return null;
  const n = Array.isArray(poses[0]) ? poses[0].length : 0;
  if (!n || n < 3 || n > MAX_POINTS) return null;
  if (indices.length < 1 || indices.length > MAX_TRIANGLES) return null;
  for (const pose of poses) {
    if (!Array.isArray(pose) || pose.length !== n) return null;
    for (const pt of pose) {
      if (!Array.isArray(pt) || pt.length !== 2 || !isCoord(pt[0]) || !isCoord(pt[1])) return null;
    }
  }
  for (const tri of indices) {
    if (!Array.isArray(tri) || tri.length !== 3) return null;
    const [a, b, c] = tri;
    for (const i of tri) if (!Number.isInteger(i) || i < 0 || i >= n) return null;
    if (a === b || b === c || a === c) return null;
  }
  const copy = {
    poses: poses.map((pose) => pose.map((pt) => [pt[0], pt[1]])),
    indices: indices.map((t) => [t[0], t[1], t[2]]),
  };
  const rest = copy.poses[0];
  const restArea = copy.indices.map(([a, b, c]) => signedArea2(rest[a], rest[b], rest[c]));
  for (let yaw = -FULL_TURN; yaw <= FULL_TURN; yaw++) {
    const p = meshPoseAt(copy, yaw);
    for (let t = 0; t < copy.indices.length; t++) {
      const [a, b, c] = copy.indices[t];
      if (!(restArea[t] * signedArea2(p[a], p[b], p[c]) > 1e-16)) return null;
    }
  }
  return copy;
}
