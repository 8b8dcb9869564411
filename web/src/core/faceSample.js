// What the camera worker measures in one frame: the face sample from the landmarks and
// blendshape scores of the face landmarker, and the worker's message handling. Pure,
// so both are tested in node; web/src/camera.worker.js binds them to the real kit.

// Face-mesh numbering: 1 is the nose tip, 33 and 263 the outer eye corners (33 on the
// image's left for a face looking at the camera).
const NOSE = 1;
const EYE_A = 33;
const EYE_B = 263;

/** score(name): the category's score, or 0 when the list or the category is missing. */
export function blendshapeScore(categories, name) {
  if (!Array.isArray(categories)) return 0;
  const c = categories.find((cat) => cat && cat.categoryName === name);
  return c && typeof c.score === 'number' ? c.score : 0;
}

/**
 * The FaceSample of one face: L its normalised landmarks, C its blendshape categories
 * (either may be missing). Null when the landmarks lack the nose tip or an eye corner.
 */
export function faceSampleFrom(L, C) {
  if (!Array.isArray(L)) return null;
  const a = L[EYE_A];
  const b = L[EYE_B];
  const nose = L[NOSE];
  if (!a || !b || !nose) return null;
  const dx = b.x - a.x;
  const dy = b.y - a.y;
  const d = Math.sqrt(dx * dx + dy * dy);
  const mx = (b.x + a.x) / 2;
  const my = (b.y + a.y) / 2;
  const nx = nose.x - mx;
  const ny = nose.y - my;
  const score = (name) => blendshapeScore(C, name);
  const left = score('eyeBlinkLeft');
  const right = score('eyeBlinkRight');
  return {
    x: nose.x,
    y: nose.y,
    roll: (Math.atan2(dy, dx) * 180) / Math.PI,
    mouth: score('jawOpen'),
    blink: Math.min(left, right),
    yaw: d > 0.01 ? ((nx * dx + ny * dy) / (d * d)) * 85 : 0,
    pitch: d > 0.01 ? ((ny * dx - nx * dy) / (d * d)) * 65 : 0,
    // The model's right eye is the pose's left eye, and the other way round.
    blinkL: right,
    blinkR: left,
  };
}

// ---- scores from the landmarks, for a face model without blendshapes ----------------
//
// Eye closure is the eye's opening (three lid-to-lid distances) over its width, mapped
// from "open" (0) to "closed" (1); the jaw opening is the gap between the inner lips
// over the distance between the outer eye corners. Names follow the blendshape
// convention, where "Left" is the person's own left eye: the one on the image's right
// (landmark 263's side).
const RIGHT_EYE = { corners: [33, 133], lids: [[160, 144], [159, 145], [158, 153]] };
const LEFT_EYE = { corners: [263, 362], lids: [[387, 373], [386, 374], [385, 380]] };
const INNER_LIPS = [[13, 14], [82, 87], [312, 317]];
export const EYE_OPEN_RATIO = 0.28;
export const EYE_CLOSED_RATIO = 0.12;
export const JAW_CLOSED_RATIO = 0.02;
export const JAW_OPEN_RATIO = 0.45;

const clamp01 = (v) => Math.min(1, Math.max(0, v));

function distance(L, i, j, w, h) {
  const p = L[i];
  const q = L[j];
  if (!p || !q) return NaN;
  const dz = (p.z || 0) - (q.z || 0);
  return Math.hypot((p.x - q.x) * w, (p.y - q.y) * h, dz * w);
}

/** Opening over width of one eye; NaN when a point is missing or the eye has no width. */
export function eyeRatio(L, eye, w = 1, h = 1) {
  const width = distance(L, eye.corners[0], eye.corners[1], w, h);
  const open = eye.lids.reduce((s, [i, j]) => s + distance(L, i, j, w, h), 0) / eye.lids.length;
  return width > 0 ? open / width : NaN;
}

function closure(ratio) {
  if (!Number.isFinite(ratio)) return 0;
  return clamp01((EYE_OPEN_RATIO - ratio) / (EYE_OPEN_RATIO - EYE_CLOSED_RATIO));
}

/**
 * jawOpen, eyeBlinkLeft and eyeBlinkRight as blendshape categories, from the landmarks
 * of a frame of w x h pixels (landmarks are normalised to the frame, so distances are
 * measured in pixels; z is on the scale of x).
 */
export function landmarkBlendshapes(L, w = 1, h = 1) {
  if (!Array.isArray(L)) return [];
  const eyes = distance(L, EYE_A, EYE_B, w, h);
  const gap = INNER_LIPS.reduce((s, [i, j]) => s + distance(L, i, j, w, h), 0) / INNER_LIPS.length;
  const jaw = eyes > 0 && Number.isFinite(gap)
    ? clamp01((gap / eyes - JAW_CLOSED_RATIO) / (JAW_OPEN_RATIO - JAW_CLOSED_RATIO))
    : 0;
  return [
    { categoryName: 'jawOpen', score: jaw },
    { categoryName: 'eyeBlinkLeft', score: closure(eyeRatio(L, LEFT_EYE, w, h)) },
    { categoryName: 'eyeBlinkRight', score: closure(eyeRatio(L, RIGHT_EYE, w, h)) },
  ];
}

export const EYES = { left: LEFT_EYE, right: RIGHT_EYE };

/**
 * The sample of the first face of a landmarker result, or null. Without blendshapes
 * from the model the scores come from the landmarks (frame of w x h pixels).
 */
export function sampleFromResult(result, w, h) {
  const L = result?.faceLandmarks?.[0];
  if (!L) return null;
  let C = result.faceBlendshapes?.[0]?.categories;
  if (!C || C.length === 0) C = landmarkBlendshapes(L, w, h);
  return faceSampleFrom(L, C);
}

/** The text of an error message: its message, or the thrown value itself as text. */
export function errorText(err) {
  if (err && typeof err === 'object' && typeof err.message === 'string' && err.message) return err.message;
  return String(err);
}

/**
 * The worker's message handler. `createLandmarker(root)` makes the landmarker for the
 * "/camera/" folder at root; `post` sends a message to the page. Messages:
 *   init {root}        → ready, or error
 *   frame {bitmap, time} → result {sample} (null without a face or a landmarker), or error
 * Anything else is ignored.
 */
export function cameraMessageHandler({ createLandmarker, post, hasWebGL = () => true }) {
  let landmarker = null;
  return async function handle(msg) {
    if (!msg || typeof msg !== 'object') return;
    try {
      if (msg.type === 'init') {
        const made = await createLandmarker(msg.root);
        const old = landmarker;
        landmarker = made;
        if (old && old !== made) {
          try { old.close?.(); } catch { /* the old one is dropped either way */ }
        }
        post({ type: 'ready' });
      } else if (msg.type === 'frame') {
        const bitmap = msg.bitmap;
        let sample = null;
        try {
          if (landmarker) {
            const w = bitmap?.width || 1;
            const h = bitmap?.height || 1;
            sample = sampleFromResult(landmarker.detectForVideo(bitmap, msg.time), w, h);
          }
        } finally {
          try { bitmap?.close?.(); } catch { /* already closed or not a bitmap */ }
        }
        post({ type: 'result', sample });
      }
    } catch (err) {
      const answer = { type: 'error', message: errorText(err) };
      // The runtime takes every frame through WebGL: without a context no retry helps,
      // and the page says so instead of the generic failure.
      if (!hasWebGL()) answer.reason = 'webgl';
      post(answer);
    }
  };
}
