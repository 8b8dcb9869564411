// Eyes: the automatic blink with its occasional double blink, the camera's blink,
// and the two eye halves of a head rig that close one eye at a time.

/**
 * Automatic blink for the frame at `now` (ms); true while the eyes are closed.
 * The schedule only advances while blinking is switched on, so switching it on
 * after `nextBlink` has passed blinks at once.
 */
export function autoBlink(state, settings, now, random = Math.random) {
  if (!(settings.animate && settings.blink)) return false;
  if (now >= state.nextBlink) {
    state.blinkUntil = now + 110;
    // Timed from the start of this blink; now and then a second one right after.
    state.nextBlink = random() < 0.15 ? now + 260 : now + settings.blinkEvery * 1000 * (0.6 + random() * 0.8);
  }
  return now < state.blinkUntil;
}

/** The frame's eyes-closed value once the camera has had its say. */
export function eyesClosedFor(autoClosed, cameraMode, settings, pose) {
  if (cameraMode && settings.camera.eyes) return Boolean(pose.face && pose.closed === true);
  return autoClosed;
}

/** Whether the pose can close each eye by itself (both per-eye scores present). */
export function hasPerEyeBlink(pose) {
  return pose.face === true && pose.blinkL !== undefined && pose.blinkR !== undefined;
}

/**
 * Per-eye closing with hysteresis: an eye closes above 0.58 and opens again at
 * 0.4 or below. `flags` {left, right} is updated in place and returned.
 */
export function eyeHalves(flags, pose) {
  flags.left = pose.blinkL > (flags.left ? 0.4 : 0.58);
  flags.right = pose.blinkR > (flags.right ? 0.4 : 0.58);
  return flags;
}
