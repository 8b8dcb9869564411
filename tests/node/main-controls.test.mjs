// The voice, motion and idle-life controls without a page: what each writes and how
// it reads, the threshold order, the calibration and the idle-life switch.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  SLIDERS, CHECKBOXES, readSetting, writeSetting, clampThreshold, calibratedThresholds,
  calibrationDoneText, setIdleFlag, meterWidth, micOpenStatus,
} from '../../web/src/main/controls.js';
import { normalizeSettings, DEFAULT_SETTINGS } from '../../web/src/core/model.js';
import { LOOPBACK_LABEL } from '../../web/src/core/audio.js';

const slider = (id) => SLIDERS.find((s) => s.id === id);

test('read-outs of the sliders', () => {
  const cases = [
    ['gain', 1, '×1.0'], ['gain', 6, '×6.0'], ['gain', 0.2, '×0.2'], ['gain', 0.1 + 0.2, '×0.3'],
    ['attackMs', 70, '70 ms'], ['holdMs', 20, '20 ms'], ['variantMs', 400, '400 ms'],
    ['motionAmt', 1, '50%'], ['motionAmt', 2, '100%'], ['motionAmt', 0, '0%'],
    ['motionAmt', 0.05, '3%'], ['motionAmt', 1.15, '58%'], ['idleHeadAmt', 0.35, '18%'],
    ['blinkEvery', 1.5, '1,5 s'], ['blinkEvery', 4, '4,0 s'], ['idleBreatheSec', 3.6, '3,6 s'],
    ['idleBreatheSec', 8, '8,0 s'],
  ];
  for (const [id, value, text] of cases) assert.equal(slider(id).text(value), text, `${id} ${value}`);
  // Every half of a 0.05 step reads rounded up, whatever the float error.
  for (let i = 0; i <= 40; i++) {
    const v = Number((i * 0.05).toFixed(2));
    assert.equal(slider('motionAmt').text(v), Math.floor(i * 2.5 + 0.5) + '%', `motionAmt ${v}`);
  }
});

test('every control writes its own settings key, and the defaults sit inside the ranges', () => {
  const s = normalizeSettings(null);
  const seen = new Set();
  for (const spec of SLIDERS) {
    const before = readSetting(DEFAULT_SETTINGS, spec.path);
    assert.equal(typeof before, 'number', spec.id);
    assert.ok(before >= spec.min && before <= spec.max, `${spec.id} default in range`);
    writeSetting(s, spec.path, spec.max);
    assert.equal(readSetting(s, spec.path), spec.max);
    seen.add(spec.path.join('.'));
  }
  for (const spec of CHECKBOXES) {
    assert.equal(typeof readSetting(DEFAULT_SETTINGS, spec.path), 'boolean', spec.id);
    writeSetting(s, spec.path, !readSetting(s, spec.path));
    seen.add(spec.path.join('.'));
  }
  assert.equal(seen.size, SLIDERS.length + CHECKBOXES.length, 'no two controls share a key');
  // What was written survives a round trip through the model.
  assert.deepEqual(normalizeSettings(JSON.parse(JSON.stringify(s))), s);
  assert.deepEqual(
    SLIDERS.filter((x) => x.panel === 'idle').map((x) => x.path[1]),
    ['breatheAmt', 'breatheSec', 'headAmt', 'reactAmt'],
  );
});

test('thresholds stay in order, 0.03 apart, inside 0.02..0.98', () => {
  const t = [0.42, 0.6, 0.8];
  const cases = [
    [1, 0.3, 0.45], // below th0 + 0.03: stops there
    [1, 0.9, 0.77], // above th2 - 0.03
    [1, 0.5, 0.5],
    [0, 0.01, 0.02],
    [0, 0.7, 0.57],
    [2, 0.99, 0.98],
    [2, 0.1, 0.63],
  ];
  for (const [i, value, want] of cases) {
    assert.ok(Math.abs(clampThreshold(t, i, value) - want) < 1e-9, `th${i} ${value}`);
  }
});

test('noise calibration', () => {
  // A silent room (peak 0.1) moves only the first threshold.
  let out = calibratedThresholds([0.42, 0.6, 0.8], 0.1);
  assert.deepEqual(out.map((v) => v.toFixed(2)), ['0.17', '0.60', '0.80']);
  assert.equal(calibrationDoneText(out), 'Pronto. A boca só abre acima de 17%.');
  // Low thresholds are pushed up to at least 0.17 / 0.29 / 0.41.
  out = calibratedThresholds([0.05, 0.08, 0.11], 0.1);
  assert.deepEqual(out.map((v) => v.toFixed(2)), ['0.17', '0.29', '0.41']);
  // A loud room caps the first at 0.6 and keeps the others 0.03 above within range.
  out = calibratedThresholds([0.42, 0.6, 0.8], 0.9);
  assert.deepEqual(out.map((v) => v.toFixed(2)), ['0.60', '0.72', '0.84']);
  out = calibratedThresholds([0.42, 0.95, 0.97], 0.9);
  assert.deepEqual(out.map((v) => v.toFixed(2)), ['0.60', '0.92', '0.98']);
  // No sound at all still leaves a floor.
  assert.equal(calibratedThresholds([0.42, 0.6, 0.8], 0)[0].toFixed(2), '0.07');
});

test('switching idle life on shows something', () => {
  const idle = normalizeSettings(null).idle;
  setIdleFlag(idle, 'enabled', true);
  assert.deepEqual([idle.enabled, idle.breathe, idle.head, idle.react], [true, true, false, false]);

  const withHead = { ...normalizeSettings(null).idle, head: true };
  setIdleFlag(withHead, 'enabled', true);
  assert.equal(withHead.breathe, false, 'head already moves: breathing stays off');

  setIdleFlag(idle, 'breathe', false);
  setIdleFlag(idle, 'enabled', false);
  assert.equal(idle.breathe, false, 'switching off touches nothing else');
  setIdleFlag(idle, 'head', true);
  assert.equal(idle.enabled, false);
});

test('meter width and microphone status', () => {
  assert.equal(meterWidth(0), '0.0%');
  assert.equal(meterWidth(0.4567), '45.7%');
  assert.equal(meterWidth(1.4), '100.0%');
  assert.equal(meterWidth(NaN), '0.0%');
  assert.deepEqual(micOpenStatus('', LOOPBACK_LABEL), {
    text: 'Ouvindo: microfone padrão. Se a barra mexer com o som do jogo ou da música, troque o microfone na lista.',
    warn: false,
  });
  const loop = micOpenStatus('CABLE Output (VB-Audio)', LOOPBACK_LABEL);
  assert.equal(loop.warn, true);
  assert.equal(loop.text, 'Ouvindo “CABLE Output (VB-Audio)”, que é o som do PC e não o microfone. Escolha seu microfone na lista abaixo.');
});
