// The meshed head in the real app with the camera on: the main window focused and the
// stage window 720 x 1080, an own avatar with 1536-px layer images and a head mesh
// whose points each move their own way, the camera a face that keeps turning. Each
// window counts its frames over 33 ms; the main page counts the tracker's answers
// (poses) and the time from each frame sent to its answer. Cases: 1,000, 450 and 128
// triangles through WebGL, and 1,000 triangles drawn in 2-D (the windows refused
// WebGL), each in a fresh app. Printed, never asserted.
import { readFileSync } from 'node:fs';
import { availableParallelism, loadavg } from 'node:os';
import { join } from 'node:path';
import { Display, ROOT, startApp, storeOwnAvatar, windowByTitle } from '../tests/e2e/app.mjs';
import { validateMesh } from '../web/src/core/mesh.js';
import { memKiB, processTree } from './proc.mjs';

const FACE = readFileSync(join(ROOT, 'tests/page/fixtures/face.jpg')).toString('base64');
const MEASURE_MS = Number(process.env.VZ_BENCH_MEASURE_MS || 20000);
const SIZE = 1536;

// A grid of (k + 1)² points over the head, its triangles repeated up to `count`; in the
// side poses every point moves its own way (a little more or less than its neighbours,
// never enough to fold a triangle).
function mesh(k, count) {
  const rest = [];
  for (let y = 0; y <= k; y++) for (let x = 0; x <= k; x++) rest.push([0.1 + (0.8 * x) / k, 0.05 + (0.6 * y) / k]);
  const step = 0.6 / k;
  const side = (d) => rest.map(([x, y], i) => [x + d * (0.08 + 0.2 * step * Math.sin(i * 2.3)), y + 0.2 * step * Math.cos(i * 1.7)]);
  const tris = [];
  for (let y = 0; y < k; y++) {
    for (let x = 0; x < k; x++) {
      const i = y * (k + 1) + x;
      tris.push([i, i + 1, i + k + 2], [i, i + k + 2, i + k + 1]);
    }
  }
  const indices = [];
  while (indices.length < count) indices.push(tris[indices.length % tris.length]);
  const m = validateMesh({ poses: [rest, side(-1), side(1)], indices });
  if (!m) throw new Error(`the ${count}-triangle bench mesh is not valid`);
  return m;
}

const probe = ({ rig, flat }) => `
const label = window.__VOZIMBRA_BRIDGE__ && window.__VOZIMBRA_BRIDGE__.windowLabel;
if (${flat} && (label === 'main' || label === 'palco')) {
  // The fall-back: this window gets no WebGL.
  const get = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
    return /webgl/.test(kind) ? null : get.call(this, kind, ...rest);
  };
}
const meshKind = () => {
  const c = document.querySelector('.head-rig canvas');
  if (!c || c.hidden || !c.width) return 'none';
  return (c.getContext('2d') ? '2d ' : 'webgl ') + c.width + 'x' + c.height;
};
// Frame intervals while measuring.
const frames = { on: false, gaps: [], last: 0, kinds: new Set() };
const tick = (now) => {
  if (frames.on && frames.last) frames.gaps.push(now - frames.last);
  frames.last = now;
  requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
const framesOf = () => ({ n: frames.gaps.length, over: frames.gaps.filter((g) => g > 33).length, kind: [...frames.kinds].join(', ') });
if (location.pathname === '/rastreador.html') {
  // The tracker's own page: how long its worker takes per frame, from the frame posted
  // to the worker to its answer.
  const NativeWorker = window.Worker;
  const work = { on: false, times: [], sentAt: 0 };
  window.Worker = function (...args) {
    const w = new NativeWorker(...args);
    const post = w.postMessage.bind(w);
    w.postMessage = (m, t) => { if (m && m.type === 'frame') work.sentAt = performance.now(); return post(m, t); };
    w.addEventListener('message', (e) => {
      if (work.on && e.data && e.data.type === 'result' && work.sentAt) work.times.push(performance.now() - work.sentAt);
    });
    return w;
  };
  addEventListener('storage', (e) => {
    if (e.key !== 'vz-bench') return;
    if (e.newValue === 'measure') { work.on = true; work.times = []; }
    if (e.newValue === 'done') {
      work.on = false;
      const t = [...work.times].sort((a, b) => a - b);
      report('worker', { n: t.length, p50: t[Math.floor(t.length * 0.5)], p95: t[Math.floor(t.length * 0.95)] });
    }
  });
} else if (label === 'palco') {
  addEventListener('storage', (e) => {
    if (e.key !== 'vz-bench') return;
    if (e.newValue === 'measure') { frames.on = true; frames.gaps = []; frames.kinds = new Set(); }
    if (e.newValue === 'done') { frames.on = false; frames.kinds.add(meshKind()); report('frames', framesOf()); }
  });
  setInterval(() => { if (frames.on) frames.kinds.add(meshKind()); }, 1000);
} else if (label === 'main' && !localStorage.getItem('vz-bench-avatar')) {
  (async () => {
    const S = ${SIZE};
    const art = {
      base: (g) => { g.fillStyle = '#36c'; g.fillRect(S * 0.25, S * 0.62, S * 0.5, S * 0.38); },
      head: (g) => {
        const grad = g.createLinearGradient(0, 0, S, S);
        grad.addColorStop(0, '#fc9'); grad.addColorStop(1, '#c96');
        g.fillStyle = grad; g.fillRect(S * 0.1, S * 0.05, S * 0.8, S * 0.6);
        g.fillStyle = '#036'; g.fillRect(S * 0.1, S * 0.05, S * 0.1, S * 0.6);
      },
      eyesOpen: (g) => { g.fillStyle = '#000'; g.fillRect(S * 0.32, S * 0.25, S * 0.08, S * 0.05); g.fillRect(S * 0.6, S * 0.25, S * 0.08, S * 0.05); },
      m0: (g) => { g.fillStyle = '#a33'; g.fillRect(S * 0.42, S * 0.45, S * 0.16, S * 0.03); },
    };
    ${storeOwnAvatar({ size: SIZE, prefix: 'bench-', rig })}
    localStorage.setItem('vz-bench-avatar', '1');
    location.reload();
  })().catch((e) => report('failed', 'setup: ' + e));
} else if (label === 'main') {
  // The camera: the photo squeezed on one side, then the other, turning all the time.
  MediaDevices.prototype.getUserMedia = async () => {
    const img = new Image();
    img.src = 'data:image/jpeg;base64,${FACE}';
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = 320; canvas.height = 240;
    const ctx = canvas.getContext('2d');
    const t0 = performance.now();
    const paint = () => {
      const look = Math.sin((performance.now() - t0) / 3000 * 2 * Math.PI);
      const s = img.width / 320;
      const cut = 160 + look * 24;
      ctx.drawImage(img, 0, 0, 160 * s, img.height, 0, 0, cut, 240);
      ctx.drawImage(img, 160 * s, 0, 160 * s, img.height, cut, 0, 320 - cut, 240);
    };
    paint();
    setInterval(paint, 40);
    return canvas.captureStream(25);
  };
  // The tracker's answers, seen on its channel: one frame in flight at a time.
  const tracker = { on: false, results: 0, faces: 0, sentAt: 0, trips: [] };
  const answered = (sample) => {
    if (!tracker.on) return;
    tracker.results++;
    if (sample) tracker.faces++;
    if (tracker.sentAt) tracker.trips.push(performance.now() - tracker.sentAt);
  };
  const bc = new BroadcastChannel('vozimbra-camera-tracker');
  bc.onmessage = (e) => {
    const m = e.data;
    if (!m || !m.message) return;
    if (m.to === 'tracker' && m.message.type === 'frame') tracker.sentAt = performance.now();
    if (m.to === 'page' && m.message.type === 'result') answered(m.message.sample);
  };
  // A build whose page runs the worker itself (VZ_BENCH_BEFORE).
  const NativeWorker = window.Worker;
  window.Worker = function (...args) {
    const w = new NativeWorker(...args);
    const post = w.postMessage.bind(w);
    w.postMessage = (m, t) => { if (m && m.type === 'frame') tracker.sentAt = performance.now(); return post(m, t); };
    w.addEventListener('message', (e) => { if (e.data && e.data.type === 'result') answered(e.data.sample); });
    return w;
  };
  const wait = (pred, what) => new Promise((ok, no) => {
    const until = performance.now() + 120000;
    const poll = setInterval(() => {
      if (pred()) { clearInterval(poll); ok(); } else if (performance.now() > until) { clearInterval(poll); no(new Error('waited for ' + what)); }
    }, 100);
  });
  const status = () => document.getElementById('cameraStatus').textContent;
  (async () => {
    await wait(() => document.documentElement.dataset.ready === 'true', 'the page');
    await window.__VOZIMBRA_BRIDGE__.invokeCommand('stage_open', { onTop: false });
    report('stage-open', true);
    document.getElementById('cameraToggle').click();
    await wait(() => status() === 'Acompanhando seu rosto.', 'tracking (' + status() + ')');
    report('tracking', true);
    // The bench makes this window the active one; then a few seconds to settle.
    await wait(() => document.hasFocus(), 'the focus');
    await new Promise((ok) => setTimeout(ok, 4000));
    bench.start();
    await new Promise((ok) => setTimeout(ok, ${MEASURE_MS}));
    bench.stop();
  })().catch((e) => report('failed', String(e) + ' / ' + status()));
  const bench = {
    start() {
      localStorage.setItem('vz-bench', 'measure');
      frames.on = true; frames.gaps = []; frames.kinds = new Set();
      tracker.on = true; tracker.results = 0; tracker.faces = 0; tracker.trips = [];
      this.t = performance.now();
      this.kinds = setInterval(() => frames.kinds.add(meshKind()), 1000);
    },
    stop() {
      const ms = performance.now() - this.t;
      clearInterval(this.kinds);
      frames.on = false; tracker.on = false;
      frames.kinds.add(meshKind());
      localStorage.setItem('vz-bench', 'done');
      const trips = [...tracker.trips].sort((a, b) => a - b);
      report('frames', framesOf());
      report('tracker', { ms, results: tracker.results, faces: tracker.faces, p50: trips[Math.floor(trips.length * 0.5)], p95: trips[Math.floor(trips.length * 0.95)] });
    },
  };
}`;

const pct = (n, d) => (d ? (100 * n) / d : NaN);
const fmt = (v, digits = 1) => (Number.isFinite(v) ? v.toFixed(digits) : '?');

async function runCase(display, { k, count, flat }, bin) {
  const rig = { version: 2, pivot: [0.5, 0.36], mesh: mesh(k, count) };
  // As users run it: the tests' memory-saving switch (no compositing) is left out
  // unless VZ_BENCH_NO_COMPOSITING=1.
  const env = process.env.VZ_BENCH_NO_COMPOSITING === '1' ? {} : { WEBKIT_DISABLE_COMPOSITING_MODE: null };
  const app = await startApp(display, { script: probe({ rig, flat }), env, ...(bin ? { bin } : {}) });
  try {
    // A step that the page reports as failed ends the wait for it at once.
    const failure = () => app.reports.find((r) => r.tag === 'failed')?.value;
    const orFail = (p) => Promise.race([p, new Promise((_, no) => {
      const t = setInterval(() => { if (failure()) { clearInterval(t); no(new Error(failure())); } }, 200);
      p.finally(() => clearInterval(t)).catch(() => {});
    })]);
    await orFail(app.waitFor('stage-open', { window: 'main', timeout: 180000 }));
    const stage = await windowByTitle(display, 'Vozimbra — palco', 60000);
    display.xdotool('windowsize', '--sync', stage, '720', '1080');
    display.xdotool('windowmove', '--sync', stage, '1200', '0');
    await orFail(app.waitFor('tracking', { window: 'main', timeout: 180000 }));
    const main = await windowByTitle(display, 'Vozimbra', 60000);
    display.xdotool('windowactivate', '--sync', main);
    const loads = [loadavg()[0]];
    const loadTimer = setInterval(() => loads.push(loadavg()[0]), 2000);
    const tracker = (await orFail(app.waitFor('tracker', { window: 'main', timeout: MEASURE_MS + 120000 }))).value;
    clearInterval(loadTimer);
    // Memory with the camera on: every process of the app, and the web process started
    // last (the tracker's: the windows share the first).
    const tree = processTree(app.proc.pid);
    const web = tree.filter((p) => p.name.startsWith('WebKitWebProc')).map((p) => p.pid).sort((a, b) => a - b);
    const memory = {
      all: tree.reduce((t, p) => t + memKiB(p.pid).pss, 0) / 1024,
      tracker: web.length > 1 ? memKiB(web[web.length - 1]).pss / 1024 : NaN,
      webProcesses: web.length,
    };
    const mainFrames = (await app.waitFor('frames', { window: 'main', timeout: 10000 })).value;
    const stageFrames = (await app.waitFor('frames', { window: 'palco', timeout: 30000 })).value;
    const worker = (await app.waitFor('worker', { timeout: 30000 }).catch(() => ({ value: {} }))).value;
    return { tracker, worker, memory, main: mainFrames, stage: stageFrames, load: loads.reduce((a, b) => a + b, 0) / loads.length };
  } finally {
    await app.cleanup();
  }
}

const CASES = [
  { label: '1,000 triangles, WebGL', k: 15, count: 1000, flat: false },
  { label: '450 triangles, WebGL', k: 15, count: 450, flat: false },
  { label: '128 triangles, WebGL', k: 8, count: 128, flat: false },
  { label: '1,000 triangles, 2-D fall-back', k: 15, count: 1000, flat: true },
];
const only = process.env.VZ_BENCH_CASES ? process.env.VZ_BENCH_CASES.split(',').map(Number) : null;

const display = await Display.start({ wm: true });
const results = [];
try {
  console.log(`Meshed head with the camera on, main focused + stage 720x1080, ${SIZE}-px images, ${MEASURE_MS / 1000} s per case; frames over 33 ms per window, the tracker's answers (poses) and its round trip (frame sent → answer, main page clock):`);
  // VZ_BENCH_BEFORE: another build's executable (a change's "before"), run before or
  // after each case in turn and printed beside it, never in the summary.
  const BEFORE = process.env.VZ_BENCH_BEFORE;
  for (const [i, c] of CASES.entries()) {
    if (only && !only.includes(i)) continue;
    const order = !BEFORE ? ['app'] : (i % 2 ? ['before', 'app'] : ['app', 'before']);
    for (const which of order) {
      const label = which === 'app' ? c.label : `before: ${c.label}`;
      try {
        const r = await runCase(display, c, which === 'app' ? null : BEFORE);
        const worst = Math.max(pct(r.main.over, r.main.n), pct(r.stage.over, r.stage.n));
        const poses = r.tracker.results / (r.tracker.ms / 1000);
        if (which === 'app') results.push({ ...c, ...r, worst, poses });
        console.log(`  ${label.padEnd(32)} main ${fmt(pct(r.main.over, r.main.n))} % of ${r.main.n} frames (${r.main.kind}); `
          + `stage ${fmt(pct(r.stage.over, r.stage.n))} % of ${r.stage.n} (${r.stage.kind}); poses ${fmt(poses)}/s `
          + `(${r.tracker.faces} of ${r.tracker.results} with a face); round trip p50 ${fmt(r.tracker.p50, 0)} ms, p95 ${fmt(r.tracker.p95, 0)} ms; `
          + `in the worker p50 ${fmt(r.worker.p50, 0)} ms, p95 ${fmt(r.worker.p95, 0)} ms; load ${fmt(r.load)}; `
          + `${fmt(r.memory.all, 0)} MiB PSS in all, the tracker's web process ${fmt(r.memory.tracker, 0)} MiB (${r.memory.webProcesses} web processes)`);
      } catch (e) {
        console.log(`  ${label.padEnd(32)} failed: ${String(e.message || e).split('\n')[0]}`);
      }
    }
  }
} finally {
  await display.stop();
}
const goal = results.find((r) => r.count === 1000 && !r.flat);
if (goal) {
  console.log(`summary: camera mesh frames over 33 ms ${fmt(goal.worst)} % (worst window; 1,000 triangles each point its own way, ${SIZE}-px images, camera on, main focused ${fmt(pct(goal.main.over, goal.main.n))} %, stage 720x1080 ${fmt(pct(goal.stage.over, goal.stage.n))} %; load ${fmt(goal.load)} on ${availableParallelism()} cores; goal ≤ 5)`);
  console.log(`summary: camera mesh poses ${fmt(goal.poses)}/s (same run; tracker p95 ${fmt(goal.worker.p95, 0)} ms in its worker, ${fmt(goal.tracker.p95, 0)} ms frame sent to answer, goal < 40; goal ≥ 14)`);
}
