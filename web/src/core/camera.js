// From what the camera worker measures in one frame to the pose that every view of
// the avatar follows: centred on a calibrated rest position, small jitters ignored,
// scaled, limited, optionally mirrored, and smoothed over time.
import { clamp } from './dom.js';
import { normalizeCameraSettings } from './model.js';

/**
 * @typedef {object} FaceSample  One camera frame as the worker measures it.
 * @property {number} x       nose tip, 0..1 of the frame width (not mirrored)
 * @property {number} y       nose tip, 0..1 of the frame height
 * @property {number} roll    tilt of the eye line, degrees
 * @property {number} mouth   jaw opening, 0..1
 * @property {number} blink   the smaller eye-closure score, 0..1
 * @property {number} [yaw]   nose offset along the eye line
 * @property {number} [pitch] nose offset across the eye line
 * @property {number} [blinkL]
 * @property {number} [blinkR]
 */

/**
 * @typedef {object} Pose  What the avatar follows; fields in this order.
 * @property {boolean} active  camera mode is running
 * @property {boolean} face    a face was seen in the latest frame
 * @property {number} x        -8..8, percent of the character's size
 * @property {number} y        -6..6
 * @property {number} roll     -12..12 degrees
 * @property {number} mouth    0..1
 * @property {boolean} closed  both eyes closed
 * @property {number} [yaw]    -25..25
 * @property {number} [pitch]  -18..18
 * @property {number} [blinkL] 0..1
 * @property {number} [blinkR] 0..1
 */

/** The neutral pose. Frozen: take a copy before changing anything. */
export const DEFAULT_POSE = Object.freeze({
  active: false, face: false, x: 0, y: 0, roll: 0, mouth: 0, closed: false,
});

const OPTIONAL = ['yaw', 'pitch', 'blinkL', 'blinkR'];
const REQUIRED = ['x', 'y', 'roll', 'mouth', 'blink'];
const LIMIT = { x: 8, y: 6, roll: 12, yaw: 25, pitch: 18 };
const CALIBRATION_LENGTH = 15;

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

export function deadZone(v, t) {
  return Math.abs(v) < t ? 0 : Math.sign(v) * (Math.abs(v) - t);
}

/** A copy of a pose in field order, optional fields only when present. */
function copyPose(p) {
  const out = { active: p.active, face: p.face, x: p.x, y: p.y, roll: p.roll, mouth: p.mouth, closed: p.closed };
  for (const k of OPTIONAL) if (p[k] !== undefined) out[k] = p[k];
  return out;
}

function isGoodSample(s) {
  if (!s || typeof s !== 'object') return false;
  if (!REQUIRED.every((k) => finite(s[k]))) return false;
  return OPTIONAL.every((k) => s[k] === undefined || finite(s[k]));
}

const mean = (list, key) => list.reduce((sum, s) => sum + (finite(s[key]) ? s[key] : 0), 0) / list.length;

export class CameraFilter {
  constructor() {
    this.reset();
  }

  reset() {
    this.center = null;
    this.smooth = copyPose(DEFAULT_POSE);
    this.calibration = null;
  }

  calibrate() {
    this.calibration = [];
  }

  get calibrating() {
    return this.calibration !== null;
  }

  /**
   * @param {FaceSample|null} sample
   * @param {object} settings  the camera settings of the project
   * @param {number} dt        seconds since the previous result
   * @returns {Pose}
   */
  update(sample, settings, dt) {
    if (!isGoodSample(sample)) {
      // Losing the face also drops the smoothing, so the next face starts from rest.
      this.smooth = { ...copyPose(DEFAULT_POSE), active: true };
      return copyPose(this.smooth);
    }
    const cam = normalizeCameraSettings(settings);
    if (this.center === null) this.center = { ...sample };
    if (this.calibration !== null) {
      this.calibration.push({ ...sample });
      if (this.calibration.length >= CALIBRATION_LENGTH) {
        const list = this.calibration;
        this.center = {
          ...sample,
          x: mean(list, 'x'), y: mean(list, 'y'), roll: mean(list, 'roll'),
          yaw: mean(list, 'yaw'), pitch: mean(list, 'pitch'),
        };
        this.calibration = null;
      }
    }
    const calibrating = this.calibration !== null;
    const c = this.center;
    const s = this.smooth;
    const m = cam.mirror ? -1 : 1;
    const k = cam.intensity;
    const head = cam.head;
    const still = !head || k === 0;

    const r = ((((sample.roll - c.roll + 540) % 360) + 360) % 360) - 180;
    const target = head && !calibrating
      ? {
        x: clamp(deadZone((sample.x - c.x) * 60, 0.35) * m * k, -LIMIT.x, LIMIT.x),
        y: clamp(deadZone((sample.y - c.y) * 50, 0.35) * k, -LIMIT.y, LIMIT.y),
        roll: clamp(deadZone(r, 0.4) * m * k, -LIMIT.roll, LIMIT.roll),
      }
      : { x: 0, y: 0, roll: 0 };
    const step = clamp(finite(dt) ? dt : 0, 0.001, 0.2);
    const a = 1 - Math.exp(-step / (0.025 + cam.smoothing * 0.22));
    for (const key of ['x', 'y', 'roll']) {
      s[key] = still ? 0 : s[key] + (target[key] - s[key]) * a;
    }
    for (const key of ['yaw', 'pitch']) {
      if (sample[key] === undefined) continue;
      const centre = finite(c[key]) ? c[key] : 0;
      const t = head && !calibrating
        ? clamp(deadZone(sample[key] - centre, 0.6) * k * (key === 'yaw' ? m : 1), -LIMIT[key], LIMIT[key])
        : 0;
      const prev = finite(s[key]) ? s[key] : 0;
      s[key] = still ? 0 : prev + (t - prev) * a;
    }
    for (const key of ['blinkL', 'blinkR']) {
      if (sample[key] === undefined) continue;
      s[key] = cam.eyes ? clamp(sample[key], 0, 1) : 0;
    }
    s.mouth += (clamp(sample.mouth, 0, 1) - s.mouth) * (1 - Math.exp(-step / 0.045));
    s.closed = cam.eyes && sample.blink > (s.closed ? 0.4 : 0.58);
    s.active = true;
    s.face = true;
    return copyPose(s);
  }
}

/** Any value in, a valid pose out: what every page does with a pose it receives. */
export function sanitizeCameraFrame(value) {
  if (!value || typeof value !== 'object' || value.active !== true) return copyPose(DEFAULT_POSE);
  if (!value.face || !['x', 'y', 'roll', 'mouth'].every((k) => finite(value[k]))) {
    return { ...copyPose(DEFAULT_POSE), active: true };
  }
  const out = {
    active: true,
    face: true,
    x: clamp(value.x, -8, 8),
    y: clamp(value.y, -6, 6),
    roll: clamp(value.roll, -12, 12),
    mouth: clamp(value.mouth, 0, 1),
    closed: value.closed === true,
  };
  const ranges = { yaw: [-25, 25], pitch: [-18, 18], blinkL: [0, 1], blinkR: [0, 1] };
  for (const [key, [lo, hi]] of Object.entries(ranges)) {
    if (value[key] === undefined) continue;
    out[key] = finite(value[key]) ? clamp(value[key], lo, hi) : 0;
  }
  return out;
}

/** Mouth step 0..3 from the camera's mouth opening. */
export function mouthLevelFromCamera(mouth) {
  if (!finite(mouth) || mouth < 0.12) return 0;
  if (mouth < 0.3) return 1;
  if (mouth < 0.55) return 2;
  return 3;
}
