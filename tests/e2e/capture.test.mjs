// Keyboard and mouse capture in the real app: X input made with xdotool (XTest)
// reaches the page as "input-frame" events while capture runs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Display, startApp, closeAll } from './app.mjs';
import { ceiling } from '../wait.mjs';

let display;
before(async () => { display = await Display.start(); });
after(() => closeAll(display));

// Reports every frame; the first frame holding Q makes the page stop the capture.
const PROBE = `addEventListener('load', async () => {
  const b = window.__VOZIMBRA_BRIDGE__;
  if (b.windowLabel !== 'main') return;
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: String(e) }));
  await b.listenAppEvent('input-frame', async (e) => {
    report('frame', e.payload);
    if (e.payload.keys.includes('KeyQ')) report('stop', await settle(b.invokeCommand('input_stop')));
  });
  report('start', await settle(b.invokeCommand('input_start')));
  report('again', await settle(b.invokeCommand('input_start')));
});`;

const frame = (keys, buttons = [], moving = false) => ({ keys, buttons, moving });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const frames = (app) => app.reports.filter((r) => r.tag === 'frame').map((r) => frame(r.value.keys, r.value.buttons, r.value.moving));

/** Waits until the page has heard a frame equal to `want` after the first `seen` frames. */
async function frameAfter(app, seen, want, timeout = 5000) {
  const until = Date.now() + ceiling(timeout);
  while (Date.now() < until) {
    const got = frames(app).slice(seen);
    if (got.some((f) => JSON.stringify(f) === JSON.stringify(want))) return frames(app).length;
    await sleep(10);
  }
  assert.fail(`no frame ${JSON.stringify(want)}; heard ${JSON.stringify(frames(app).slice(seen))}`);
}

test('held keys, buttons and movement reach the page while capture runs', async () => {
  const app = await startApp(display, { script: PROBE });
  try {
    const started = (await app.waitFor('start')).value;
    assert.equal(started.ok?.platform, 'Linux', JSON.stringify(started) + app.stderr);
    assert.equal(typeof started.ok.warning, 'string');
    assert.deepEqual((await app.waitFor('again')).value, started);
    let n = 0;
    display.xdotool('keydown', 'a');
    n = await frameAfter(app, n, frame(['KeyA']));
    // Nothing held, nothing sent: the first frame is the first key's.
    assert.deepEqual(frames(app)[0], frame(['KeyA']), 'nothing held, nothing sent');
    display.xdotool('keyup', 'a');
    n = await frameAfter(app, n, frame([]));

    display.xdotool('keydown', 'Shift_L', 'keydown', 'a');
    n = await frameAfter(app, n, frame(['KeyA', 'ShiftLeft']));
    display.xdotool('keyup', 'a', 'keyup', 'Shift_L');
    n = await frameAfter(app, n, frame([]));

    display.xdotool('keydown', 'KP_Enter');
    n = await frameAfter(app, n, frame(['Enter']));
    display.xdotool('keyup', 'KP_Enter');
    n = await frameAfter(app, n, frame([]));

    // Keys that are not reported send nothing at all: the next frame is the buttons'.
    display.xdotool('keydown', 'Print', 'keydown', 'Num_Lock', 'keydown', 'Pause');
    display.xdotool('keyup', 'Print', 'keyup', 'Num_Lock', 'keyup', 'Pause');
    display.xdotool('mousedown', '1', 'mousedown', '2');
    const quiet = n;
    n = await frameAfter(app, n, frame([], ['left', 'middle']));
    assert.deepEqual(frames(app)[quiet], frame([], ['left', 'middle']), JSON.stringify(frames(app).slice(quiet)));
    display.xdotool('mouseup', '1', 'mouseup', '2');
    n = await frameAfter(app, n, frame([]));

    // A movement, then rest: moving goes true, and false again once it has stopped.
    display.xdotool('mousemove', '20', '20');
    const before = n;
    n = await frameAfter(app, n, frame([], [], true));
    n = await frameAfter(app, n, frame([], [], false));
    assert.deepEqual(frames(app).slice(before), [frame([], [], true), frame([], [], false)]);

    // Q makes the page stop the capture, which ends with its own empty frame.
    display.xdotool('keydown', 'q');
    assert.deepEqual((await app.waitFor('stop')).value, { ok: null });
    n = await frameAfter(app, n, frame([]));
    display.xdotool('keyup', 'q');
    await sleep(100);
    assert.deepEqual(frames(app).slice(-2), [frame(['KeyQ']), frame([])], 'nothing after the stop');
  } finally {
    await app.cleanup();
  }
});
