// Animation frames and timers keep their full rate when the window is minimised,
// covered by another window, or unmapped (another desktop): the avatar keeps moving
// and audio keeps being measured in a window nobody looks at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Display, startApp } from './app.mjs';

let display;
before(async () => { display = await Display.start({ wm: true }); });
after(async () => { await display.stop(); });

// Counts frames and 16 ms timer ticks per 500 ms window; reports state when asked.
const PROBE = `if (window.__VOZIMBRA_BRIDGE__.windowLabel === 'main') {
  let frames = 0, ticks = 0;
  const raf = () => { frames++; requestAnimationFrame(raf); };
  requestAnimationFrame(raf);
  setInterval(() => ticks++, 16);
  let n = 0;
  setInterval(() => {
    report('rate' + (n++), { raf: frames * 2, timers: ticks * 2, visibility: document.visibilityState });
    frames = 0; ticks = 0;
  }, 500);
}`;

async function rateAfter(app, settleMs = 1200) {
  const start = app.reports.filter((r) => r.tag.startsWith('rate')).length;
  await new Promise((r) => setTimeout(r, settleMs));
  const next = await app.waitFor('rate' + (start + Math.ceil(settleMs / 500)));
  return next.value;
}

test('full rate when minimised, covered and unmapped', async () => {
  // As shipped: the web view composites.
  const app = await startApp(display, { script: PROBE, env: { WEBKIT_DISABLE_COMPOSITING_MODE: null } });
  const cover = await startApp(display, { script: '' });
  await cover.waitFor('never', { timeout: 1500 }).catch(() => {});
  try {
    await app.waitFor('rate2');
    const mine = display.xdotool('search', '--onlyvisible', '--pid', String(app.proc.pid)).split('\n')[0];
    const other = display.xdotool('search', '--onlyvisible', '--pid', String(cover.proc.pid)).split('\n')[0];
    const windows = [mine, other];
    const states = {};
    states.normal = await rateAfter(app);
    display.xdotool('windowminimize', '--sync', windows[0]);
    display.xdotool('windowminimize', '--sync', windows[1]);
    states.minimised = await rateAfter(app);
    for (const w of windows) display.xdotool('windowactivate', '--sync', w);
    states.covered = await rateAfter(app);
    for (const w of windows) display.xdotool('windowunmap', '--sync', w);
    states.unmapped = await rateAfter(app);
    // A throttled page gets no frames and one timer a second. The main page draws the
    // avatar in software here, so a loaded machine can slow frames, never stop them.
    for (const [name, s] of Object.entries(states)) {
      assert.ok(s.raf >= 15, `${name}: ${JSON.stringify(s)}`);
      assert.ok(s.timers >= 30, `${name}: ${JSON.stringify(s)}`);
      assert.equal(s.visibility, 'visible', name);
    }
  } finally {
    await cover.cleanup();
    await app.cleanup();
  }
});
