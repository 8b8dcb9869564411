// What the stage window's rendering costs: CPU of the app and its web processes (cores
// used, from /proc) and the stage page's frame rate, with the transparent stage open
// over a compositing desktop and the avatar moving all the time (hop, breathing, head,
// the simulated voice), for each rendering set-up:
// - "composited stage" (as shipped): opaque windows paint without compositing, the
//   transparent stage window composites;
// - "nothing composited": the DMA-BUF renderer switched off, as the app did before
//   (every window paints without compositing; the stage keeps old frames);
// - "composited stage, GL painting": as the app ran before it chose its drawing
//   environment itself (src/platform/graphics.h): without a GPU it now paints layers
//   with the CPU.
// Each set-up is measured with the stage window shown and with it unmapped. The main
// window animates its preview too, so the CPU is the whole app's; on a busy machine
// the frame rate falls below 60, and CPU a frame (all processes, per stage frame)
// compares set-ups better than cores alone.
// Figures only; nothing is asserted.
import { readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { Display, startApp, windowByTitle } from '../tests/e2e/app.mjs';
import { processTree, memKiB, cpuTicks } from './proc.mjs';
import { stageFrames } from './page-probes.mjs';

const SECONDS = Number(process.env.SECONDS_PER_CASE || 10);
const TICK = 100;  // clock ticks a second (USER_HZ)

const PROBE = `addEventListener('load', async () => {
  const b = window.__VOZIMBRA_BRIDGE__;
  if (b.windowLabel === 'main') {
    if (!sessionStorage.getItem('vz-project')) {
      sessionStorage.setItem('vz-project', '1');
      localStorage.setItem('vozimbra.project.v2.local', JSON.stringify({
        template: 'parrot', settings: { v: 4, bg: 'transparent', animate: true, motion: 'pulo', source: 'sim',
          idle: { enabled: true, breathe: true, head: true }, stageWindow: { open: false, onTop: false } },
      }));
      location.reload();
      return;
    }
    b.invokeCommand('stage_open', { onTop: false });
  } else if (b.windowLabel === 'palco') {
    ${stageFrames(1000)}
  }
});`;

const lastFrames = (app) => app.reports.filter((r) => r.tag === 'frames').at(-1)?.value ?? 0;

async function measure(app) {
  const t0 = Date.now();
  const c0 = cpuTicks(processTree(app.proc.pid).map((p) => p.pid));
  const f0 = lastFrames(app);
  await new Promise((r) => setTimeout(r, SECONDS * 1000));
  const secs = (Date.now() - t0) / 1000;
  const cores = (cpuTicks(processTree(app.proc.pid).map((p) => p.pid)) - c0) / TICK / secs;
  const fps = (lastFrames(app) - f0) / secs;
  return { cores, fps };
}

const CASES = [
  { name: 'composited stage', env: {} },
  { name: 'nothing composited', env: { WEBKIT_DISABLE_DMABUF_RENDERER: '1' } },
  { name: 'composited stage, GL painting', env: { WEBKIT_SKIA_ENABLE_CPU_RENDERING: '0' } },
];

const ROUNDS = Number(process.env.ROUNDS || 3);
const median = (a) => { const v = [...a].sort((x, y) => x - y); return v[Math.floor(v.length / 2)]; };
const perFrame = (m) => (1000 * m.cores) / Math.max(m.fps, 1);
const line = (m) => `${m.cores.toFixed(2)} cores at ${m.fps.toFixed(0)} fps (${perFrame(m).toFixed(0)} ms CPU a frame)`;

// Rounds take the set-ups in turn, so that the machine's load falls on each alike.
const display = await Display.start({ wm: true, compositor: true });
const results = new Map(CASES.map((c) => [c.name, []]));
try {
  for (let round = 0; round < ROUNDS; round++) {
    for (const c of CASES) {
      const app = await startApp(display, { script: PROBE, env: { WEBKIT_DISABLE_COMPOSITING_MODE: null, ...c.env } });
      try {
        await app.waitFor('stage_drawn', { window: 'palco', timeout: 30000 });
        const stage = await windowByTitle(display, 'Vozimbra — palco');
        await app.waitFor('frames', { window: 'palco' });
        const shown = await measure(app);
        // Private memory: PSS shares libraries with whatever else runs them, and moves with it.
        const priv = processTree(app.proc.pid).reduce((t, { pid }) => t + memKiB(pid).priv, 0) / 1024;
        display.xdotool('windowunmap', '--sync', stage);
        const unmapped = await measure(app);
        results.get(c.name).push({ shown, unmapped, priv });
        console.log(`  round ${round + 1}, ${c.name}: shown ${line(shown)}; unmapped ${line(unmapped)}; private ${priv.toFixed(0)} MiB`);
      } finally {
        await app.cleanup();
      }
    }
  }
} finally {
  await display.stop();
}
const summary = (name) => {
  const runs = results.get(name);
  const m = (f) => median(runs.map(f));
  return {
    shown: m((r) => perFrame(r.shown)), unmapped: m((r) => perFrame(r.unmapped)),
    cores: m((r) => r.shown.cores), fps: m((r) => r.shown.fps), ufps: m((r) => r.unmapped.fps), priv: m((r) => r.priv),
  };
};
for (const c of CASES) {
  const s = summary(c.name);
  console.log(`${c.name} (median of ${ROUNDS}): shown ${s.shown.toFixed(0)} ms CPU a frame (${s.cores.toFixed(2)} cores, ${s.fps.toFixed(0)} fps); `
    + `unmapped ${s.unmapped.toFixed(0)} ms a frame (${s.ufps.toFixed(0)} fps); private ${s.priv.toFixed(0)} MiB`);
}
const shipped = summary(CASES[0].name);
const before = summary(CASES[1].name);
console.log(`stage rendering: CPU a frame ${(shipped.shown / before.shown).toFixed(2)} × the set-up without compositing, `
  + `private memory ${(shipped.priv - before.priv).toFixed(0)} MiB more (${execFileSync('nproc', { encoding: 'utf8' }).trim()} cores, `
  + `load ${readFileSync('/proc/loadavg', 'utf8').split(' ')[0]})`);
