import { test, mock, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  levelFromSamples, centroidFromSpectrum, micPickerEntries, LOOPBACK_LABEL, startMic, stopMic,
  playFile, measureLevel, audioState, listMics, setExternalLevelMode, setExternalLevels, onAudioStateChange,
  audioContext,
} from '../../web/src/core/audio.js';
import { setProject, normalizeProject, currentSettings, getProject } from '../../web/src/core/model.js';
import { setAfterSave } from '../../web/src/core/storage.js';

const near = (a, b, eps = 1e-3) => assert.ok(Math.abs(a - b) < eps, `${a} vs ${b}`);

test('level from samples', () => {
  const fill = (v) => new Float32Array(2048).fill(v);
  const square = fill(1).map((_, i) => (i % 2 ? 1 : -1));
  const cases = [
    [fill(0), 1, 0],
    [square, 1, 1],
    [fill(0.01), 1, 20 / 55],
    [fill(0.01), 10, 40 / 55],
    [fill(0.001), 1, 0],
    [fill(0.6), 1, 1],
    [fill(0.5), 1, 53.98 / 55],
    [fill(0.01), -1, 0], // a negative gain from an old project must not give NaN
  ];
  for (const [samples, gain, want] of cases) near(levelFromSamples(samples, gain), want);
  near(levelFromSamples(fill(0.01), 1), 0.364);
});

test('centroid from the byte spectrum', () => {
  const at = (rate, freqs) => {
    const bins = new Uint8Array(1024);
    for (const [f, m] of freqs) bins[Math.round(f / (rate / 2048))] = m;
    return centroidFromSpectrum(bins, rate);
  };
  const bins = new Uint8Array(1024);
  bins.fill(200, 0, 10); // only below the band
  bins.fill(200, 172); // only above the band (48 kHz: band is bins 10..171)
  assert.equal(centroidFromSpectrum(bins, 48000), 0.5, 'nothing in the band');
  const cases = [
    [48000, [[1600, 100]], 0.5],
    [48000, [[1000, 100], [2200, 100]], 0.5],
    [48000, [[600, 255]], 0],
    [48000, [[300, 50], [700, 80]], 0],
    [48000, [[2600, 90], [3900, 10]], 1],
    [44100, [[1150, 10]], 0.25],
  ];
  for (const [rate, freqs, want] of cases) near(at(rate, freqs), want, 0.01);
  // The band edges are included: 48 kHz bins 10 and 171, 44.1 kHz bins 11 and 186.
  const edge = (rate, k) => { const b = new Uint8Array(1024); b[k] = 1; return centroidFromSpectrum(b, rate); };
  assert.notEqual(edge(48000, 10), 0.5);
  assert.notEqual(edge(48000, 171), 0.5);
  assert.equal(edge(48000, 172), 0.5);
  assert.equal(edge(48000, 9), 0.5);
  assert.notEqual(edge(44100, 186), 0.5);
  assert.equal(edge(44100, 187), 0.5);
  assert.equal(edge(44100, 10), 0.5);
});

test('loopback pattern and the picker entries', () => {
  for (const label of ['Stereo Mix (Realtek)', 'Mixagem estéreo', 'CABLE Output (VB-Audio Virtual Cable)',
    'Monitor of Built-in Audio Analog Stereo', 'O que você ouve', 'Saída de áudio', 'VoiceMeeter Out', 'Wave Out Mix']) {
    assert.ok(LOOPBACK_LABEL.test(label), label);
  }
  for (const label of ['Microfone (USB)', 'Built-in Audio Analog Stereo', 'HD Webcam']) assert.ok(!LOOPBACK_LABEL.test(label), label);
  const entries = micPickerEntries([
    { deviceId: 'default', label: 'Padrão - Mic', kind: 'audioinput' },
    { deviceId: 'a1', label: '', kind: 'audioinput' },
    { deviceId: 'communications', label: 'Comms', kind: 'audioinput' },
    { deviceId: 'c1', label: 'CABLE Output (VB-Audio Virtual Cable)', kind: 'audioinput' },
    { deviceId: '', label: 'x', kind: 'audioinput' },
  ]);
  assert.deepEqual(entries, [
    { value: '', text: 'Padrão do sistema' },
    { value: 'a1', text: 'Microfone 2' },
    { value: 'c1', text: 'CABLE Output (VB-Audio Virtual Cable) (som do PC)' },
  ]);
});

// ---- the capture road with a fake platform ----

class FakeTrack {
  constructor(label) { this.label = label; this.stopped = false; this.onended = null; }
  stop() { this.stopped = true; }
}
class FakeStream {
  constructor(label) { this.tracks = [new FakeTrack(label)]; }
  getAudioTracks() { return this.tracks; }
  getTracks() { return this.tracks; }
}
class FakeNode {
  constructor() { this.to = []; }
  connect(n) { this.to.push(n); }
  disconnect() { this.to = []; }
}
let contexts = 0;
class FakeContext {
  constructor() { contexts++; this.sampleRate = 48000; this.state = 'suspended'; this.destination = 'speakers'; this.resumed = 0; }
  createAnalyser() {
    const a = new FakeNode();
    a.samples = 0;
    a.getFloatTimeDomainData = (buf) => buf.fill(a.samples);
    a.getByteFrequencyData = (buf) => buf.fill(0);
    return a;
  }
  createMediaStreamSource(stream) { const n = new FakeNode(); n.stream = stream; return n; }
  createMediaElementSource(el) { const n = new FakeNode(); n.el = el; return n; }
  resume() { this.resumed++; return Promise.reject(new Error('needs a gesture')); }
}

let devices;
let requests;
let saves;
let held = null; // a promise that requests for an exact device wait on
const media = {
  async getUserMedia({ audio }) {
    requests.push(audio);
    const id = audio.deviceId?.exact;
    if (id && held) await held;
    const dev = id ? devices.find((d) => d.deviceId === id) : devices[0];
    if (!dev) throw Object.assign(new Error('gone'), { name: 'OverconstrainedError' });
    return new FakeStream(dev.label);
  },
  async enumerateDevices() { return devices; },
};

beforeEach(() => {
  globalThis.navigator = { mediaDevices: media };
  globalThis.AudioContext = FakeContext;
  globalThis.localStorage = { getItem: () => null, setItem() {}, removeItem() {}, key: () => null, length: 0 };
  requests = [];
  saves = 0;
  setAfterSave(() => saves++);
  devices = [
    { deviceId: 'default', label: 'Default', kind: 'audioinput' },
    { deviceId: 'mic1', label: 'USB Mic', kind: 'audioinput' },
  ];
  setProject(normalizeProject({ settings: { source: 'mic', noiseSup: false } }));
  stopMic();
});

test('without audio support the microphone fails as NotSupportedError', async () => {
  const saved = globalThis.navigator;
  globalThis.navigator = {};
  await assert.rejects(startMic(), { name: 'NotSupportedError', message: 'sem suporte' });
  globalThis.navigator = saved;
});

test('startMic: constraints, context made once, node into the analyser only', async () => {
  const label = await startMic();
  assert.equal(label, 'Default');
  assert.deepEqual(requests, [{ echoCancellation: false, autoGainControl: false, noiseSuppression: false }]);
  assert.equal(audioContext(), audioState.context);
  assert.equal(contexts, 1);
  assert.deepEqual(audioState.micNode.to, [audioState.analyser]);
  assert.equal(audioState.context.resumed, 1, 'a refused resume is ignored');
  assert.equal(audioState.micLabel, 'Default');
});

test('a chosen device that is gone falls back to the default and keeps the choice', async () => {
  currentSettings().micId = 'gone';
  assert.equal(await startMic(), 'Default');
  assert.equal(requests.length, 2);
  assert.deepEqual(requests[0].deviceId, { exact: 'gone' });
  assert.equal(requests[1].deviceId, undefined);
  assert.equal(currentSettings().micId, 'gone');
  assert.equal(saves, 0);
});

test('a loopback default is replaced by the first real input, which is stored', async () => {
  devices = [
    { deviceId: 'default', label: 'Monitor of Built-in Audio', kind: 'audioinput' },
    { deviceId: 'communications', label: 'Comms', kind: 'audioinput' },
    { deviceId: 'cab', label: 'CABLE Output', kind: 'audioinput' },
    { deviceId: 'cam', label: 'HD Webcam', kind: 'videoinput' },
    { deviceId: 'mic1', label: 'USB Mic', kind: 'audioinput' },
  ];
  assert.equal(await startMic(), 'USB Mic');
  assert.equal(currentSettings().micId, 'mic1');
  assert.equal(saves, 1);
  assert.ok(requests.length === 2);
  assert.equal(audioState.micNode.stream.tracks[0].label, 'USB Mic');

  // With nothing else to choose, the loopback device stays.
  currentSettings().micId = '';
  devices = [{ deviceId: 'default', label: 'Mixagem estéreo', kind: 'audioinput' }];
  assert.equal(await startMic(), 'Mixagem estéreo');
  assert.equal(currentSettings().micId, '');
  assert.equal(saves, 1);
});

test('the better device is stored only for a request still wanted, into the project in use then', async () => {
  const loopback = [
    { deviceId: 'default', label: 'Monitor of Built-in Audio', kind: 'audioinput' },
    { deviceId: 'mic1', label: 'USB Mic', kind: 'audioinput' },
  ];
  const cases = [
    ['cancelled', () => stopMic()],
    ['another avatar loaded', () => setProject(normalizeProject({ settings: { source: 'mic', noiseSup: false } }))],
  ];
  for (const [what, meanwhile] of cases) {
    devices = loopback;
    saves = 0;
    const before = normalizeProject({ settings: { source: 'mic', noiseSup: false } });
    setProject(before);
    let release;
    held = new Promise((ok) => { release = ok; });
    const opening = startMic();
    while (requests.length < 2) await new Promise((ok) => setImmediate(ok));
    meanwhile();
    release();
    held = null;
    if (what === 'cancelled') {
      await assert.rejects(opening, { name: 'AbortError' }, what);
      assert.equal(currentSettings().micId, '', what);
      assert.equal(saves, 0, what);
    } else {
      assert.equal(await opening, 'USB Mic', what);
      assert.equal(currentSettings().micId, 'mic1', what);
      assert.notEqual(getProject(), before, what);
      assert.equal(before.settings.micId, '', `${what}: the old project keeps its choice`);
      assert.equal(saves, 1, what);
    }
    requests = [];
  }
});

test('the end handler runs when the device goes away, never on stopMic', async () => {
  let ended = 0;
  await startMic(() => ended++);
  const track = audioState.micStream.tracks[0];
  track.onended();
  assert.equal(ended, 1);
  stopMic();
  assert.equal(track.stopped, true);
  assert.equal(track.onended, null);
  assert.equal(audioState.micStream, null);
  assert.equal(ended, 1);
  stopMic(); // nothing open: nothing happens
});

// An audio element as far as playFile uses it: its events, play and pause.
const fakeElement = (props) => Object.assign(new EventTarget(), { error: null, pause() {}, play: async () => {} }, props);

test('a microphone request overtaken by a file never joins the analyser', async () => {
  const opening = startMic();
  playFile(new Blob(['a'], { type: 'audio/wav' }), fakeElement());
  await assert.rejects(opening, { name: 'AbortError' });
  assert.equal(audioState.micStream, null);
  assert.equal(audioState.micNode, null);
});

test('playFile binds its element once and revokes the previous file once the element has left it', async () => {
  const revoked = [];
  mock.method(URL, 'revokeObjectURL', (u) => revoked.push(u));
  const el = { paused: 0, played: 0, pause() { this.paused++; }, play() { this.played++; return Promise.reject(new Error('no')); } };
  const label = await startMic();
  assert.ok(label);
  const playing = playFile(new Blob(['1']), el);
  const bound = audioState.fileElement;
  const first = audioState.fileUrl;
  assert.equal(audioState.micStream, null, 'the microphone closes first');
  assert.deepEqual(audioState.fileNode.to, [audioState.analyser, 'speakers']);
  const replaced = playFile(new Blob(['2']), { other: true });
  assert.equal(audioState.fileElement, bound);
  assert.notEqual(audioState.fileUrl, first);
  assert.equal(bound.src, audioState.fileUrl);
  // The media pipeline may still read the first file while it is torn down: its URL
  // goes once the new source has loaded (or failed), never while the switch runs.
  assert.ok(!revoked.includes(first), 'not revoked during the switch');
  const second = audioState.fileUrl;
  bound.dispatchEvent(new Event('loadedmetadata'));
  assert.ok(revoked.includes(first), 'revoked once the new source loaded');
  assert.ok(!revoked.includes(second), 'the URL in use stays');
  const third = playFile(new Blob(['3']), { other: true });
  bound.dispatchEvent(new Event('error'));
  assert.ok(revoked.includes(second), 'a failed new source lets the old one go too');
  assert.ok(!revoked.includes(audioState.fileUrl));
  await assert.rejects(playing, { name: 'AbortError' }, 'the first file was replaced');
  await Promise.allSettled([replaced, third]);
  URL.revokeObjectURL.mock.restore();
});

test('playFile tells whether playback began, was held back, or cannot happen', async () => {
  const element = fakeElement();
  const cases = [
    ['playing', async () => {}, true],
    ['held back until a gesture', async () => { throw new DOMException('gesture', 'NotAllowedError'); }, false],
    ['not audio', async () => { throw new DOMException('no supported source', 'NotSupportedError'); }, 'NotSupportedError'],
  ];
  for (const [what, play, want] of cases) {
    (audioState.fileElement ?? element).play = play;
    const playing = playFile(new Blob(['x']), element);
    if (typeof want === 'string') await assert.rejects(playing, { name: want }, what);
    else assert.equal(await playing, want, what);
  }
  // Without audio support nothing can play.
  const { context } = audioState;
  const Ctor = globalThis.AudioContext;
  audioState.context = null;
  globalThis.AudioContext = undefined;
  await assert.rejects(playFile(new Blob(['x']), element), { name: 'NotSupportedError' });
  audioState.context = context;
  globalThis.AudioContext = Ctor;
});

test('measureLevel: own analyser or the external levels', async () => {
  await startMic();
  audioState.analyser.samples = 0.01;
  near(measureLevel().level, 0.364);
  assert.equal(measureLevel().centroid, 0.5);
  currentSettings().gain = 10;
  near(measureLevel().level, 0.727);

  let now = 1000;
  mock.method(performance, 'now', () => now);
  setExternalLevelMode('all');
  setExternalLevels(0.8, 0.3);
  assert.deepEqual(measureLevel(), { level: 0.8, centroid: 0.3 });
  now += 249;
  assert.deepEqual(measureLevel(), { level: 0.8, centroid: 0.3 });
  now += 1;
  assert.deepEqual(measureLevel(), { level: 0, centroid: 0.5 }, 'stale after 250 ms');
  currentSettings().source = 'sim';
  near(measureLevel().level, 0.727); // simulated voice: the page measures itself
  setExternalLevelMode('file');
  currentSettings().source = 'mic';
  near(measureLevel().level, 0.727);
  currentSettings().source = 'file';
  setExternalLevels(0.5, 0.5);
  assert.deepEqual(measureLevel(), { level: 0.5, centroid: 0.5 });
  setExternalLevelMode(false);
  performance.now.mock.restore();
});

test('state listeners run in order; listMics keeps audio inputs and survives failure', async () => {
  const calls = [];
  onAudioStateChange(() => calls.push(1));
  onAudioStateChange(() => { throw new Error('bad listener'); });
  onAudioStateChange(() => calls.push(3));
  mock.method(console, 'error', () => {});
  audioContext().onstatechange();
  assert.deepEqual(calls, [1, 3]);
  devices = [...devices, { deviceId: 'cam', label: 'Cam', kind: 'videoinput' }];
  assert.deepEqual((await listMics()).map((d) => d.deviceId), ['default', 'mic1']);
  globalThis.navigator = { mediaDevices: { enumerateDevices: async () => { throw new Error('no'); } } };
  assert.deepEqual(await listMics(), []);
});
