// Camera figures, printed (never asserted): how long the build tool takes to write
// camera/, how long the worker takes from "init" to "ready" (runtime and model load),
// and the time per frame in video mode, in headless Chromium on the CPU.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { writeCameraFiles } from '../tools/camera-bundle.mjs';
import { launch } from '../tests/page/harness.mjs';
import { buildCameraProbe, serveCameraProbe } from '../tests/page/cameraBuild.mjs';

const FACE = join(import.meta.dirname, '../tests/page/fixtures/face.jpg');
const FRAMES = 90;
const fmt = (ms) => `${ms.toFixed(1)} ms`;
const stats = (list) => {
  const s = [...list].sort((a, b) => a - b);
  const at = (p) => s[Math.min(s.length - 1, Math.floor(s.length * p))];
  return `median ${fmt(at(0.5))}, p90 ${fmt(at(0.9))}, max ${fmt(s[s.length - 1])}`;
};

const out = mkdtempSync(join(tmpdir(), 'vz-camera-bench-'));
const runs = [];
for (let i = 0; i < 3; i++) {
  const t = performance.now();
  writeCameraFiles(out);
  runs.push(performance.now() - t);
}
rmSync(out, { recursive: true, force: true });
console.log(`camera/ written by the build tool: ${runs.map(fmt).join(', ')}`);

const probe = await buildCameraProbe();
const server = await serveCameraProbe(probe, {
  '/face.jpg': (req, res) => res.writeHead(200, { 'content-type': 'image/jpeg' }).end(readFileSync(FACE)),
});
const browser = await launch();
try {
  await browser.page.goto(server.url + '/probe.html');
  await browser.page.waitForFunction(() => document.body.dataset.ready === '1');
  const r = await browser.page.evaluate(async (frames) => {
    const photo = await createImageBitmap(await (await fetch('/face.jpg')).blob());
    const loads = [];
    let times = [];
    let faces = 0;
    for (let run = 0; run < 2; run++) {
      const w = window.startCameraWorker();
      const next = () => new Promise((ok) => { w.onmessage = (e) => ok(e.data); });
      let t = performance.now();
      let p = next();
      w.postMessage({ type: 'init', root: `${location.origin}/camera/` });
      const ready = await p;
      if (ready.type !== 'ready') throw new Error(JSON.stringify(ready));
      loads.push(performance.now() - t);
      times = [];
      for (let i = 0; i < frames; i++) {
        const bitmap = await createImageBitmap(photo);
        p = next();
        t = performance.now();
        w.postMessage({ type: 'frame', bitmap, time: t }, [bitmap]);
        const res = await p;
        times.push(performance.now() - t);
        if (res.sample) faces += 1;
      }
      w.terminate();
    }
    return { loads, first: times[0], rest: times.slice(1), faces };
  }, FRAMES);
  console.log(`init to ready: first worker ${fmt(r.loads[0])}, second worker ${fmt(r.loads[1])}`);
  console.log(`first frame after ready: ${fmt(r.first)}`);
  console.log(`frames 2-${FRAMES} (320 x 240, one face, CPU): ${stats(r.rest)}; a face in ${r.faces} of ${2 * FRAMES} frames`);
} finally {
  await browser.close();
  await server.close();
  probe.remove();
}
