// App figures, printed (never asserted): start-up to the main page's load event,
// memory (PSS of the app and its web processes), executable size, command round
// trips and raw-byte upload throughput.
import { statSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { Display, startApp, BIN, TEST_BIN, ROOT } from '../tests/e2e/app.mjs';
import { memKiB, processTree } from './proc.mjs';

const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
const pct = (a, p) => { const s = [...a].sort((x, y) => x - y); return s[Math.min(s.length - 1, Math.floor(s.length * p))]; };

const pssKiB = (pid) => processTree(pid).reduce((total, { pid: p }) => total + memKiB(p).pss, 0);

// Where the time to the load event goes, from the page's own clock (epoch-based, so
// it lines up with the moment the process was spawned): navigation start (process
// start, GTK, the web process), the document's answer, the module scripts fetched and
// run (DOMContentLoaded waits for them), the load event, and the first frame after it.
const LOAD = `addEventListener('load', () => {
  const t = performance.now();
  requestAnimationFrame(() => {
    const frame = performance.now();
    const nav = performance.getEntriesByType('navigation')[0] || {};
    const res = performance.getEntriesByType('resource').filter((r) => r.responseEnd <= t);
    report('loaded', {
      origin: performance.timeOrigin, load: nav.loadEventStart || t, doc: nav.responseEnd || 0,
      dcl: nav.domContentLoadedEventEnd || 0, frame,
      resources: res.length, scripts: res.filter((r) => /\\.js$/.test(r.name)).length,
    });
  });
  // The main page's first complete view: the preview's avatar drawn (its body image
  // shown and decoded). A page without a preview reports nothing.
  const drawn = () => {
    const img = document.getElementById('lBase');
    if (!img) return;
    if (!img.hidden && img.complete && img.naturalWidth > 0) report('drawn', performance.now());
    else requestAnimationFrame(drawn);
  };
  drawn();
});`;

const STAGE = `addEventListener('load', () => {
  const b = window.__VOZIMBRA_BRIDGE__;
  if (b.windowLabel === 'main') {
    b.invokeCommand('stage_open', { onTop: false }).catch((e) => report('stage_error', String(e)));
  } else if (b.windowLabel === 'palco') {
    const drawn = () => (document.querySelector('#lBase')?.hidden !== false ? requestAnimationFrame(drawn) : report('stage_drawn', true));
    drawn();
  }
});`;

const CALLS = `addEventListener('load', async () => {
  const b = window.__VOZIMBRA_BRIDGE__;
  const times = [];
  // The page clock is coarse (1 ms), so the mean comes from the whole run.
  const t0 = performance.now();
  for (let i = 0; i < 1000; i++) { const t = performance.now(); await b.invokeCommand('app_info'); times.push(performance.now() - t); }
  report('calls', { times, total: performance.now() - t0 });
  const bytes = new Uint8Array(2 * 1024 * 1024).map((_, i) => i & 255);
  const up = [];
  for (let i = 0; i < 20; i++) {
    const t = performance.now();
    await b.invokeCommand('obs_put_image', bytes, { headers: { 'x-id': 'bench' + i, 'x-mime': 'image/png' } }).catch(() => {});
    up.push(performance.now() - t);
  }
  report('upload', up);
});`;

const BARE = join(ROOT, process.env.VZ_BUILD || 'build', 'bare_view');
execFileSync('cmake', ['--build', join(ROOT, process.env.VZ_BUILD || 'build'), '--target', 'bare_view'], { stdio: 'ignore' });

async function startOnce(bin, { preview = true } = {}) {
  const spawned = Date.now();
  const app = await startApp(display, { script: LOAD, bin });
  const { value: v } = await app.waitFor('loaded', { timeout: 30000 });
  const at = (ms) => v.origin + ms - spawned;  // page time → ms since the spawn
  const drawn = preview ? at((await app.waitFor('drawn', { timeout: 30000 })).value) : NaN;
  return {
    app,
    drawn,
    total: at(v.load),
    parts: {
      navigation: at(0), document: v.doc, modules: v.dcl - v.doc, load: v.load - v.dcl, frame: v.frame - v.load,
    },
    resources: v.resources, scripts: v.scripts,
  };
}

const display = await Display.start();
try {
  // The app and the bare page alternate, so both meet the same moments of a busy machine.
  // VZ_BENCH_BEFORE names another build's executable (a change's "before"), started
  // in the same alternation and printed beside the app, never in the summary.
  const BEFORE = process.env.VZ_BENCH_BEFORE;
  const runs = { app: [], bare: [], before: [] };
  let pss = { app: 0, bare: 0, stage: 0 };
  for (let i = 0; i < 5; i++) {
    const order = i % 2 ? ['bare', 'app'] : ['app', 'bare'];
    if (BEFORE) order.splice(i % 3, 0, 'before');
    for (const which of order) {
      const r = await startOnce({ app: TEST_BIN, bare: BARE, before: BEFORE }[which], { preview: which !== 'bare' });
      runs[which].push(r);
      if (i === 4) {
        await new Promise((ok) => setTimeout(ok, 1500));
        pss[which] = pssKiB(r.app.proc.pid);
      }
      await r.app.cleanup();
    }
  }
  {
    // Main + stage: the stage window opened by the main page, as the user does.
    // As users run it: the stage composites (the app tests switch compositing off).
    const app = await startApp(display, { script: STAGE, env: { WEBKIT_DISABLE_COMPOSITING_MODE: null } });
    await app.waitFor('stage_drawn', { window: 'palco', timeout: 30000 });
    await new Promise((ok) => setTimeout(ok, 1500));
    pss.stage = pssKiB(app.proc.pid);
    await app.cleanup();
  }
  const row = (label, rs) => {
    const keys = Object.keys(rs[0].parts);
    const parts = keys.map((k) => `${k} ${median(rs.map((r) => r.parts[k])).toFixed(0)}`).join(' · ');
    const drawn = Number.isNaN(rs[0].drawn) ? '' : `; avatar drawn ${median(rs.map((r) => r.drawn)).toFixed(0)} ms`;
    return `${label.padEnd(10)} ${median(rs.map((r) => r.total)).toFixed(0).padStart(5)} ms  (${parts} ms; ${rs[0].resources} resources, ${rs[0].scripts} scripts${drawn})`;
  };
  console.log('Start-up to the page\'s load event, medians of 5 alternating runs; the parts, from the page\'s clock:');
  console.log('  navigation: spawn → navigation start (process start, GTK, web process); document: the page\'s answer;');
  console.log('  modules: answer → DOMContentLoaded (module fetch, parse, run); load: → load event; frame: → first frame after it;');
  console.log('  avatar drawn: spawn → the preview\'s first drawn avatar (the first complete view)');
  console.log('  ' + row('app', runs.app));
  console.log('  ' + row('bare page', runs.bare));
  if (BEFORE) console.log('  ' + row('before', runs.before) + `  ratio ${median(runs.before.map((r, i) => r.total / runs.bare[i].total)).toFixed(2)}`);
  console.log(`  app runs: ${runs.app.map((r) => r.total.toFixed(0)).join(', ')} ms; bare: ${runs.bare.map((r) => r.total.toFixed(0)).join(', ')} ms`);
  const ratios = runs.app.map((r, i) => r.total / runs.bare[i].total);
  console.log(`memory, main window: ${(pss.app / 1024).toFixed(0)} MiB PSS; bare page: ${(pss.bare / 1024).toFixed(0)} MiB (app + web processes)`);
  console.log(`executable: ${(statSync(BIN).size / 1048576).toFixed(1)} MiB`);
  console.log(`summary: start-up ratio ${median(ratios).toFixed(2)} (main page load / bare web view page; median of 5 paired runs, ${median(runs.app.map((r) => r.total)).toFixed(0)} / ${median(runs.bare.map((r) => r.total)).toFixed(0)} ms; goal ≤ 1.5)`);
  console.log(`summary: memory main+stage ${(pss.stage / 1024).toFixed(0)} MiB PSS (app and its web processes, both windows drawn; goal ≤ 300)`);

  const app = await startApp(display, { script: CALLS });
  const { times: calls, total } = (await app.waitFor('calls', { timeout: 60000 })).value;
  console.log(`command round trip (app_info, 1000 calls): mean ${(total / 1000).toFixed(3)} ms, median ${median(calls).toFixed(0)} ms, p99 ${pct(calls, 0.99).toFixed(0)} ms (page clock has 1 ms steps)`);
  const up = (await app.waitFor('upload', { timeout: 60000 })).value;
  const mbps = (2 / (median(up) / 1000)).toFixed(0);
  console.log(`raw bytes (2 MiB, obs_put_image): median ${median(up).toFixed(1)} ms per upload, ${mbps} MiB/s`);
  await app.cleanup();
} finally {
  await display.stop();
}
