// Mouth from the voice: envelope, step choice and mouth image. Everything here is a
// pure decision over an engine-state object, with the clock (`now`, ms) and the
// random source passed in, so the frame stays thin and node can test the rules.
import { clamp } from '../core/dom.js';

/**
 * Takes the frame's voice input (an answer {level, centroid} or none) into the
 * state: `raw`, then the envelope `env` and the smoothed centroid `cent`.
 * The envelope rises by a fixed fraction per frame and falls with the time step.
 */
export function takeVoice(state, answer, dt) {
  const level = answer ? answer.level : 0;
  const centroid = answer ? answer.centroid : state.cent;
  state.raw.level = level;
  state.raw.centroid = centroid;
  if (level > state.env) state.env += (level - state.env) * 0.55;
  else state.env += (level - state.env) * Math.min(1, dt * 14);
  state.cent += (centroid - state.cent) * 0.3;
}

/** The step the envelope reaches, tested from the top; the thresholds need not be in order. */
export function stepForEnvelope(env, thresholds) {
  if (env >= thresholds[2]) return 3;
  if (env >= thresholds[1]) return 2;
  if (env >= thresholds[0]) return 1;
  return 0;
}

/**
 * One frame of the mouth step. `cameraStep` is the step the camera's mouth gives
 * when the camera drives the mouth this frame (0 without a face), else null.
 * Returns {changed, opened}: `opened` is a change from closed to an open step,
 * which kicks the hop.
 */
export function stepMouth(state, settings, now, cameraStep = null) {
  const t = settings.thresholds;
  let cand = stepForEnvelope(state.env, t);
  // Hysteresis: a step is left downwards only once the envelope is clearly below it.
  if (cand < state.level && state.env >= t[state.level - 1] - 0.03) cand = state.level;
  // Attack: sound has to last `attackMs` before a closed mouth opens.
  if (state.level === 0 && cand > 0) {
    if (state.aboveSince === 0) state.aboveSince = now;
    if (now - state.aboveSince < settings.attackMs) cand = 0;
  } else if (cand === 0) {
    state.aboveSince = 0;
  }
  if (cameraStep !== null) cand = cameraStep;
  if (cand !== state.level && now - state.lastLevelT >= settings.holdMs) {
    const prev = state.level;
    state.level = cand;
    state.lastLevelT = now;
    return { changed: true, opened: prev === 0 && cand > 0 };
  }
  return { changed: false, opened: false };
}

const FALLBACK = [null, ['m1', 'm2', 'm3'], ['m2', 'm1', 'm3'], ['m3', 'm2', 'm1']];

/**
 * Images of a mouth step. A step without images borrows from its neighbours, then
 * from the closed mouth. `slotImages` maps a slot key to its list of URLs.
 */
export function mouthImagesFor(step, slotImages) {
  if (step > 0) {
    for (const slot of FALLBACK[step]) {
      const list = slotImages(slot);
      if (list.length > 0) return list;
    }
  }
  return slotImages('m0');
}

/**
 * Index of the next mouth variant among `n` images. With timbre on and the mouth
 * open, the centroid picks it (darker voice, earlier image); otherwise a uniform
 * choice among the indices other than `previous`.
 */
export function chooseVariant(n, previous, { timbre = false, level = 0, cent = 0.5 } = {}, random = Math.random) {
  if (n <= 1) return 0;
  if (timbre && level > 0) return clamp(Math.floor(cent * n), 0, n - 1);
  if (!(previous >= 0 && previous < n)) return Math.floor(random() * n);
  // Uniform over the n - 1 others, without redrawing.
  const r = Math.floor(random() * (n - 1));
  return r >= previous ? r + 1 : r;
}

/**
 * Picks the variant for this frame among `n` images and returns its index, or -1
 * when there is no image.
 */
export function pickVariant(state, settings, n, changed, now, random = Math.random) {
  if (changed || (state.level > 0 && now - state.lastVarT >= settings.variantMs)) {
    state.variant = chooseVariant(n, state.variant, { timbre: settings.timbre, level: state.level, cent: state.cent }, random);
    state.lastVarT = now;
  }
  if (state.variant >= n) state.variant = 0;
  return n > 0 ? state.variant : -1;
}

/**
 * The simulated voice: phrases of 3 to 12 syllables separated by pauses, each
 * syllable a soft arch of loudness. It runs on its own clock, the sum of the time
 * steps it is given.
 */
export class SimVoice {
  constructor(random = Math.random) {
    this.random = random;
    this.t = 0;
    this.phase = 'pause';
    this.until = 0.4;
    this.sylStart = 0;
    this.sylDur = 0.15;
    this.amp = 0;
    this.left = 0;
    this.c = 0.5;
  }

  startSyllable() {
    const r = this.random;
    this.sylStart = this.t;
    this.sylDur = 0.11 + r() * 0.13;
    this.until = this.t + this.sylDur + r() * 0.04;
    this.amp = 0.5 + r() * 0.33;
    if (r() < 0.07) this.amp += 0.2;
    this.c = r();
  }

  /** Advances by `dt` seconds and gives {level, centroid}. */
  step(dt) {
    const r = this.random;
    this.t += dt;
    if (this.t >= this.until) {
      if (this.phase === 'pause') {
        this.phase = 'talk';
        this.left = 3 + Math.floor(r() * 10);
        this.startSyllable();
      } else {
        this.left -= 1;
        if (this.left > 0) {
          this.startSyllable();
        } else {
          this.phase = 'pause';
          this.until = this.t + 0.35 + r() * 1.1;
        }
      }
    }
    if (this.phase === 'pause') return { level: 0.03 * r(), centroid: this.c };
    const p = clamp((this.t - this.sylStart) / this.sylDur, 0, 1);
    return { level: this.amp * Math.pow(Math.sin(Math.PI * p), 0.6) + 0.03 * r(), centroid: this.c };
  }
}
