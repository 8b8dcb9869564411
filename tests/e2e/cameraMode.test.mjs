// The camera mode in the real web view: the main window's "Ligar câmera" starts the
// packed worker, frames of a face (the photo drawn on a canvas, handed to the page as
// its camera) become poses that the preview follows, and "Desligar câmera" hands the
// preview back to the voice's motion.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Display, ROOT, startApp, closeAll, photoCameraSource } from './app.mjs';
import { ceiling } from '../wait.mjs';

// A camera stream of the face photo, as page source: a canvas repainted so that frames keep flowing.
const PHOTO_CAMERA = photoCameraSource(readFileSync(join(ROOT, 'tests/page/fixtures/face.jpg')));

let display;
before(async () => { display = await Display.start(); });
after(() => closeAll(display));

const PROBE = `if (location.pathname === '/index.html') {
  // The camera: the photo on a canvas, repainted so that the stream keeps flowing.
  let asked = null;
  // On the prototype: an expando on the navigator.mediaDevices wrapper can be lost when
  // the web view collects the wrapper and makes a new one.
  MediaDevices.prototype.getUserMedia = async (constraints) => {
    asked = constraints;
    return (${PHOTO_CAMERA})();
  };
  // Frames handed to the worker, counted where they are made.
  let frames = 0;
  const grab = window.createImageBitmap;
  window.createImageBitmap = (...args) => { frames += 1; return grab(...args); };
  const wait = (pred, ms) => new Promise((ok, no) => {
    const until = performance.now() + ms;
    const poll = setInterval(() => {
      if (pred()) { clearInterval(poll); ok(); } else if (performance.now() > until) { clearInterval(poll); no(new Error('timeout')); }
    }, 50);
  });
  const status = () => document.getElementById('cameraStatus')?.textContent ?? null;  // null until the section is built
  // Each step reached is reported, so a run that never ends says where it stopped.
  const step = (name) => report('camera-step', { name, status: status(), frames });
  // Not tied to the load event: the probe may be injected after it has fired.
  (async () => {
    try {
      step('probe');
      await wait(() => document.documentElement.dataset.ready === 'true', ${ceiling(20000)});
      step('ready');
      document.getElementById('cameraToggle').click();
      const t = performance.now();
      await wait(() => status() === 'Acompanhando seu rosto.', ${ceiling(40000)});
      const tracking = performance.now();
      step('tracking');
      // The rate over 20 frames, however long a busy machine takes to make them.
      const before = frames;
      await wait(() => frames - before >= 20, ${ceiling(20000)});
      const rate = (frames - before) / ((performance.now() - tracking) / 1000);
      step('frames');
      const state = document.getElementById('cameraState').textContent;
      // The preview follows the face: the camera's transform has no scale.
      const rigText = document.getElementById('rig').style.transform;
      const followed = rigText.startsWith('translate(') && !rigText.includes('scale(');
      document.getElementById('cameraToggle').click();
      const rig = () => document.getElementById('rig').style.transform;
      const released = () => rig() === 'none' || rig().includes('scale(');
      await wait(released, ${ceiling(5000)}).catch(() => {});
      report('camera', {
        constraints: asked, startMs: Math.round(tracking - t), rate, state, status: status(), followed, rigText,
        released: released(),
      });
    } catch (e) { report('camera', { failed: String(e), status: status(), constraints: asked }); }
  })();
}`;

test('camera mode in the web view: the face is tracked, the preview follows, the stop releases it', async () => {
  const app = await startApp(display, { script: PROBE });
  try {
    // Longer than the page's own waits together, so that a page that gives up reports why.
    const r = (await app.waitFor('camera', { timeout: 110000 })).value;
    assert.equal(r.failed, undefined, JSON.stringify(r));
    assert.deepEqual(r.constraints, {
      video: { width: { ideal: 640 }, height: { ideal: 480 }, frameRate: { ideal: 20, max: 24 } }, audio: false,
    });
    assert.equal(r.state, 'Ligada');
    assert.equal(r.status, 'Câmera desligada.');
    assert.equal(r.followed, true, r.rigText);
    assert.equal(r.released, true);
    // At most one frame every 66 ms: about 15 a second, never more. A busy machine
    // may make fewer; that they flow at all is the wait above.
    assert.ok(r.rate <= 16, `frames per second: ${r.rate}`);
    console.log(`camera mode in the web view: tracking after ${r.startMs} ms, ${r.rate} frames/s`);
  } finally {
    await app.cleanup();
  }
});
