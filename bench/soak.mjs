// On air for a long time (make soak MINUTES=N): the real app with its main and stage
// windows, a microphone, and the main window relaying levels to one broadcast page in
// Chromium. The microphone is a private sound server's capture device playing a
// voice-like tone (bench/sound-server.mjs), the road a user's microphone takes;
// `VZ_SOAK_MIC=mock` uses the web view's mock capture device instead, which holds more
// the longer it runs. Every few seconds it reads the PSS of each process of the app (the
// app and its web processes) and the app's open descriptors; each minute it prints the
// minute's minimum PSS per process, the descriptors and the level events the broadcast
// page received. At the end: the growth per hour of the per-minute minima (a least-squares
// line), which tells a leak from the garbage collector's sawtooth, for the whole app and
// for each process's anonymous memory. Printed, never asserted.
// `JSC_useGenerationalGC=1 make soak` runs the web processes with the script engine's
// default collector, for comparison.
// Goal: under 5 MiB an hour.
import { descriptors, memKiB, processTree, slope } from './proc.mjs';
import { Display, startApp } from '../tests/e2e/app.mjs';
import { launch } from '../tests/page/harness.mjs';
import { onAirMicrophone } from './sound-server.mjs';
import { mainOnAir } from './page-probes.mjs';

const MINUTES = Math.max(1, Number(process.env.MINUTES || process.argv[2] || 10));
const SAMPLE_MS = 5000;
const PROJECT = { template: 'parrot', settings: { v: 4, source: 'mic', bg: 'transparent' } };

const SCRIPT = `
addEventListener('load', async () => {
  const b = window.__VOZIMBRA_BRIDGE__;
  if (b.windowLabel !== 'main') return;
  ${mainOnAir(PROJECT)}
});`;

const mib = (kib) => (kib / 1024).toFixed(1);

const display = await Display.start();
let browser;
let app;
let mic;
try {
  mic = await onAirMicrophone();
  app = await startApp(display, { script: SCRIPT, env: mic.env });
  const url = (await app.waitFor('url', { timeout: 30000 })).value;
  browser = await launch({ args: ['--autoplay-policy=no-user-gesture-required'] });
  const { page } = browser;
  // Counts the level events the broadcast page receives.
  await page.addInitScript(() => {
    const Source = window.EventSource;
    window.__levels = 0;
    window.__voiced = 0;
    window.EventSource = class extends Source {
      constructor(...args) {
        super(...args);
        this.addEventListener('levels', (e) => {
          window.__levels += 1;
          if (parseFloat(e.data) > 0.05) window.__voiced += 1;
        });
      }
    };
  });
  await page.goto(url);
  console.log(`On air for ${MINUTES} min: main + stage windows, ${mic.label}, one broadcast page in Chromium`);
  console.log('minute  min PSS MiB (total; app and each kind of web process; private and anonymous totals)  descriptors  levels/s (share above 0.05)');
  const minima = [];
  const privMinima = [];
  const anonMinima = [];
  const anonEach = {};
  let lastLevels = 0;
  let lastVoiced = 0;
  for (let minute = 1; minute <= MINUTES; minute++) {
    const end = Date.now() + 60000;
    let low = null;
    let lowPriv = Infinity;
    let lowAnon = Infinity;
    const lowEach = {};
    while (Date.now() < end) {
      const sample = { total: 0, each: {}, anonEach: {} };
      let priv = 0;
      let anon = 0;
      for (const { pid, name } of processTree(app.proc.pid)) {
        const { pss: k, priv: p, anon: a } = memKiB(pid);
        priv += p;
        anon += a;
        sample.total += k;
        const key = pid === app.proc.pid ? 'app' : name;
        sample.each[key] = (sample.each[key] || 0) + k;
        sample.anonEach[key] = (sample.anonEach[key] || 0) + a;
      }
      if (!low || sample.total < low.total) low = sample;
      lowPriv = Math.min(lowPriv, priv);
      lowAnon = Math.min(lowAnon, anon);
      for (const [k, v] of Object.entries(sample.anonEach)) lowEach[k] = Math.min(lowEach[k] ?? Infinity, v);
      await new Promise((r) => setTimeout(r, Math.min(SAMPLE_MS, Math.max(0, end - Date.now()))));
    }
    const { levels, voiced } = await page.evaluate(() => ({ levels: window.__levels, voiced: window.__voiced }));
    const fds = processTree(app.proc.pid).reduce((a, p) => a + descriptors(p.pid), 0);
    minima.push([minute, low.total / 1024]);
    privMinima.push([minute, lowPriv / 1024]);
    anonMinima.push([minute, lowAnon / 1024]);
    for (const [k, v] of Object.entries(lowEach)) (anonEach[k] = anonEach[k] || []).push([minute, v / 1024]);
    const parts = Object.entries(low.each).map(([k, v]) => `${k} ${mib(v)}`).join(', ');
    console.log(`${String(minute).padStart(6)}  ${mib(low.total).padStart(7)} (${parts}; private ${mib(lowPriv)}, anonymous ${mib(lowAnon)})  ${String(fds).padStart(6)}`
      + `  ${((levels - lastLevels) / 60).toFixed(1).padStart(8)}`
      + ` (${Math.round((100 * (voiced - lastVoiced)) / Math.max(1, levels - lastLevels))}% voiced)`
      + `  anonymous: ${Object.entries(lowEach).map(([k, v]) => `${k} ${mib(v)}`).join(', ')}`);
    lastLevels = levels;
    lastVoiced = voiced;
  }
  // The first minutes hold start-up (caches filling, the first collections): with enough
  // minutes the line is drawn through the rest.
  const settle = (series) => (series.length >= 10 ? series.slice(3) : series);
  const settled = settle(minima);
  const settledPriv = settle(privMinima);
  const settledAnon = settle(anonMinima);
  // The collector's sawtooth (a few minutes long) makes a line through every minute's
  // minimum depend on where the run ends in it; the least of each 10 minutes is always
  // a trough, so the line through those is the floor's own growth.
  const floor = (series) => {
    const out = [];
    for (let i = 0; i + 10 <= series.length; i += 10) {
      const part = series.slice(i, i + 10);
      out.push(part.reduce((a, p) => (p[1] < a[1] ? p : a)));
    }
    return out;
  };
  const perHour = (series) => (slope(series) * 60).toFixed(1);
  console.log(`growth of the per-minute minima of anonymous memory: ${perHour(settledAnon)} MiB/hour`
    + ` over minutes ${settledAnon[0][0]}–${settledAnon.at(-1)[0]}`
    + (settledAnon.length >= 20 ? `; of the least of each 10 minutes: ${perHour(floor(settledAnon))} MiB/hour` : ''));
  for (const [k, series] of Object.entries(anonEach)) {
    const settledK = settle(series);
    console.log(`growth of the per-minute minima of anonymous memory, ${k}: ${perHour(settledK)} MiB/hour`
      + (settledK.length >= 20 ? `; of the least of each 10 minutes: ${perHour(floor(settledK))} MiB/hour` : ''));
  }
  console.log(`growth of the per-minute minima of private memory: ${perHour(settledPriv)} MiB/hour`
    + ` over minutes ${settledPriv[0][0]}–${settledPriv.at(-1)[0]}`);
  console.log(`growth of the per-minute minima: ${perHour(settled)} MiB/hour over minutes`
    + ` ${settled[0][0]}–${settled.at(-1)[0]} (${perHour(minima)} MiB/hour over all ${minima.length};`
    + ' goal < 5 MiB/hour)');
} finally {
  if (browser) await browser.close();
  if (app) await app.cleanup();
  await mic?.stop();
  await display.stop();
}
