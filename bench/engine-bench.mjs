// Engine cost per frame in headless Chromium, from the engine's own performance
// windows: a built-in character with voice, blinking, hop and idle life, and an own
// avatar whose head is drawn through the mesh (SwiftShader WebGL), with small and
// full-size layers. Printed, never asserted. Goal: median at most 0.5 ms, worst frame at most 4 ms.
import { serveDev, launch } from '../tests/page/harness.mjs';

const SECONDS = Number(process.env.VZ_BENCH_SECONDS || 8);
const LIVELY = {
  source: 'sim', animate: true, blink: true, motion: 'pulo',
  idle: { enabled: true, breathe: true, head: true, react: true },
};

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };

async function measure(page, kind, cameraPose, size = 512) {
  await page.evaluate(({ kind, settings, size }) => window.__vz.useAvatar(kind, { settings, size }), { kind, settings: LIVELY, size });
  await page.evaluate(() => window.__vz.imagesLoaded());
  const windows = await page.evaluate(async ({ seconds, cameraPose }) => {
    const { engine } = window.__vz;
    let timer = null;
    if (cameraPose) {
      // A face turning slowly from side to side, as the camera mode sends it.
      let k = 0;
      timer = setInterval(() => {
        k++;
        engine.setCameraPose({ ...cameraPose, yaw: 20 * Math.sin(k / 15), roll: 6 * Math.sin(k / 20) });
      }, 66);
    }
    const out = [];
    let last = engine.getPerf();
    await new Promise((done) => {
      const poll = setInterval(() => {
        const p = engine.getPerf();
        if (p !== last) { out.push(p); last = p; }
        if (out.length >= seconds + 1) { clearInterval(poll); done(); }
      }, 100);
    });
    if (timer) clearInterval(timer);
    return out.slice(1); // the first window holds start-up and image decoding
  }, { seconds: SECONDS, cameraPose });
  const drew = await page.evaluate(() => !document.querySelector('.head-rig canvas').hidden);
  return { windows, drew };
}

// A frame that the machine's other work held up is a spike of one run; a frame that
// the engine itself makes slow (an image change, an upload) comes back in every run.
// So each case runs REPEATS times and its worst frame is the lowest of the runs' worst.
const REPEATS = Math.max(1, Number(process.env.VZ_BENCH_REPEATS || 3));

let worst = 0;
function report(label, runs) {
  const windows = runs.flatMap((r) => r.windows);
  const avg = median(windows.map((w) => w.avgMs));
  const maxes = runs.map((r) => Math.max(...r.windows.map((w) => w.maxMs)));
  const max = Math.min(...maxes);
  const fps = median(windows.map((w) => w.fps));
  const drew = runs.every((r) => r.drew !== false);
  worst = Math.max(worst, max);
  console.log(`${label.padEnd(34)} median ${avg.toFixed(3)} ms/frame · worst ${max.toFixed(2)} ms · ${fps.toFixed(1)} fps`
    + ` · ${runs.length} × ${runs[0].windows.length} windows${drew ? ' · mesh drew' : ''}`);
  // Each run's worst, and what each window's worst frame did ("-": nothing but the
  // usual; then it is often the machine's other work that took the time).
  runs.forEach((r, i) => console.log(`${''.padEnd(34)} run ${i + 1}, worst ${maxes[i].toFixed(2)} ms: `
    + r.windows.map((w) => `${w.maxMs.toFixed(1)} ${w.maxNotes || '-'}`).join(' | ')));
}

async function repeated(page, ...args) {
  const runs = [];
  for (let i = 0; i < REPEATS; i++) runs.push(await measure(page, ...args));
  return runs;
}

const server = await serveDev();
const browser = await launch({ webgl: true });
try {
  const { page } = browser;
  await page.goto(server.url + '/tests/page/fixtures/engine.html');
  await page.waitForFunction(() => document.body.dataset.ready === '1');
  console.log('Engine cost per frame (goal: median ≤ 0.5 ms, worst ≤ 4 ms)');
  report('built-in parrot, lively', await repeated(page, 'parrot', null));
  const face = {
    active: true, face: true, x: 0, y: 0, roll: 0, mouth: 0.2, closed: false, yaw: 0, pitch: 0, blinkL: 0.1, blinkR: 0.1,
  };
  report('own images, meshed head, camera', await repeated(page, 'mesh', face));
  // Full-size layers: each new mouth image recomposes a 1536-pixel texture.
  report('  the same with 1536-px layers', await repeated(page, 'mesh', face, 1536));
  console.log(`summary: engine worst frame ${worst.toFixed(2)} ms (the worst of the three above, each the lowest of ${REPEATS} runs' worst; goal ≤ 4 ms)`);
} finally {
  await browser.close();
  await server.close();
}
