// Idle life: breathing, head motion and a lean into the voice, as offsets that the
// motion transform of the rig adds to its own.

export const NEUTRAL_OFFSETS = Object.freeze({ x: 0, y: 0, rot: 0, sx: 1, sy: 1 });

export function idleLifeOn(settings) {
  const i = settings.idle;
  return Boolean(i.enabled && (i.breathe || i.head || i.react));
}

/**
 * Offsets {x, y (percent), rot (degrees), sx, sy} for the frame. Breathing and head
 * motion are functions of the page clock alone (seconds of `now`), so they never
 * restart; the lean follows the envelope and lives in `state.lean`.
 */
export function idleOffsets(state, settings, dt, now) {
  if (!idleLifeOn(settings)) {
    state.lean = 0;
    return { ...NEUTRAL_OFFSETS };
  }
  const i = settings.idle;
  const ts = now / 1000;
  const o = { ...NEUTRAL_OFFSETS };
  if (i.breathe) {
    const b = 0.5 - 0.5 * Math.cos((2 * Math.PI * ts) / i.breatheSec);
    o.sy += 0.014 * i.breatheAmt * b;
    o.sx -= 0.004 * i.breatheAmt * b;
  }
  if (i.head) {
    const k = i.headAmt;
    o.rot += k * (0.55 * Math.sin(0.83 * ts) + 0.3 * Math.sin(1.91 * ts + 1.7) + 0.15 * Math.sin(3.7 * ts + 0.4));
    o.x += k * (0.35 * Math.sin(0.61 * ts + 0.5) + 0.2 * Math.sin(1.43 * ts + 2.1));
    o.y += k * 0.25 * Math.sin(0.97 * ts + 1.1);
  }
  if (i.react) {
    const target = state.env * i.reactAmt;
    // Leans in fast, back slowly.
    const rate = target > state.lean ? 8 : 2.5;
    state.lean += (target - state.lean) * Math.min(1, dt * rate);
    const f = 1 + 0.03 * state.lean;
    o.sx *= f;
    o.sy *= f;
    o.rot += state.lean * 1.8 * Math.sin(0.45 * ts + 0.8);
    o.y -= state.lean * 0.8;
  } else {
    state.lean = 0;
  }
  return o;
}
