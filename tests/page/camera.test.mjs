// The camera worker in Chromium, built as it ships and run under the page policy: the
// runtime and the bundled face landmarker load from camera/, and a photo of a face
// (fixtures/face.jpg: the astronaut Eileen Collins, a NASA photograph in the public
// domain, as scikit-image ships it, cropped to 320 x 240) gives face samples, from the
// fake camera and from frames drawn from it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, closeAll } from './harness.mjs';
import { ceiling } from '../wait.mjs';
import { buildCameraProbe, serveCameraProbe } from './cameraBuild.mjs';

const FACE = join(import.meta.dirname, 'fixtures/face.jpg');
let probe;
let server;
let browser;
let tmp;

before(async () => {
  probe = await buildCameraProbe();
  server = await serveCameraProbe(probe, {
    '/face.jpg': (req, res) => res.writeHead(200, { 'content-type': 'image/jpeg' }).end(readFileSync(FACE)),
  });
  tmp = mkdtempSync(join(tmpdir(), 'vz-camera-video-'));
  // One JPEG is a valid Motion-JPEG stream: the fake camera shows the photo.
  copyFileSync(FACE, join(tmp, 'face.mjpeg'));
  browser = await launch({ video: join(tmp, 'face.mjpeg') });
  await browser.page.goto(server.url + '/probe.html');
  await browser.page.waitForFunction(() => document.body.dataset.ready === '1');
  // Page helpers: a worker whose messages queue up, and frames to send it.
  await browser.page.evaluate((limit) => {
    window.__worker = () => {
      const w = window.startCameraWorker();
      const queue = [];
      let wake = null;
      w.onmessage = (e) => { queue.push(e.data); if (wake) wake(); };
      w.onerror = (e) => { queue.push({ type: 'workererror', message: e.message }); if (wake) wake(); };
      w.next = async (ms = limit) => {
        const until = performance.now() + ms;
        while (!queue.length) {
          if (performance.now() > until) return { type: 'timeout' };
          await new Promise((ok) => { wake = ok; setTimeout(ok, 50); });
        }
        return queue.shift();
      };
      w.frame = async (bitmap, time) => {
        w.postMessage({ type: 'frame', bitmap, time }, [bitmap]);
        return w.next();
      };
      return w;
    };
  }, ceiling(20000));
});

after(() => closeAll(browser, server, probe?.remove, tmp && (() => rmSync(tmp, { recursive: true, force: true }))));

const ORDER = ['x', 'y', 'roll', 'mouth', 'blink', 'yaw', 'pitch', 'blinkL', 'blinkR'];

test('from the camera: null before ready, then samples of the face in view', async () => {
  const { first, second, samples } = await browser.page.evaluate(async () => {
    const stream = await navigator.mediaDevices.getUserMedia({ video: { width: 320, height: 240 } });
    const video = document.createElement('video');
    video.muted = true;
    video.srcObject = stream;
    await video.play();
    const grab = () => createImageBitmap(video, { resizeWidth: 320, resizeHeight: 240 });
    const w = window.__worker();
    w.postMessage({ type: 'init', root: `${location.origin}/camera/` });
    // Sent at once: the landmarker is still loading.
    w.postMessage({ type: 'frame', bitmap: await grab(), time: performance.now() });
    const out = { first: await w.next(), second: await w.next(), samples: [] };
    for (let i = 0; i < 4; i++) out.samples.push(await w.frame(await grab(), performance.now()));
    w.terminate();
    stream.getTracks().forEach((t) => t.stop());
    return out;
  });
  assert.deepEqual(first, { type: 'result', sample: null });
  assert.deepEqual(second, { type: 'ready' });
  for (const r of samples) {
    assert.equal(r.type, 'result', JSON.stringify(r));
    const s = r.sample;
    assert.deepEqual(Object.keys(s), ORDER);
    for (const k of ORDER) assert.ok(Number.isFinite(s[k]), `${k} = ${s[k]}`);
    // The nose tip of the photo lies near (158, 131) of 320 x 240; the head leans a
    // little towards the photo's right; the eyes are open and the smile parts the lips.
    assert.ok(Math.abs(s.x - 0.494) < 0.03 && Math.abs(s.y - 0.546) < 0.03, `nose at ${s.x}, ${s.y}`);
    assert.ok(s.roll > 1 && s.roll < 9, `roll ${s.roll}`);
    assert.ok(Math.abs(s.yaw) < 8, `yaw ${s.yaw}`);
    assert.ok(s.pitch > 25 && s.pitch < 55, `pitch ${s.pitch}`);
    assert.ok(s.blink < 0.3 && s.blinkL < 0.3 && s.blinkR < 0.3, `eyes ${s.blinkL}, ${s.blinkR}`);
    assert.ok(s.mouth > 0.1 && s.mouth < 0.45, `mouth ${s.mouth}`);
  }
});

test('frames drawn from the photo: moved, tilted, one or both eyes closed, no face', async () => {
  const results = await browser.page.evaluate(async () => {
    const photo = await createImageBitmap(await (await fetch('/face.jpg')).blob());
    // Eyelids painted over an eye of the photo (its centre in photo pixels).
    const shut = (ctx, cx, cy) => {
      ctx.fillStyle = 'rgb(205,160,130)';
      ctx.beginPath();
      ctx.ellipse(cx, cy, 11, 6, 0, 0, Math.PI * 2);
      ctx.fill();
      ctx.strokeStyle = 'rgb(70,45,35)';
      ctx.lineWidth = 1.5;
      ctx.beginPath();
      ctx.moveTo(cx - 11, cy + 1);
      ctx.quadraticCurveTo(cx, cy + 5, cx + 11, cy + 1);
      ctx.stroke();
    };
    const tilt = (ctx, degrees) => {
      ctx.clearRect(0, 0, 320, 240);
      ctx.translate(160, 120);
      ctx.rotate((degrees * Math.PI) / 180);
      ctx.translate(-160, -120);
      ctx.drawImage(photo, 0, 0);
    };
    const variants = {
      photo: () => {},
      moved: (ctx) => { ctx.clearRect(0, 0, 320, 240); ctx.drawImage(photo, 32, 0); },
      clockwise: (ctx) => tilt(ctx, 15),
      anticlockwise: (ctx) => tilt(ctx, -15),
      wink: (ctx) => shut(ctx, 181, 104),
      shut: (ctx) => { shut(ctx, 181, 104); shut(ctx, 139, 101); },
      empty: (ctx) => { ctx.fillStyle = '#8a8a8a'; ctx.fillRect(0, 0, 320, 240); },
    };
    const w = window.__worker();
    w.postMessage({ type: 'init', root: `${location.origin}/camera/` });
    const ready = await w.next();
    const out = { ready };
    let time = 0;
    for (const [name, draw] of Object.entries(variants)) {
      const canvas = new OffscreenCanvas(320, 240);
      const ctx = canvas.getContext('2d');
      ctx.drawImage(photo, 0, 0);
      draw(ctx);
      // A few frames of each, as the camera would send them, so tracking settles.
      for (let i = 0; i < 4; i++) out[name] = await w.frame(await createImageBitmap(canvas), (time += 66));
    }
    w.terminate();
    return out;
  });
  assert.deepEqual(results.ready, { type: 'ready' });
  const s = Object.fromEntries(Object.entries(results).filter(([k]) => k !== 'ready').map(([k, r]) => [k, r.sample]));
  assert.ok(s.photo && s.moved && s.clockwise && s.anticlockwise && s.wink && s.shut, JSON.stringify(results));
  assert.ok(Math.abs(s.moved.x - s.photo.x - 0.1) < 0.01, `moved 32 px: x ${s.photo.x} -> ${s.moved.x}`);
  assert.ok(Math.abs(s.moved.y - s.photo.y) < 0.01);
  // Turned clockwise on screen, the eye corner of landmark 263 goes down and roll grows.
  // (The model answers a 15-degree turn of this photo with 19 to 20 degrees.)
  const turned = [s.clockwise.roll - s.photo.roll, s.anticlockwise.roll - s.photo.roll];
  assert.ok(turned[0] > 12 && turned[0] < 24 && turned[1] < -12 && turned[1] > -24, `roll change ${turned}`);
  // The eye on the image's right is the person's left eye: eyeBlinkLeft, the pose's right.
  assert.ok(s.wink.blinkR > 0.58 && s.wink.blinkL < 0.3, `wink: L ${s.wink.blinkL}, R ${s.wink.blinkR}`);
  assert.ok(s.wink.blink < 0.3, 'one eye shut is no blink');
  assert.ok(s.shut.blink > 0.58, `both shut: blink ${s.shut.blink}`);
  assert.equal(s.photo.blink < 0.3, true);
  assert.equal(s.empty, null);
});

test('a runtime that cannot be loaded answers an error, and frames still answer', async () => {
  const out = await browser.page.evaluate(async () => {
    const w = window.__worker();
    w.postMessage({ type: 'init', root: `${location.origin}/nowhere/` });
    const error = await w.next();
    const canvas = new OffscreenCanvas(320, 240);
    canvas.getContext('2d').fillRect(0, 0, 320, 240);
    const frame = await w.frame(await createImageBitmap(canvas), 1);
    w.terminate();
    return { error, frame };
  });
  assert.equal(out.error.type, 'error');
  assert.equal(typeof out.error.message, 'string');
  assert.ok(out.error.message.length > 0);
  assert.deepEqual(out.frame, { type: 'result', sample: null });
});
