/** Element lookup that fails loudly: a missing element is a markup fault. */
export function $(selector, root = document) {
  const el = root.querySelector(selector);
  if (!el) throw new Error('Elemento não encontrado: ' + selector);
  return el;
}

export function clamp(value, low, high) {
  return Math.min(high, Math.max(low, value));
}

export function percentText(value) {
  return Math.round(value * 100) + '%';
}

const MAX_FAULTS_LOGGED = 10;

/**
 * A logger for faults that may repeat on every frame: each distinct fault is logged
 * the first time it is seen (a few distinct ones at most), not sixty times a second.
 */
export function onceLogger(what) {
  const logged = new Set();
  return (error) => {
    const key = String(error?.stack ?? error);
    if (logged.has(key) || logged.size >= MAX_FAULTS_LOGGED) return;
    logged.add(key);
    console.error(what, error);
  };
}

/**
 * A frame function for a loop on animation frames that a failing frame does not end:
 * the next frame is asked for before `body` runs, and its faults go to a onceLogger.
 * Start the loop with requestAnimationFrame of the result.
 */
export function everyFrame(body, what) {
  const log = onceLogger(what);
  const frame = (now) => {
    requestAnimationFrame(frame);
    try {
      body(now);
    } catch (error) {
      log(error);
    }
  };
  return frame;
}
