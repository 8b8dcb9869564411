// The camera worker in the real web view: the runtime, the model and WebGL in a worker
// (which the framework switches on) work from the packed pages, and a photo of a face
// gives a face sample. The worker is in the build once a page starts it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Display, ROOT, startApp, closeAll } from './app.mjs';
import { ceiling } from '../wait.mjs';

const DIST = join(ROOT, process.env.VZ_BUILD || 'build', 'web-dist');
const worker = existsSync(join(DIST, 'assets'))
  ? readdirSync(join(DIST, 'assets')).find((n) => /^camera\.worker-[\w-]+\.js$/.test(n))
  : undefined;
const FACE = readFileSync(join(ROOT, 'tests/page/fixtures/face.jpg')).toString('base64');

let display;
before(async () => { display = await Display.start(); });
after(() => closeAll(display));

const probe = (name) => `if (location.pathname === '/index.html') addEventListener('load', async () => {
  try {
    const w = new Worker('/assets/${name}', { type: 'module' });
    const queue = [];
    let wake = null;
    w.onmessage = (e) => { queue.push(e.data); if (wake) wake(); };
    w.onerror = (e) => { queue.push({ type: 'workererror', message: e.message }); if (wake) wake(); };
    const next = async () => {
      const until = performance.now() + ${ceiling(30000)};
      while (!queue.length) {
        if (performance.now() > until) return { type: 'timeout' };
        await new Promise((ok) => { wake = ok; setTimeout(ok, 50); });
      }
      return queue.shift();
    };
    const t = performance.now();
    w.postMessage({ type: 'init', root: new URL('/camera/', location.href).href });
    report('ready', { message: await next(), ms: performance.now() - t });
    const img = new Image();
    img.src = 'data:image/jpeg;base64,${FACE}';
    await img.decode();
    const photo = await createImageBitmap(img);
    let last;
    for (let i = 0; i < 3; i++) {
      const bitmap = await createImageBitmap(photo);
      w.postMessage({ type: 'frame', bitmap, time: performance.now() }, [bitmap]);
      last = await next();
    }
    report('result', last);
  } catch (e) { report('result', { type: 'thrown', message: String(e) }); }
});`;

test('the packed worker tracks a face in the web view', { skip: !worker && 'no page starts the camera worker in this build' }, async () => {
  const app = await startApp(display, { script: probe(worker) });
  try {
    const ready = (await app.waitFor('ready', { timeout: 40000 })).value;
    assert.deepEqual(ready.message, { type: 'ready' });
    const result = (await app.waitFor('result', { timeout: 40000 })).value;
    assert.equal(result.type, 'result', JSON.stringify(result));
    assert.ok(Math.abs(result.sample.x - 0.494) < 0.03 && Math.abs(result.sample.y - 0.546) < 0.03, JSON.stringify(result.sample));
  } finally {
    await app.cleanup();
  }
});
