// Motion while talking: a hop (a damped spring kicked at each opening of the mouth)
// or a sway that lifts the avatar with the voice, with squash and stretch, combined
// with the idle offsets into one transform of the rig.
import { clamp } from '../core/dom.js';
import { fixed } from './format.js';
import { idleLifeOn, idleOffsets } from './idle.js';

/** Kicks the hop upwards; openings less than 160 ms apart give one kick. */
export function jumpImpulse(state, settings, now) {
  if (settings.animate && settings.motion === 'pulo' && now - state.lastJump > 160) {
    state.vy -= 70 * settings.motionAmt;
    state.lastJump = now;
  }
}

/** Vertical stretch factor from the hop's speed (upwards stretches), kept within 7 %. */
export function squash(vy) {
  return clamp(1 - vy * 0.0016, 0.93, 1.07);
}

/** The CSS transform text of the rig; the horizontal factor keeps the area. */
export function transformText(o, y, rot, s) {
  return `translate(${fixed(o.x, 2)}%, ${fixed(y + o.y, 2)}%) rotate(${fixed(rot + o.rot, 2)}deg) `
    + `scale(${fixed(o.sx / Math.sqrt(s), 4)}, ${fixed(s * o.sy, 4)})`;
}

/** Puts motion and lean at rest (used while the camera drives the avatar). */
export function restMotion(state) {
  state.y = 0;
  state.vy = 0;
  state.rot = 0;
  state.lean = 0;
}

/**
 * Advances the motion by `dt` seconds and gives the rig's transform text for the
 * frame at `now` (ms).
 */
export function motionTransform(state, settings, dt, now) {
  if (!settings.animate && !idleLifeOn(settings)) {
    restMotion(state);
    return 'none';
  }
  const amt = settings.motionAmt;
  const moving = settings.animate && amt > 0 && (settings.motion === 'pulo' || settings.motion === 'balanco');
  if (!moving) {
    state.y = 0;
    state.vy = 0;
    state.rot = 0;
  } else if (settings.motion === 'pulo') {
    state.vy += (-220 * state.y - 16 * state.vy) * dt;
    state.y += state.vy * dt;
    state.rot *= 0.9;
  } else {
    state.y += (-state.env * 7 * amt - state.y) * Math.min(1, dt * 18);
    state.vy = 0;
    state.rot = Math.sin(now / 110) * state.env * 2.2 * amt;
  }
  const s = squash(state.vy);
  const o = idleOffsets(state, settings, dt, now);
  return transformText(o, state.y, state.rot, s);
}
