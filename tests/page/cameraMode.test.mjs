// The main window's camera mode as it ships (build/web-dist, the app's policy), with
// the fake camera playing a face photo that moves sideways (tests/page/fixtures/face.jpg)
// and a fake native bridge: the mode starts, tracks the face, poses reach the preview's
// engine and the native relay, and stopping publishes the neutral pose. A camera that
// is refused or absent gives its own text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { serveDist, launch, closeAll } from './harness.mjs';

const FACE = readFileSync(join(import.meta.dirname, 'fixtures/face.jpg'));
const NEUTRAL = '{"active":false,"face":false,"x":0,"y":0,"roll":0,"mouth":0,"closed":false}';

let server;
let tmp;
let video;

/**
 * A Motion-JPEG clip of the photo: 20 frames in place, then 40 frames moved 32 px to
 * the right (a tenth of the frame). The fake camera loops it, so the head goes to and
 * fro about once every two seconds.
 */
async function movingFaceClip(file) {
  const maker = await launch();
  try {
    const frames = await maker.page.evaluate(async (b64) => {
      const img = new Image();
      img.src = `data:image/jpeg;base64,${b64}`;
      await img.decode();
      const canvas = document.createElement('canvas');
      canvas.width = 320;
      canvas.height = 240;
      const ctx = canvas.getContext('2d');
      const out = [];
      for (const dx of [0, 32]) {
        ctx.fillStyle = '#7a7a7a';
        ctx.fillRect(0, 0, 320, 240);
        ctx.drawImage(img, dx, 0);
        out.push(canvas.toDataURL('image/jpeg', 0.9).split(',')[1]);
      }
      return out;
    }, FACE.toString('base64'));
    const [still, moved] = frames.map((f) => Buffer.from(f, 'base64'));
    writeFileSync(file, Buffer.concat([...Array(20).fill(still), ...Array(40).fill(moved)]));
  } finally {
    await maker.close();
  }
}

before(async () => {
  server = await serveDist();
  tmp = mkdtempSync(join(tmpdir(), 'vz-camera-mode-'));
  video = join(tmp, 'moving.mjpeg');
  await movingFaceClip(video);
});

after(() => closeAll(server, tmp && (() => rmSync(tmp, { recursive: true, force: true }))));

/** The main page in a fresh browser; `bridge` installs a fake native bridge first. */
async function openMain(launchOptions, options) {
  const browser = await launch(launchOptions);
  try {
    await showMain(browser.page, options);
  } catch (error) {
    await browser.close();
    throw error;
  }
  return browser;
}

async function showMain(page, { bridge = false } = {}) {
  if (bridge) {
    await page.addInitScript(() => {
      const calls = [];
      globalThis.__VOZIMBRA_BRIDGE__ = {
        windowLabel: 'main',
        calls,
        trackerOpens: 0,
        async invokeCommand(name, args = {}) {
          // The app's hidden tracker page: here a hidden frame of the same origin, which
          // the page's stand-in for the worker reaches over the same channel.
          if (name === 'plugin:tracker|open' || name === 'plugin:tracker|close') {
            document.getElementById('vz-tracker')?.remove();
            if (name === 'plugin:tracker|open') {
              this.trackerOpens++;
              const frame = document.createElement('iframe');
              frame.id = 'vz-tracker';
              frame.hidden = true;
              frame.src = '/rastreador.html';
              document.body.append(frame);
            }
            return null;
          }
          if (name === 'obs_camera') {
            calls.push(args.frame);
            // Kept across a reload, to see what the page said as it went away.
            sessionStorage.setItem('vz-last-relayed', args.frame);
          }
          return null;
        },
        async listenAppEvent() { return () => {}; },
        async emitAppEvent() {},
        async emitAppEventTo() {},
      };
    });
  }
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(server.url + '/');
  await page.waitForSelector('html[data-ready="true"]');
  await page.click('#t-extras');
}

const text = (page, sel) => page.$eval(sel, (e) => e.textContent.trim());
const status = (page, want, timeout = 30000) => page.waitForFunction(
  (w) => document.querySelector('#cameraStatus').textContent === w, want, { timeout },
);
const relayed = (page) => page.evaluate(() => globalThis.__VOZIMBRA_BRIDGE__.calls.slice());

test('camera mode inside the app: tracks the moving face, feeds the engine and the relay, stops neutral', async () => {
  const browser = await openMain({ video }, { bridge: true });
  const { page } = browser;
  try {
    // Off at start: the section as it loads.
    assert.equal(await text(page, '#cameraState'), 'Desligada');
    assert.equal(await text(page, '#cameraToggle'), 'Ligar câmera');
    assert.equal(await page.$eval('#cameraCalibrate', (b) => b.disabled), true);
    assert.equal(await text(page, '#cameraStatus'), 'Câmera desligada.');
    assert.deepEqual(await page.$$eval('#cameraDevice option', (o) => o.map((x) => [x.value, x.textContent])), [['', 'Câmera padrão']]);
    assert.equal(await page.$eval('#tab-extras', (p) => p.lastElementChild.id), 'cameraBox');

    await page.click('#cameraToggle');
    assert.equal(await text(page, '#cameraToggle'), 'Cancelar');
    assert.equal(await text(page, '#cameraState'), 'Ligando…');
    assert.equal(await page.$eval('#cameraDevice', (s) => s.disabled), true);
    await status(page, 'Acompanhando seu rosto.');
    assert.equal(await page.evaluate(() => globalThis.__VOZIMBRA_BRIDGE__.trackerOpens), 1, 'the tracker runs in its own page');
    assert.equal(await text(page, '#cameraToggle'), 'Desligar câmera');
    assert.equal(await page.$eval('#cameraState', (e) => [e.textContent, e.classList.contains('on')].join()), 'Ligada,true');
    assert.equal(await page.$eval('#cameraCalibrate', (b) => b.disabled), false);
    // The list was filled after the start: the fake camera by its label.
    const options = await page.$$eval('#cameraDevice option', (o) => o.map((x) => x.textContent));
    assert.equal(options.length, 2);
    assert.match(options[1], /moving\.mjpeg$/);

    // The head moves sideways: the preview's rig follows it, and so does the relay.
    const moved = await page.waitForFunction(() => {
      // The camera's transform has no scale; the voice's motion has one.
      const m = /^translate\((-?[\d.]+)%, (-?[\d.]+)%\) rotate\((-?[\d.]+)deg\)$/.exec(document.querySelector('#rig').style.transform);
      return m && Math.abs(Number(m[1])) > 2 ? m[0] : null;
    }, null, { timeout: 20000 });
    assert.ok(await moved.jsonValue());
    await page.waitForFunction(() => globalThis.__VOZIMBRA_BRIDGE__.calls.filter((f) => f.includes('"face":true')).length >= 10);
    const poses = (await relayed(page)).map((f) => JSON.parse(f));
    assert.deepEqual(poses[0], JSON.parse(NEUTRAL), 'the start stops first');
    const tracked = poses.filter((p) => p.face);
    for (const p of tracked) {
      assert.deepEqual(Object.keys(p), ['active', 'face', 'x', 'y', 'roll', 'mouth', 'closed', 'yaw', 'pitch', 'blinkL', 'blinkR']);
    }
    assert.ok(tracked.some((p) => Math.abs(p.x) > 2), 'the relay saw the head move');
    assert.ok(tracked.every((p) => Math.abs(p.y) < 1), 'no vertical movement');

    // Calibration: the text while it runs, then tracking again.
    await page.click('#cameraCalibrate');
    assert.equal(await text(page, '#cameraStatus'), 'Calibrando: olhe para a frente e fique parado.');
    await status(page, 'Acompanhando seu rosto.', 10000);

    // A setting changed while tracking: shown at once and saved.
    await page.$eval('#cameraIntensity', (r) => { r.value = '1.5'; r.dispatchEvent(new Event('input', { bubbles: true })); });
    assert.equal(await text(page, '#cameraIntensityOut'), '150%');
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('vozimbra.project.v2.local')).settings.camera);
    assert.equal(stored.intensity, 1.5);

    // Stop: the neutral pose is the last one relayed, and the rig leaves camera mode.
    await page.click('#cameraToggle');
    assert.equal(await text(page, '#cameraStatus'), 'Câmera desligada.');
    assert.equal(await text(page, '#cameraState'), 'Desligada');
    assert.equal(await page.$eval('#cameraCalibrate', (b) => b.disabled), true);
    const after = await relayed(page);
    assert.equal(after.at(-1), NEUTRAL);
    await page.waitForFunction(() => {
      const t = document.querySelector('#rig').style.transform;
      return t === 'none' || t.includes('scale(');
    });

    // Reloading while tracking: the page's hide event stops the mode on the way out.
    await page.click('#cameraToggle');
    await status(page, 'Acompanhando seu rosto.');
    assert.notEqual(await page.evaluate(() => sessionStorage.getItem('vz-last-relayed')), NEUTRAL);
    // Nothing relayed after the stop: the first relay since is the restart's neutral pose.
    assert.equal((await relayed(page))[after.length], NEUTRAL, 'nothing relayed after the stop');
    await page.reload();
    await page.waitForSelector('html[data-ready="true"]');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('vz-last-relayed')), NEUTRAL);
    assert.equal(await text(page, '#cameraStatus'), 'Câmera desligada.');
  } finally {
    await browser.close();
  }
});

test('a refused camera and a missing camera: their texts, the mode off, no relay in a plain browser', async (t) => {
  const cases = [
    ['refused', { args: ['--use-fake-device-for-media-stream'] }, 'Acesso à câmera não autorizado. Libere a câmera nas permissões do sistema.'],
    ['none', { args: ['--use-fake-ui-for-media-stream'] }, 'Nenhuma câmera encontrada.'],
  ];
  for (const [label, options, want] of cases) {
    await t.test(label, async () => {
      const browser = await openMain(options);
      const { page } = browser;
      try {
        await page.click('#cameraToggle');
        await status(page, want);
        assert.equal(await text(page, '#cameraToggle'), 'Ligar câmera');
        assert.equal(await text(page, '#cameraState'), 'Desligada');
        assert.equal(await page.$eval('#cameraState', (e) => e.classList.contains('on')), false);
        assert.equal(await page.$eval('#cameraDevice', (s) => s.disabled), false);
      } finally {
        await browser.close();
      }
    });
  }
});
