// The face tracker's own web process in the real app. Killed while the camera tracks,
// the camera mode stops at once with its text, the camera's track ends and the preview
// leaves camera mode; turning the camera on again tracks with a new tracker. Any number
// of opens at once make one tracker process, and closing it leaves none.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Display, ROOT, startApp, windowByTitle, closeAll, photoCameraSource } from './app.mjs';
import { ceiling, waitUntil } from '../wait.mjs';

// A camera stream of the face photo, as page source: a canvas repainted so that frames keep flowing.
const PHOTO_CAMERA = photoCameraSource(readFileSync(join(ROOT, 'tests/page/fixtures/face.jpg')));

let display;
before(async () => { display = await Display.start(); });
after(() => closeAll(display));

// Steps of the main page, each reported; the test acts between them (it kills the
// tracker's process; it narrows the window to let the page go on).
const PROBE = `if (location.pathname === '/index.html') {
  const streams = [];
  // The camera: the photo on a canvas, repainted so that the stream keeps flowing. On
  // the prototype: an expando on the navigator.mediaDevices wrapper can be lost.
  MediaDevices.prototype.getUserMedia = async () => {
    const stream = await (${PHOTO_CAMERA})();
    streams.push(stream);
    return stream;
  };
  const wait = (what, pred, ms) => new Promise((ok, no) => {
    const until = performance.now() + ms;
    const poll = setInterval(() => {
      if (pred()) { clearInterval(poll); ok(); } else if (performance.now() > until) { clearInterval(poll); no(new Error(what)); }
    }, 20);
  });
  const $ = (id) => document.getElementById(id);
  const status = () => $('cameraStatus')?.textContent ?? null;
  const off = () => $('cameraState')?.textContent === 'Desligada';
  const tracking = () => status() === 'Acompanhando seu rosto.';
  // The preview out of camera mode: the voice's motion (a scale) or nothing.
  const neutral = () => { const t = $('rig').style.transform; return t === 'none' || t.includes('scale('); };
  const b = window.__VOZIMBRA_BRIDGE__;
  (async () => {
    try {
      await wait('page ready', () => document.documentElement.dataset.ready === 'true', ${ceiling(20000)});
      $('cameraToggle').click();
      await wait('tracking', tracking, ${ceiling(40000)});
      report('tracking', 1);
      // The test kills the tracker's process now: the mode goes off on its own.
      await wait('the camera off', off, ${ceiling(20000)});
      const text = status();
      const tracks = streams.at(-1).getTracks().map((t) => t.readyState);
      await wait('the preview out of camera mode', neutral, ${ceiling(5000)}).catch(() => {});
      report('stopped', { text, tracks, neutral: neutral() });
      $('cameraToggle').click();
      await wait('tracking again', tracking, ${ceiling(40000)});
      const wide = innerWidth;
      report('wide', wide);
      report('tracking', 2);
      // The test looks at the web processes with this tracker on, then narrows the
      // window: turned off at once, the tracker's process could be gone before it looks.
      await wait('the window narrowed', () => innerWidth < wide, ${ceiling(20000)});
      $('cameraToggle').click();
      await wait('the camera off', off, ${ceiling(5000)});
      const width = innerWidth;
      report('off', width);
      // Once the test narrows the window: opens at once.
      await wait('the window narrowed', () => innerWidth < width, ${ceiling(20000)});
      const hellos = [];
      const channel = new BroadcastChannel('vozimbra-camera-tracker');
      channel.onmessage = (e) => { if (typeof e.data?.hello === 'string') hellos.push(e.data.hello); };
      const numbers = await Promise.all(Array.from({ length: 20 }, () => b.invokeCommand('plugin:tracker|open')));
      await wait('a tracker page says hello', () => hellos.length > 0, ${ceiling(20000)});
      report('opened', { numbers, hellos });
      await b.invokeCommand('plugin:tracker|close');
      report('closed', true);
    } catch (e) { report('failed', { error: String(e), status: status() }); }
  })();
}`;

test('a killed tracker stops the camera at once and a new one starts; opens at once make one tracker', async () => {
  const app = await startApp(display, { script: PROBE });
  // A page that gave up ends the wait at once.
  const step = async (tag, value = () => true) => {
    const r = await waitUntil(`the page's "${tag}"`,
      () => app.reports.find((x) => x.tag === 'failed' || (x.tag === tag && value(x.value))), Boolean,
      { timeout: 120000, every: 20 });
    if (r.tag === 'failed') throw new Error(`the page stopped: ${JSON.stringify(r.value)}\nstderr:\n${app.stderr}`);
    return r;
  };
  const procs = () => app.webProcesses();
  try {
    await step('tracking', (n) => n === 1);
    // The windows' web process, and the tracker's, started after it.
    const running = procs();
    assert.equal(running.length, 2, JSON.stringify(running));
    const [windows, tracker] = running;
    const killedAt = performance.now();
    process.kill(tracker.pid, 'SIGKILL');
    const stopped = (await step('stopped')).value;
    const ms = Math.round(performance.now() - killedAt);
    assert.equal(stopped.text, 'O rastreador parou. Tente ligar novamente.');
    assert.deepEqual(stopped.tracks, ['ended'], 'the camera is released');
    assert.equal(stopped.neutral, true, 'the preview leaves camera mode');
    console.log(`tracker killed: the camera mode off after ${ms} ms`);

    await step('tracking', (n) => n === 2);
    const again = procs();
    assert.equal(again.length, 2, JSON.stringify(again));
    assert.equal(again[0].pid, windows.pid);
    assert.notEqual(again[1].pid, tracker.pid, 'a new tracker');
    const wide = (await step('wide')).value;
    const main = await windowByTitle(display, 'Vozimbra');
    display.xdotool('windowsize', main, String(wide - 20), '700');

    const width = (await step('off')).value;
    await waitUntil('the tracker closed with the camera', () => procs().map((p) => p.pid), (p) => p.length === 1);
    // Every web process seen from here until the opened tracker page has said hello.
    const seen = new Set();
    const look = () => { for (const p of procs()) if (p.pid !== windows.pid) seen.add(p.pid); };
    const poll = setInterval(look, 10);
    let opened;
    try {
      display.xdotool('windowsize', main, String(width - 40), '700');
      opened = (await step('opened')).value;
      look();
    } finally {
      clearInterval(poll);
    }
    assert.equal(opened.numbers.length, 20);
    assert.ok(opened.numbers.every((n) => typeof n === 'number' && n === opened.numbers[0]), JSON.stringify(opened.numbers));
    assert.equal(seen.size, 1, `web processes started by 20 opens at once: ${[...seen].join(', ')}`);
    assert.equal(new Set(opened.hellos).size, 1, JSON.stringify(opened.hellos));
    await step('closed');
    await waitUntil('no tracker process left', () => procs().map((p) => p.pid), (p) => p.length === 1 && p[0] === windows.pid);
    assert.equal(app.proc.exitCode, null, 'the app keeps running');
  } finally {
    await app.cleanup();
  }
});
