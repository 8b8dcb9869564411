// Animation frames and timers keep their full rate when the window is minimised,
// covered by another window, or unmapped (another desktop): the avatar keeps moving
// and audio keeps being measured in a window nobody looks at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Display, closeAll, openAll, startApp, windowByTitle } from './app.mjs';
import { ceiling, waitUntil } from '../wait.mjs';

let display;
before(async () => { display = await Display.start({ wm: true }); });
after(() => closeAll(display));

// Counts frames and 16 ms timer ticks per 500 ms window in the window labelled
// \`label\`; with \`stage\`, the main page opens the stage window (transparent, which
// renders otherwise than the opaque windows) and the stage page counts.
const probe = (label, stage) => `if (${stage} && window.__VOZIMBRA_BRIDGE__.windowLabel === 'main') {
  addEventListener('load', () => window.__VOZIMBRA_BRIDGE__.invokeCommand('stage_open', { onTop: false }));
}
if (window.__VOZIMBRA_BRIDGE__.windowLabel === '${label}') {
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

// After a change of state, the first two whole report windows whose rates reach `least`
// (on a busy machine a window that was just shown again can take a while to draw at its
// pace), or, when none do within the ceiling, the last two seen: a throttled page never
// gets there. Every window seen must have stayed visible to the page.
async function rateReaching(app, least) {
  const start = app.reports.filter((r) => r.tag.startsWith('rate')).length;
  const windows = Math.max(4, Math.round(ceiling(10000) / 500));
  let prev = (await app.waitFor('rate' + (start + 1))).value;
  const hidden = [];
  let last;
  for (let i = start + 2; i < start + 2 + windows; i++) {
    const cur = (await app.waitFor('rate' + i)).value;
    if (prev.visibility !== 'visible') hidden.push(prev.visibility);
    last = { raf: (prev.raf + cur.raf) / 2, timers: (prev.timers + cur.timers) / 2, visibility: [prev.visibility, cur.visibility], windows: i - start };
    if (last.raf >= least.raf && last.timers >= least.timers) break;
    prev = cur;
  }
  if (hidden.length) last.visibility = [...hidden, ...last.visibility];
  return last;
}

const windowOf = (app) => waitUntil(`a mapped window of process ${app.proc.pid}`, () => {
  try {
    return display.xdotool('search', '--onlyvisible', '--pid', String(app.proc.pid)).split('\n')[0];
  } catch {
    return '';  // none yet
  }
}, Boolean, { every: 100 });

for (const { name, label, stage } of [
  { name: 'the main window', label: 'main', stage: false },
  { name: 'the transparent stage window', label: 'palco', stage: true },
]) test(`${name}: full rate when minimised, covered and unmapped`, async () => {
  // As shipped: the web view composites where it may.
  const [app, cover] = await openAll(
    () => startApp(display, { script: probe(label, stage), env: { WEBKIT_DISABLE_COMPOSITING_MODE: null } }),
    () => startApp(display, { script: '' }),
  );
  try {
    await app.waitFor('rate2', { window: label });
    const own = stage ? await windowByTitle(display, 'Vozimbra — palco') : await windowOf(app);
    const windows = [own, await windowOf(cover)];
    const states = {};
    // A throttled page gets no frames and one timer a second. Load on the machine slows
    // every state alike, so each hidden state is held against the visible window of
    // this same run: a quarter of its rate is far above a throttled page's. That needs
    // a visible rate of 8 a second at least, which a busy machine may give the visible
    // window only after a while: it is awaited, up to the ceiling.
    states.normal = await rateReaching(app, { raf: 8, timers: 8 });
    const { normal } = states;
    assert.ok(normal.raf >= 8 && normal.timers >= 8, `the visible window itself is starved: ${JSON.stringify(states)}`);
    const least = { raf: normal.raf / 4, timers: normal.timers / 4 };
    display.xdotool('windowminimize', '--sync', windows[0]);
    display.xdotool('windowminimize', '--sync', windows[1]);
    states.minimised = await rateReaching(app, least);
    for (const w of windows) display.xdotool('windowactivate', '--sync', w);
    states.covered = await rateReaching(app, least);
    for (const w of windows) display.xdotool('windowunmap', '--sync', w);
    states.unmapped = await rateReaching(app, least);
    for (const [name, s] of Object.entries(states)) {
      assert.ok(s.raf >= least.raf, `${name} frames against the visible window: ${JSON.stringify(states)}`);
      assert.ok(s.timers >= least.timers, `${name} timers against the visible window: ${JSON.stringify(states)}`);
      assert.ok(s.visibility.every((v) => v === 'visible'), `${name}: ${JSON.stringify(s.visibility)}`);
    }
  } finally {
    await closeAll(cover, app);
  }
});
