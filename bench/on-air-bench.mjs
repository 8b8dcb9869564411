// On air as users run it, side by side with a browser drawing the same avatar: the
// real app (main and stage windows, the stage transparent at 540 × 810 over a
// compositing desktop, talking from a private sound server's microphone, motion and
// idle life on) and headless Chromium showing the app's own broadcast page `/obs` at the
// same size. Both are measured over the same seconds, in rounds:
// - the stage window focused (the main window's preview rests): CPU of the whole app
//   (its process, every web process, the network process) against Chromium's (every
//   process of it), the stage page's frames a second and the app's CPU per stage frame;
// - the main window focused (its preview draws as well): the level events the broadcast
//   page receives a second, which the main window relays every 16 ms.
// `VZ_BENCH_BEFORE=<test executable>` runs another build in the same rounds, one app at
// a time, so each meets the same machine. Figures only; nothing is asserted.
import { readFileSync, readdirSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { Display, startApp, windowByTitle } from '../tests/e2e/app.mjs';
import { launch } from '../tests/page/harness.mjs';
import { cpuTicks, memKiB, processTree } from './proc.mjs';
import { onAirMicrophone } from './sound-server.mjs';
import { mainOnAir, stageFrames } from './page-probes.mjs';

const SECONDS = Number(process.env.VZ_BENCH_SECONDS || 20);
const ROUNDS = Number(process.env.ROUNDS || 3);
const TICK = 100; // clock ticks a second (USER_HZ)
const PROJECT = {
  template: 'parrot',
  settings: {
    v: 4, source: 'mic', bg: 'transparent', animate: true, motion: 'pulo',
    idle: { enabled: true, breathe: true, head: true }, stageWindow: { open: false, onTop: false },
  },
};

const SCRIPT = `addEventListener('load', async () => {
  const b = window.__VOZIMBRA_BRIDGE__;
  if (b.windowLabel === 'main') {
    ${mainOnAir(PROJECT)}
    setInterval(() => report('focus', document.hasFocus()), 1000);
  } else if (b.windowLabel === 'palco') {
    ${stageFrames(500)}
  }
});`;

/** Every process of the Chromium that uses the profile folder `dir`. */
function chromiumTree(dir) {
  for (const d of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const cmd = readFileSync(`/proc/${d}/cmdline`, 'utf8');
      if (cmd.includes(`--user-data-dir=${dir}`) && !cmd.includes('--type=')) return processTree(Number(d)).map((p) => p.pid);
    } catch { /* gone */ }
  }
  return [];
}

const median = (a) => { const v = [...a].sort((x, y) => x - y); return v[Math.floor(v.length / 2)]; };
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ')[0];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const lastFrames = (app) => app.reports.filter((r) => r.tag === 'frames' && r.window === 'palco').at(-1)?.value ?? 0;
const pss = (pid) => processTree(pid).reduce((t, { pid: p }) => t + memKiB(p).pss, 0) / 1024;

async function onAir(display, mic, bin) {
  const app = await startApp(display, { script: SCRIPT, bin, env: { WEBKIT_DISABLE_COMPOSITING_MODE: null, ...mic.env } });
  let browser = null;
  try {
    const url = (await app.waitFor('url', { timeout: 60000 })).value;
    await app.waitFor('stage_drawn', { window: 'palco', timeout: 60000 });
    const stage = await windowByTitle(display, 'Vozimbra — palco');
    const main = await windowByTitle(display, 'Vozimbra');
    browser = await launch({ args: ['--autoplay-policy=no-user-gesture-required'] });
    const { page } = browser;
    await page.setViewportSize({ width: 540, height: 810 });
    await page.addInitScript(() => {
      const Source = window.EventSource;
      window.__levels = 0;
      window.EventSource = class extends Source {
        constructor(...args) {
          super(...args);
          this.addEventListener('levels', () => { window.__levels += 1; });
        }
      };
    });
    await page.goto(url);
    await page.waitForFunction(() => window.__levels > 10);
    const chromePids = () => chromiumTree(browser.dir);
    const focus = async (win, want) => {
      display.xdotool('windowactivate', '--sync', win);
      await app.waitFor('focus', { window: 'main', value: (v) => v === want, timeout: 10000 }).catch(() => {});
      const n = app.reports.length;
      await app.waitFor('frames', { window: 'palco', value: () => app.reports.length > n + 2 });
    };
    // The stage focused: the main window's preview rests.
    await focus(stage, false);
    await sleep(2000);
    const t0 = Date.now();
    const a0 = cpuTicks(processTree(app.proc.pid).map((p) => p.pid));
    const c0 = cpuTicks(chromePids());
    const f0 = lastFrames(app);
    await sleep(SECONDS * 1000);
    const secs = (Date.now() - t0) / 1000;
    const appCores = (cpuTicks(processTree(app.proc.pid).map((p) => p.pid)) - a0) / TICK / secs;
    const chromeCores = (cpuTicks(chromePids()) - c0) / TICK / secs;
    const fps = (lastFrames(app) - f0) / secs;
    const mem = pss(app.proc.pid);
    const loadA = load();
    // The main window focused: both windows draw; the broadcast page's levels a second.
    await focus(main, true);
    await sleep(2000);
    const l0 = await page.evaluate(() => window.__levels);
    const t1 = Date.now();
    await sleep(SECONDS * 1000);
    const levels = ((await page.evaluate(() => window.__levels)) - l0) / ((Date.now() - t1) / 1000);
    return { appCores, chromeCores, fps, mem, levels, load: `${loadA}/${load()}` };
  } finally {
    if (browser) await browser.close();
    await app.cleanup();
  }
}

const BEFORE = process.env.VZ_BENCH_BEFORE;
const display = await Display.start({ wm: true, compositor: true });
const mic = await onAirMicrophone().catch(async (e) => { await display.stop(); throw e; });
const runs = { app: [], before: [] };
const line = (r) => `app ${(100 * r.appCores).toFixed(0)} % of a core, Chromium ${(100 * r.chromeCores).toFixed(0)} % `
  + `(ratio ${(r.appCores / r.chromeCores).toFixed(2)}); stage ${r.fps.toFixed(0)} fps, ${((1000 * r.appCores) / Math.max(r.fps, 1)).toFixed(0)} ms CPU a frame; `
  + `${r.mem.toFixed(0)} MiB PSS; main focused: ${r.levels.toFixed(1)} levels/s; load ${r.load}`;
try {
  console.log(`On air, ${mic.label}; each round ${SECONDS} s with the stage focused, then ${SECONDS} s with the main window focused (${execFileSync('nproc', { encoding: 'utf8' }).trim()} cores)`);
  for (let round = 0; round < ROUNDS; round++) {
    for (const which of BEFORE ? (round % 2 ? ['before', 'app'] : ['app', 'before']) : ['app']) {
      const r = await onAir(display, mic, which === 'before' ? BEFORE : undefined);
      runs[which].push(r);
      console.log(`  round ${round + 1}, ${which}: ${line(r)}`);
    }
  }
} finally {
  await mic.stop();
  await display.stop();
}
const m = (rs, f) => median(rs.map(f));
for (const which of BEFORE ? ['app', 'before'] : ['app']) {
  const rs = runs[which];
  console.log(`${which} (median of ${rs.length}): ratio ${m(rs, (r) => r.appCores / r.chromeCores).toFixed(2)}, `
    + `stage ${m(rs, (r) => r.fps).toFixed(0)} fps at ${m(rs, (r) => (1000 * r.appCores) / Math.max(r.fps, 1)).toFixed(0)} ms CPU a frame, `
    + `${m(rs, (r) => r.levels).toFixed(1)} levels/s with the main window focused`);
}
const rs = runs.app;
console.log(`summary: on-air CPU ratio ${m(rs, (r) => r.appCores / r.chromeCores).toFixed(2)} (app with the transparent stage / Chromium drawing the same avatar; goal ≤ 1.5)`
  + `; stage ${m(rs, (r) => r.fps).toFixed(0)} fps, ${m(rs, (r) => (1000 * r.appCores) / Math.max(r.fps, 1)).toFixed(0)} ms CPU a frame`);
console.log(`summary: broadcast levels per second with the main window focused ${m(rs, (r) => r.levels).toFixed(1)} (stage open, talking; goal ≥ 55)`);
