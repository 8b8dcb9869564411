// The camera mode of the main window on a fake clock, with a fake worker, camera and
// video: start and stop, one frame in flight every 66 ms, time-outs, failures and late
// answers of a stopped run, calibration, and the texts of the section.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  createCameraMode, cameraErrorText, cameraControlsView, cameraDeviceOptions, cameraConstraints, CAMERA_TEXTS,
} from '../../web/src/main/cameraMode.js';
import { DEFAULT_POSE } from '../../web/src/core/camera.js';

const T = CAMERA_TEXTS;
const GENERIC = 'Não foi possível iniciar o rastreamento. Verifique a câmera e tente novamente.';
const flush = () => new Promise((ok) => setImmediate(ok));

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((ok, no) => { resolve = ok; reject = no; });
  return { promise, resolve, reject };
}

class FakeTrack {
  constructor() { this.stopped = false; this.listeners = []; }
  stop() { this.stopped = true; }
  addEventListener(type, fn) { if (type === 'ended') this.listeners.push(fn); }
  end() { for (const fn of this.listeners) fn(); }
}

class FakeStream {
  constructor() { this.track = new FakeTrack(); }
  getTracks() { return [this.track]; }
  getVideoTracks() { return [this.track]; }
}

class FakeWorker {
  constructor() { this.sent = []; this.terminated = false; this.onmessage = null; this.onerror = null; }
  postMessage(msg, transfer) { this.sent.push({ msg, transfer }); }
  terminate() { this.terminated = true; }
  say(data) { this.onmessage?.({ data }); }
  crash() { this.onerror?.({ preventDefault() {} }); }
  get frames() { return this.sent.filter((s) => s.msg.type === 'frame'); }
}

const FACE = { x: 0.5, y: 0.5, roll: 0, mouth: 0.3, blink: 0.1, yaw: 0, pitch: 30, blinkL: 0.1, blinkR: 0.1 };

/**
 * A camera mode over fakes. Options: `camera` (a function giving the openCamera
 * promise), `grab` (likewise for grabFrame). The video advances with the clock unless
 * `rig.frozen` is set.
 */
function rig({ camera, grab } = {}) {
  let now = 1000;
  let nextId = 1;
  const timers = new Map();
  const workers = [];
  const published = [];
  const statuses = [];
  const bitmaps = [];
  const streams = [];
  const r = {
    frozen: false,
    video: null,
    workers,
    published,
    statuses,
    bitmaps,
    streams,
    constraints: [],
    settings: { head: true, eyes: true, mirror: false, mouth: 'audio', intensity: 1, smoothing: 0 },
    get now() { return now; },
    get worker() { return workers[workers.length - 1]; },
    get timerCount() { return timers.size; },
    /** Moves the clock by `ms`, firing due timers in order and settling promises after each. */
    async advance(ms) {
      const end = now + ms;
      for (;;) {
        const due = [...timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        const [id, t] = due;
        now = Math.max(now, t.at);
        if (r.video && !r.frozen) r.video.currentTime = now / 1000;
        if (t.every) t.at += t.every; else timers.delete(id);
        t.fn();
        await flush();
      }
      now = end;
      if (r.video && !r.frozen) r.video.currentTime = now / 1000;
      await flush();
    },
    /** Starts and brings the mode to running (worker ready, camera open). */
    async running(deviceId = '') {
      const started = r.mode.startCamera(deviceId);
      await flush();
      r.worker.say({ type: 'ready' });
      await started;
      return started;
    },
  };
  const env = {
    createWorker: () => { const w = new FakeWorker(); workers.push(w); return w; },
    workerRoot: () => 'vozimbra://localhost/camera/',
    openCamera: (c) => {
      r.constraints.push(c);
      if (camera) return camera();
      const s = new FakeStream();
      streams.push(s);
      return Promise.resolve(s);
    },
    createVideo: () => {
      r.video = {
        readyState: 4, currentTime: now / 1000, srcObject: null, paused: true,
        play() { this.paused = false; return Promise.resolve(); },
        pause() { this.paused = true; },
      };
      return r.video;
    },
    grabFrame: () => {
      if (grab) return grab();
      const b = { closed: false, close() { this.closed = true; } };
      bitmaps.push(b);
      return Promise.resolve(b);
    },
    publish: (pose) => published.push(pose),
    cameraSettings: () => r.settings,
    now: () => now,
    setTimeout: (fn, ms) => { const id = nextId++; timers.set(id, { fn, at: now + ms }); return id; },
    clearTimeout: (id) => timers.delete(id),
    setInterval: (fn, ms) => { const id = nextId++; timers.set(id, { fn, at: now + ms, every: ms }); return id; },
    clearInterval: (id) => timers.delete(id),
  };
  r.mode = createCameraMode(env);
  r.mode.onStatus((s) => statuses.push(s.text));
  return r;
}

const neutral = { ...DEFAULT_POSE };

test('start: worker ready, camera open, one frame in flight at a time, 66 ms apart, poses published', async () => {
  const r = rig();
  const started = r.mode.startCamera('cam-2');
  await flush();
  // The start begins with a stop: the neutral pose, once.
  assert.deepEqual(r.published, [neutral]);
  assert.deepEqual(r.mode.status, { running: false, loading: true, text: T.preparing });
  assert.deepEqual(r.worker.sent.map((s) => s.msg), [{ type: 'init', root: 'vozimbra://localhost/camera/' }]);
  assert.equal(r.constraints.length, 0, 'the camera waits for the worker');

  r.worker.say({ type: 'ready' });
  await started;
  assert.deepEqual(r.constraints, [{
    video: { width: { ideal: 640 }, height: { ideal: 480 }, frameRate: { ideal: 20, max: 24 }, deviceId: { exact: 'cam-2' } },
    audio: false,
  }]);
  assert.equal(r.video.srcObject, r.streams[0]);
  assert.equal(r.video.paused, false);
  assert.deepEqual(r.statuses, [T.preparing, T.waiting, T.searching]);
  assert.deepEqual(r.mode.status, { running: true, loading: false, text: T.searching });

  // One frame at once, transferred, stamped with the clock.
  const w = r.worker;
  assert.equal(w.frames.length, 1);
  assert.deepEqual(w.frames[0].transfer, [w.frames[0].msg.bitmap]);
  assert.equal(w.frames[0].msg.time, r.now);

  // Unanswered: ticks send nothing more.
  await r.advance(66 * 5);
  assert.equal(w.frames.length, 1);

  // Answered: the next tick (not sooner) sends the next frame.
  w.say({ type: 'result', sample: FACE });
  assert.deepEqual(r.mode.status, { running: true, loading: false, text: T.tracking });
  const pose = r.published.at(-1);
  assert.equal(pose.active, true);
  assert.equal(pose.face, true);
  assert.equal(w.frames.length, 1);
  await r.advance(66);
  assert.equal(w.frames.length, 2);
  w.say({ type: 'result', sample: null });
  assert.deepEqual(r.published.at(-1), { ...neutral, active: true });
  assert.equal(r.mode.status.text, T.noFace);

  // A steady worker: one frame per tick.
  const before = w.frames.length;
  for (let i = 0; i < 10; i++) {
    await r.advance(66);
    w.say({ type: 'result', sample: FACE });
  }
  assert.equal(w.frames.length, before + 10);

  // Stop: everything released, the neutral pose once, no more ticks.
  const count = r.published.length;
  r.mode.stopCamera();
  assert.equal(w.terminated, true);
  assert.equal(r.streams[0].track.stopped, true);
  assert.equal(r.video.srcObject, null);
  assert.equal(r.video.paused, true);
  assert.deepEqual(r.published.slice(count), [neutral]);
  assert.deepEqual(r.mode.status, { running: false, loading: false, text: T.off });
  assert.equal(r.timerCount, 0);
  // Late messages of the stopped run change nothing.
  w.say({ type: 'result', sample: FACE });
  w.say({ type: 'error', message: 'x' });
  assert.equal(r.published.length, count + 1);
  assert.equal(r.mode.status.text, T.off);
});

test('the default camera asks for no device; dt of results follows the clock', async () => {
  const r = rig();
  const seen = [];
  const update = r.mode.filter.update.bind(r.mode.filter);
  r.mode.filter.update = (s, c, dt) => { seen.push(dt); return update(s, c, dt); };
  await r.running('');
  assert.equal('deviceId' in r.constraints[0].video, false);
  r.worker.say({ type: 'result', sample: FACE });
  await r.advance(100);
  r.worker.say({ type: 'result', sample: FACE });
  await r.advance(66);
  r.worker.say({ type: 'result', sample: FACE });
  assert.deepEqual(seen, [0.066, 0.1, 0.066]);
});

test('a frozen video sends nothing and never times out; a frame unanswered for 5000 ms stops', async () => {
  const r = rig();
  await r.running();
  const w = r.worker;
  w.say({ type: 'result', sample: FACE });
  await r.advance(66);
  assert.equal(w.frames.length, 2);
  r.frozen = true;
  w.say({ type: 'result', sample: FACE });
  await r.advance(20000);
  assert.equal(w.frames.length, 2);
  assert.equal(r.mode.status.running, true);

  // The video moves again; that frame is never answered.
  r.frozen = false;
  await r.advance(66);
  assert.equal(w.frames.length, 3);
  const sent = r.now;
  await r.advance(4950);
  assert.equal(r.mode.status.running, true);
  await r.advance(120);
  assert.ok(r.now - sent > 5000);
  assert.deepEqual(r.mode.status, { running: false, loading: false, text: T.slow });
  assert.deepEqual(r.published.at(-1), neutral);
  assert.equal(w.terminated, true);
});

test('failures of a start and of a running mode: their texts, and the mode off', async (t) => {
  const name = (n) => Object.assign(new Error('x'), { name: n });
  const cases = [
    ['worker never ready', async (r) => { r.mode.startCamera(); await r.advance(29999); assert.equal(r.mode.status.loading, true); await r.advance(1); },
      GENERIC],
    ['worker script fails to load', async (r) => { const s = r.mode.startCamera(); await flush(); r.worker.crash(); await s; },
      GENERIC],
    ['worker answers init with an error', async (r) => { const s = r.mode.startCamera(); await flush(); r.worker.say({ type: 'error', message: 'no wasm' }); await s; },
      T.failed],
    ['camera refused', async (r) => { await r.running(); }, 'Acesso à câmera não autorizado. Libere a câmera nas permissões do sistema.', () => Promise.reject(name('NotAllowedError'))],
    ['no camera', async (r) => { await r.running(); }, 'Nenhuma câmera encontrada.', () => Promise.reject(name('NotFoundError'))],
    ['camera busy', async (r) => { await r.running(); }, 'A câmera está ocupada ou indisponível. Feche outros programas que usam a câmera.', () => Promise.reject(name('NotReadableError'))],
    ['worker fails a frame', async (r) => { await r.running(); r.worker.say({ type: 'error', message: 'GLctx' }); }, T.failed],
    ['worker has no WebGL', async (r) => { await r.running(); r.worker.say({ type: 'error', message: 'GLctx', reason: 'webgl' }); },
      'O rastreamento precisa de WebGL, indisponível neste computador. Atualize o driver de vídeo e tente novamente.'],
    ['worker without WebGL fails init', async (r) => { const s = r.mode.startCamera(); await flush(); r.worker.say({ type: 'error', message: 'x', reason: 'webgl' }); await s; },
      T.noWebGL],
    ['worker crashes while tracking', async (r) => { await r.running(); r.worker.crash(); }, T.crashed],
    ['camera unplugged', async (r) => { await r.running(); r.streams[0].track.end(); }, T.unplugged],
    ['bitmap cannot be made', async (r) => { await r.running(); await flush(); }, GENERIC, null, () => Promise.reject(new TypeError('detached'))],
  ];
  for (const [label, act, text, camera, grab] of cases) {
    await t.test(label, async () => {
      const r = rig({ camera: camera ?? undefined, grab });
      await act(r);
      await flush();
      assert.deepEqual(r.mode.status, { running: false, loading: false, text });
      assert.deepEqual(r.published.at(-1), neutral);
      assert.equal(r.timerCount, 0, 'no timer left');
      assert.equal(r.worker.terminated, true);
      for (const s of r.streams) assert.equal(s.track.stopped, true);
    });
  }
});

test('"Cancelar" while waiting for the camera: off at once; a later grant is stopped at once', async () => {
  const grant = deferred();
  const r = rig({ camera: () => grant.promise });
  const started = r.mode.startCamera();
  await flush();
  r.worker.say({ type: 'ready' });
  await flush();
  assert.deepEqual(r.mode.status, { running: false, loading: true, text: T.waiting });
  r.mode.stopCamera();
  assert.deepEqual(r.mode.status, { running: false, loading: false, text: T.off });
  const late = new FakeStream();
  grant.resolve(late);
  await started;
  assert.equal(late.track.stopped, true);
  assert.equal(r.video, null, 'no video was made');
  assert.equal(r.mode.status.text, T.off);
  // Neutral poses: one for the start's own stop, one for the cancel.
  assert.deepEqual(r.published, [neutral, neutral]);
});

test('cancelling while the worker loads, and restarting: the old run stays silent', async () => {
  const r = rig();
  r.mode.startCamera();
  await flush();
  const first = r.worker;
  r.mode.stopCamera();
  assert.equal(first.terminated, true);
  await r.advance(31000);
  assert.equal(r.mode.status.text, T.off, 'the cancelled wait does not time out later');

  await r.running();
  const second = r.worker;
  assert.notEqual(first, second);
  first.say({ type: 'ready' });
  first.say({ type: 'error', message: 'late' });
  first.crash();
  assert.deepEqual(r.mode.status, { running: true, loading: false, text: T.searching });

  // The filter centres on the first face of the new run.
  second.say({ type: 'result', sample: { ...FACE, x: 0.6 } });
  assert.equal(r.mode.filter.center.x, 0.6);
  r.mode.stopCamera();
  await r.running();
  r.worker.say({ type: 'result', sample: { ...FACE, x: 0.4 } });
  assert.equal(r.mode.filter.center.x, 0.4);
  // Five stops: two starts of their own, one cancel, one stop, one restart.
  assert.equal(r.published.filter((p) => p.active === false).length, 5, 'one neutral pose per stop');
});

test('a bitmap that arrives after the stop is closed and never sent', async () => {
  const pending = deferred();
  const r = rig({ grab: () => pending.promise });
  await r.running();
  r.mode.stopCamera();
  const bitmap = { closed: false, close() { this.closed = true; } };
  pending.resolve(bitmap);
  await flush();
  assert.equal(bitmap.closed, true);
  assert.equal(r.worker.frames.length, 0);
});

test('calibration: only while running; 15 results, then tracking again', async () => {
  const r = rig();
  r.mode.calibrateCamera();
  assert.equal(r.mode.filter.calibrating, false);
  assert.equal(r.mode.status.text, T.off);

  await r.running();
  r.worker.say({ type: 'result', sample: FACE });
  r.mode.calibrateCamera();
  assert.deepEqual(r.mode.status, { running: true, loading: false, text: T.calibrating });
  const texts = [];
  for (let i = 0; i < 15; i++) {
    await r.advance(66);
    r.worker.say({ type: 'result', sample: { ...FACE, x: 0.52 } });
    texts.push(r.mode.status.text);
  }
  assert.deepEqual(texts, [...Array(14).fill(T.calibrating), T.tracking]);
  assert.ok(Math.abs(r.mode.filter.center.x - 0.52) < 1e-9);
  // A lost face during calibration still says it is calibrating.
  r.mode.calibrateCamera();
  await r.advance(66);
  r.worker.say({ type: 'result', sample: null });
  assert.equal(r.mode.status.text, T.calibrating);
});

test('settings are read at every result', async () => {
  // The same faces with intensity 1 throughout, and with 0.5 from the second result on.
  const xs = [];
  for (const later of [1, 0.5]) {
    const r = rig();
    await r.running();
    r.worker.say({ type: 'result', sample: FACE });
    r.settings.intensity = later;
    await r.advance(66);
    r.worker.say({ type: 'result', sample: { ...FACE, x: 0.6 } });
    xs.push(r.published.at(-1).x);
  }
  assert.ok(xs[0] > 1);
  assert.ok(Math.abs(xs[1] - xs[0] / 2) < 1e-9, String(xs));
});

test('error texts by name', () => {
  const generic = GENERIC;
  const table = [
    [{ name: 'NotAllowedError' }, 'Acesso à câmera não autorizado. Libere a câmera nas permissões do sistema.'],
    [{ name: 'NotFoundError' }, 'Nenhuma câmera encontrada.'],
    [{ name: 'NotReadableError' }, 'A câmera está ocupada ou indisponível. Feche outros programas que usam a câmera.'],
    [{ name: 'OverconstrainedError' }, generic],
    [new Error(T.readyTimeout), generic],
    [new DOMException('Cancelado', 'AbortError'), generic],
    [{ name: 'toString' }, generic],
    ['NotAllowedError', generic],
    [null, generic],
    [undefined, generic],
  ];
  for (const [error, text] of table) assert.equal(cameraErrorText(error), text, JSON.stringify(error));
});

test('section texts by state', () => {
  const settings = { head: true, eyes: false, mirror: true, mouth: 'camera', intensity: 1.35, smoothing: 0.65 };
  const pick = (v) => [v.toggleText, v.stateText, v.stateOn, v.calibrateDisabled, v.deviceDisabled];
  assert.deepEqual(pick(cameraControlsView(settings, { running: false, loading: false, text: 'a' })),
    ['Ligar câmera', 'Desligada', false, true, false]);
  assert.deepEqual(pick(cameraControlsView(settings, { running: false, loading: true, text: 'a' })),
    ['Cancelar', 'Ligando…', true, true, true]);
  assert.deepEqual(pick(cameraControlsView(settings, { running: true, loading: false, text: 'a' })),
    ['Desligar câmera', 'Ligada', true, false, true]);
  const v = cameraControlsView(settings, { running: false, loading: false, text: 'Câmera desligada.' });
  assert.deepEqual([v.head, v.eyes, v.mirror, v.mouth, v.intensityText, v.smoothingText, v.statusText],
    [true, false, true, 'camera', '135%', '65%', 'Câmera desligada.']);
  assert.equal(cameraControlsView({ ...settings, mouth: 'x' }, { running: false, loading: false, text: '' }).mouth, 'audio');
});

test('camera list: default first, inputs with an id by label or position', () => {
  assert.deepEqual(cameraDeviceOptions([
    { kind: 'audioinput', deviceId: 'm1', label: 'Mic' },
    { kind: 'videoinput', deviceId: 'a', label: 'Webcam HD' },
    { kind: 'videoinput', deviceId: 'b', label: '' },
    { kind: 'videoinput', deviceId: '', label: '' },
  ]), [
    { value: '', label: 'Câmera padrão' },
    { value: 'a', label: 'Webcam HD' },
    { value: 'b', label: 'Câmera 2' },
  ]);
  assert.deepEqual(cameraDeviceOptions([]), [{ value: '', label: 'Câmera padrão' }]);
  assert.deepEqual(cameraConstraints('x').video.deviceId, { exact: 'x' });
});
