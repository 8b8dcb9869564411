// Settings with the app's defaults for the fields the engine reads, plus overrides.
export function settings(over = {}) {
  const base = {
    source: 'sim', gain: 1, thresholds: [0.42, 0.6, 0.8], holdMs: 70, attackMs: 70, variantMs: 120,
    timbre: false, animate: false, motion: 'parado', motionAmt: 1, blink: false, blinkEvery: 4,
    idle: { enabled: false, breathe: false, breatheAmt: 1, breatheSec: 3.6, head: false, headAmt: 1, react: false, reactAmt: 1 },
    camera: { head: true, eyes: true, mouth: 'audio', mirror: true, intensity: 1, smoothing: 0.65 },
  };
  const out = { ...base, ...over };
  out.idle = { ...base.idle, ...(over.idle || {}) };
  out.camera = { ...base.camera, ...(over.camera || {}) };
  return out;
}
