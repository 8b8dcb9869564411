// A meshed head in the real web view with the camera mode: whichever comes first, the
// drawn mesh or the camera, tracking runs and the head turns with the face through
// WebGL, in the main preview and in the stage window. The camera is the face photo
// drawn on a canvas, squeezed on one side or the other so that the face seems to turn.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Display, ROOT, startApp, storeOwnAvatar, closeAll } from './app.mjs';
import { SLACK } from '../wait.mjs';

const FACE = readFileSync(join(ROOT, 'tests/page/fixtures/face.jpg')).toString('base64');

let display;
before(async () => { display = await Display.start(); });
after(() => closeAll(display));

const MESH = {
  poses: [
    [[0.05, 0.02], [0.95, 0.02], [0.95, 0.7], [0.05, 0.7]],
    [[0.0, 0.02], [0.8, 0.05], [0.8, 0.67], [0.0, 0.7]],
    [[0.2, 0.05], [1.0, 0.02], [1.0, 0.7], [0.2, 0.67]],
  ],
  indices: [[0, 1, 2], [0, 2, 3]],
};

const probe = (order) => `
// Alpha coverage and horizontal centre of the head mesh as last drawn, and whether
// WebGL drew it; null when not shown. A WebGL canvas keeps no drawing to read later,
// so what it drew is read right after each drawing, in the same task.
const coverage = (data, w, h) => {
  let n = 0; let sx = 0;
  for (let i = 3; i < data.length; i += 4) if (data[i] > 0) { n++; sx += ((i - 3) / 4) % w; }
  return { covered: n / (w * h), cx: n ? sx / n / w : 0 };
};
let glRead = null;
let glPending = false;
const drawElements = WebGLRenderingContext.prototype.drawElements;
WebGLRenderingContext.prototype.drawElements = function (...args) {
  drawElements.apply(this, args);
  // The head mesh is these pages' only WebGL drawing (its canvas goes into the head
  // rig after its first drawing).
  if (glPending) return;
  glPending = true;
  queueMicrotask(() => {
    glPending = false;
    const { drawingBufferWidth: w, drawingBufferHeight: h } = this;
    const data = new Uint8Array(w * h * 4);
    this.readPixels(0, 0, w, h, this.RGBA, this.UNSIGNED_BYTE, data);
    glRead = { canvas: this.canvas, ...coverage(data, w, h) };
  });
};
const meshPixels = () => {
  const c = document.querySelector('.head-rig canvas');
  if (!c || c.hidden || !c.width) return null;
  const g = c.getContext('2d');
  if (!g) return glRead && glRead.canvas === c ? { webgl: true, covered: glRead.covered, cx: glRead.cx } : null;
  return { webgl: false, ...coverage(g.getImageData(0, 0, c.width, c.height).data, c.width, c.height) };
};
const wait = (pred, ms, what) => new Promise((ok, no) => {
  const until = performance.now() + ms * ${SLACK};
  const poll = setInterval(() => {
    const v = pred();
    if (v) { clearInterval(poll); ok(v); } else if (performance.now() > until) { clearInterval(poll); no(new Error('waited for ' + what)); }
  }, 50);
});
const label = window.__VOZIMBRA_BRIDGE__.windowLabel;
if (label === 'palco') {
  // The stage tells the main page, through storage, where its head is.
  let last = -1;
  setInterval(() => {
    const p = meshPixels();
    if (p && Math.abs(p.cx - last) > 0.002) { last = p.cx; localStorage.setItem('vz-e2e-stage', JSON.stringify(p)); }
  }, 100);
} else if (label === 'main' && !localStorage.getItem('vz-e2e-avatar')) {
  // First load: an own avatar with a head mesh goes into storage, then the page reloads.
  (async () => {
    const art = {
      base: (g) => { g.fillStyle = '#36c'; g.fillRect(100, 250, 200, 150); },
      head: (g) => { g.fillStyle = '#fc9'; g.fillRect(60, 20, 280, 240); g.fillStyle = '#036'; g.fillRect(60, 20, 40, 240); },
      eyesOpen: (g) => { g.fillStyle = '#000'; g.fillRect(130, 100, 30, 20); g.fillRect(240, 100, 30, 20); },
      m0: (g) => { g.fillStyle = '#a33'; g.fillRect(170, 180, 60, 10); },
    };
    ${storeOwnAvatar({ size: 400, prefix: 'e2e-', rig: { version: 2, pivot: [0.5, 0.36], mesh: MESH } })}
    localStorage.setItem('vz-e2e-avatar', '1');
    location.reload();
  })().catch((e) => report('result', { failed: 'setup: ' + e }));
} else if (label === 'main') {
  // "camera-first": the head images count as still loading until tracking runs, so the
  // mesh is first drawn while the camera worker already holds its context.
  let hold = ${order === 'camera-first'};
  const complete = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, 'complete');
  Object.defineProperty(HTMLImageElement.prototype, 'complete', {
    configurable: true,
    get() { return hold && this.closest('.head-rig') ? false : complete.get.call(this); },
  });
  // The camera: the photo, drawn as it is or squeezed on one side.
  let look = 0; // -1, 0 or 1
  // The yaw the tracker measures, as a clue when the head does not turn: its answers
  // cross from its own page over a channel.
  let yaw = null;
  new BroadcastChannel('vozimbra-camera-tracker').onmessage = (e) => {
    const m = e.data && e.data.message;
    if (m && m.type === 'result') yaw = m.sample && m.sample.yaw;
  };
  MediaDevices.prototype.getUserMedia = async () => {
    const img = new Image();
    img.src = 'data:image/jpeg;base64,${FACE}';
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = 320; canvas.height = 240;
    const ctx = canvas.getContext('2d');
    let n = 0;
    const paint = () => {
      const s = img.width / 320;
      const cut = 160 + look * 24;
      ctx.drawImage(img, 0, 0, 160 * s, img.height, 0, 0, cut, 240);
      ctx.drawImage(img, 160 * s, 0, 160 * s, img.height, cut, 0, 320 - cut, 240);
      ctx.fillStyle = n++ % 2 ? '#000' : '#fff'; ctx.fillRect(0, 0, 1, 1);
    };
    paint();
    setInterval(paint, 40);
    return canvas.captureStream(25);
  };
  const status = () => document.getElementById('cameraStatus').textContent;
  // Waits until the head has stopped moving (the pose is smoothed) for 700 ms while the
  // face is tracked, then reads it.
  const settled = async () => {
    let prev = null;
    let since = performance.now();
    return wait(() => {
      const p = meshPixels();
      const now = performance.now();
      if (!p || !prev || Math.abs(p.cx - prev.cx) >= 0.001) { prev = p; since = now; return null; }
      return now - since > 700 && status() === 'Acompanhando seu rosto.' ? p : null;
    }, 20000, 'the head to settle while tracked').catch((e) => {
      throw new Error(e.message + ': ' + JSON.stringify({ status: status(), head: meshPixels(), yaw }));
    });
  };
  const whole = () => ({
    rig: document.getElementById('rig').style.transform,
    headRig: document.querySelector('.head-rig').style.transform,
  });
  (async () => {
    await wait(() => document.documentElement.dataset.ready === 'true', 20000, 'the page');
    const toggle = document.getElementById('cameraToggle');
    const runs = [];
    for (let run = 0; run < 2; run++) {
      // The second run: stopped and started again.
      if (${order === 'mesh-first'} || run > 0) await wait(() => meshPixels(), 20000, 'the mesh to draw');
      const drawnBefore = Boolean(meshPixels());
      look = 0;
      toggle.click();
      await wait(() => status() === 'Acompanhando seu rosto.' || /Tente|WebGL|Não foi possível/.test(status()), 60000, 'tracking');
      if (status() !== 'Acompanhando seu rosto.') { runs.push({ failed: status() }); break; }
      hold = false;
      const faces = {};
      for (const side of [-1, 1]) {
        look = side;
        faces[side] = { ...(await settled()), ...whole(), yaw };
        report('turned', { run, side, cx: faces[side].cx });
      }
      runs.push({ drawnBefore, left: faces[-1], right: faces[1], status: status() });
      toggle.click();
      await wait(() => status() === 'Câmera desligada.', 10000, 'the stop');
    }
    // The stage window: the main preview rests while it is open and the main window
    // is not focused, so the stage's own head is what is read.
    let stageCx = null;
    let stageAt = performance.now();
    const stageGL = new Set();
    addEventListener('storage', (e) => {
      if (e.key !== 'vz-e2e-stage') return;
      const p = JSON.parse(e.newValue);
      stageCx = p.cx; stageAt = performance.now(); stageGL.add(p.webgl);
    });
    await window.__VOZIMBRA_BRIDGE__.invokeCommand('stage_open', { onTop: false });
    look = 0;
    toggle.click();
    await wait(() => status() === 'Acompanhando seu rosto.', 60000, 'tracking with the stage open (' + status() + ')');
    const stage = {};
    look = -1;
    stageAt = performance.now();
    stage[-1] = await wait(() => (stageCx !== null && performance.now() - stageAt > 700 ? stageCx : null), 20000, 'the stage head to settle');
    // Under load poses can come slower than any settling time: wait for the head to
    // move off the first turn instead of reading it after a pause.
    look = 1;
    stage[1] = await wait(() => (stageCx !== null && Math.abs(stageCx - stage[-1]) > 0.02 ? stageCx : null), 20000, 'the stage head to turn');
    toggle.click();
    report('result', { runs, stage: { left: stage[-1], right: stage[1], webgl: [...stageGL] } });
  })().catch((e) => report('result', { failed: String(e), status: status() }));
}`;

for (const order of ['mesh-first', 'camera-first']) {
  test(`meshed head with the camera, ${order}: tracking runs and the head turns in the preview and the stage`, async () => {
    const app = await startApp(display, { script: probe(order) });
    try {
      const r = (await app.waitFor('result', { window: 'main', timeout: 240000 })).value;
      assert.equal(r.failed, undefined, JSON.stringify(r));
      assert.equal(r.runs.length, 2, JSON.stringify(r));
      r.runs.forEach((run, i) => {
        assert.equal(run.failed, undefined, `run ${i}: ${JSON.stringify(run)}`);
        assert.equal(run.drawnBefore, order === 'mesh-first' || i > 0, `run ${i}: mesh drawn before the camera`);
        // The head's pixels move between the two turns; the body and the head rig stay.
        assert.ok(Math.abs(run.right.cx - run.left.cx) > 0.02, `run ${i}: ${JSON.stringify(run)}`);
        assert.ok(run.left.covered > 0.1 && run.right.covered > 0.1, JSON.stringify(run));
        for (const side of [run.left, run.right]) {
          assert.equal(side.webgl, true, 'the preview draws the mesh through WebGL while tracking runs');
          assert.equal(side.rig, 'none');
          assert.equal(side.headRig, 'none');
        }
      });
      // The stage window shows the same turns.
      assert.ok(Math.abs(r.stage.right - r.stage.left) > 0.02, `stage head centres: ${JSON.stringify(r.stage)}`);
      assert.deepEqual(r.stage.webgl, [true], 'the stage draws the mesh through WebGL while tracking runs');
    } finally {
      await app.cleanup();
    }
  });
}
