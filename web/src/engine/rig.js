// Head rig geometry: where the head rig sits over the base image, how the camera
// turns it, and where the mesh's vertices land.
import { clamp } from '../core/dom.js';
import { finiteOr, fixed } from './format.js';

export const DEFAULT_PIVOT = Object.freeze([0.5, 0.36]);

/** The box in which an image of aspect `a` is drawn, contained in W x H and centred. */
export function fitBox(W, H, a) {
  const width = Math.min(W, H * a);
  const height = width / a;
  return { width, height, left: (W - width) / 2, top: (H - height) / 2 };
}

export function transformOrigin(pivot) {
  return `${+(pivot[0] * 100).toFixed(4)}% ${+(pivot[1] * 100).toFixed(4)}%`;
}

function follows(pose, follow) {
  return Boolean(follow && pose.active === true && pose.face === true);
}

/** The flat head's tilt: a quarter of the roll (at most 3 degrees) when following a face. */
export function headRigTransform(pose, follow) {
  if (!follows(pose, follow)) return 'none';
  return `rotate(${fixed(clamp(finiteOr(pose.roll, 0), -12, 12) * 0.25, 2)}deg)`;
}

/** The whole avatar follows the head when it has no head layer of its own. */
export function cameraRigTransform(pose, cameraHead) {
  if (!(cameraHead && pose.face === true)) return 'none';
  return `translate(${fixed(pose.x, 2)}%, ${fixed(pose.y, 2)}%) rotate(${fixed(pose.roll, 2)}deg)`;
}

/** Yaw and roll (degrees) the mesh is drawn with: the rest pose unless following a face. */
export function meshAngles(pose, follow) {
  if (!follows(pose, follow)) return { yaw: 0, roll: 0 };
  return {
    yaw: clamp(finiteOr(pose.yaw, 0), -24, 24),
    roll: clamp(finiteOr(pose.roll, 0), -8, 8),
  };
}

/**
 * Vertex data of the mesh: per point the drawn position (the posed point rotated by
 * `angle` degrees about the pivot, clockwise on screen for a positive angle, in
 * square pixels of a w x h texture) and its texture coordinate (the rest point).
 * Writes 4 floats per point into `out` and returns it.
 */
export function placeVertices(points, rest, pivot, angle, w, h, out = new Float32Array(points.length * 4)) {
  const rad = (angle * Math.PI) / 180;
  const cos = Math.cos(rad);
  const sin = Math.sin(rad);
  const [px, py] = pivot;
  for (let i = 0; i < points.length; i++) {
    const dx = points[i][0] - px;
    const dy = ((points[i][1] - py) * h) / w;
    out[i * 4] = px + dx * cos - dy * sin;
    out[i * 4 + 1] = py + ((dx * sin + dy * cos) * w) / h;
    out[i * 4 + 2] = rest[i][0];
    out[i * 4 + 3] = rest[i][1];
  }
  return out;
}
