// A timer that keeps its rate on a busy thread. The web view re-arms a repeating timer
// from the moment it actually ran, so every turn it waits behind (another window's
// frame, a layout) stretches the period: a 16 ms interval on a thread that draws two
// windows runs every 19-20 ms. This one aims each run at the next step of a fixed
// grid instead, so a late run is followed by a sooner one; a run later than a whole
// period gives up the missed steps rather than bursting to catch up.

const now = () => globalThis.performance?.now?.() ?? Date.now();

/** Calls `fn` every `periodMs` on average, whatever each run waited; gives a stop function. */
export function everyPeriod(fn, periodMs) {
  let due = now() + periodMs;
  let timer = null;
  let stopped = false;
  const run = () => {
    if (stopped) return;
    try {
      fn();
    } finally {
      const t = now();
      due += periodMs;
      // More than a period behind: the missed steps are dropped. Ahead by more than a
      // period (the clock went back): the grid starts again from now.
      if (due <= t - periodMs || due > t + periodMs) due = t + periodMs;
      if (!stopped) timer = setTimeout(run, Math.max(0, due - t));
    }
  };
  timer = setTimeout(run, periodMs);
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
}
