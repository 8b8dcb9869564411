// App figures, printed (never asserted): start-up to the main page's load event,
// memory (PSS of the app and its web processes), executable size, command round
// trips and raw-byte upload throughput.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { Display, startApp, BIN } from '../tests/e2e/app.mjs';

const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
const pct = (a, p) => { const s = [...a].sort((x, y) => x - y); return s[Math.min(s.length - 1, Math.floor(s.length * p))]; };

function descendants(pid) {
  const children = new Map();
  for (const d of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(d));
    } catch { /* gone */ }
  }
  const out = [pid];
  for (let i = 0; i < out.length; i++) out.push(...(children.get(out[i]) || []));
  return out;
}

function pssKiB(pid) {
  let total = 0;
  for (const p of descendants(pid)) {
    try {
      const m = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
      if (m) total += Number(m[1]);
    } catch { /* gone */ }
  }
  return total;
}

const LOAD = `addEventListener('load', () => report('loaded', performance.now()));`;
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

const display = await Display.start();
try {
  const starts = [];
  let pss = 0;
  for (let i = 0; i < 5; i++) {
    const t0 = performance.now();
    const app = await startApp(display, { script: LOAD });
    await app.waitFor('loaded');
    starts.push(performance.now() - t0);
    if (i === 4) { await new Promise((r) => setTimeout(r, 1500)); pss = pssKiB(app.proc.pid); }
    await app.cleanup();
  }
  console.log(`start-up to the main page's load event: median ${median(starts).toFixed(0)} ms over ${starts.length} runs (${starts.map((s) => s.toFixed(0)).join(', ')})`);
  console.log(`memory with the main window open: ${(pss / 1024).toFixed(0)} MiB PSS (app + web processes)`);
  console.log(`executable: ${(statSync(BIN).size / 1048576).toFixed(1)} MiB`);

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
