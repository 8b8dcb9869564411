// What each control of the voice, motion and idle-life panels writes into the
// settings, and how its value reads beside it. No DOM here: the binders of voice.js,
// motion.js and idle.js walk these tables, and node tests check them.
import { clamp, percentText } from '../core/dom.js';
import { SLIDER_RANGES, THRESHOLD_RANGE } from '../core/model.js';

// Float arithmetic leaves some halves a hair under .5 (1.15 × 50 = 57.4999…);
// six decimals are far below any step of the sliders.
function roundHalfUp(x) {
  return Math.round(Number(x.toFixed(6)));
}

/** The gain: a multiplication sign and one decimal with a point (×1.0). */
export const gainText = (v) => '×' + v.toFixed(1);

export const msText = (v) => Math.round(v) + ' ms';

/** Seconds with one decimal and a decimal comma (4,0 s). */
export const secondsText = (v) => v.toFixed(1).replace('.', ',') + ' s';

/** Intensities run 0..2 with 1 as normal; they read as percent of the maximum. */
export const halfPercentText = (v) => roundHalfUp(v * 50) + '%';

export { percentText };

/**
 * The sliders: element id, the settings path they write and their read-out; the
 * range comes from the model's table. `panel` says which binder owns them.
 */
export const SLIDERS = Object.freeze([
  { id: 'gain', panel: 'voz', path: ['gain'], text: gainText },
  { id: 'attackMs', panel: 'voz', path: ['attackMs'], text: msText },
  { id: 'holdMs', panel: 'voz', path: ['holdMs'], text: msText },
  { id: 'variantMs', panel: 'voz', path: ['variantMs'], text: msText },
  { id: 'motionAmt', panel: 'mov', path: ['motionAmt'], text: halfPercentText },
  { id: 'blinkEvery', panel: 'mov', path: ['blinkEvery'], text: secondsText },
  { id: 'idleBreatheAmt', panel: 'idle', path: ['idle', 'breatheAmt'], text: halfPercentText },
  { id: 'idleBreatheSec', panel: 'idle', path: ['idle', 'breatheSec'], text: secondsText },
  { id: 'idleHeadAmt', panel: 'idle', path: ['idle', 'headAmt'], text: halfPercentText },
  { id: 'idleReactAmt', panel: 'idle', path: ['idle', 'reactAmt'], text: halfPercentText },
].map((spec) => Object.freeze({ ...spec, ...SLIDER_RANGES[spec.path.join('.')] })));

export const CHECKBOXES = Object.freeze([
  { id: 'noiseSup', panel: 'voz', path: ['noiseSup'] },
  { id: 'timbre', panel: 'voz', path: ['timbre'] },
  { id: 'animate', panel: 'mov', path: ['animate'] },
  { id: 'blink', panel: 'mov', path: ['blink'] },
  { id: 'idleEnabled', panel: 'idle', path: ['idle', 'enabled'] },
  { id: 'idleBreathe', panel: 'idle', path: ['idle', 'breathe'] },
  { id: 'idleHead', panel: 'idle', path: ['idle', 'head'] },
  { id: 'idleReact', panel: 'idle', path: ['idle', 'react'] },
].map(Object.freeze));

export const THRESHOLD_MIN = THRESHOLD_RANGE.min;
export const THRESHOLD_MAX = THRESHOLD_RANGE.max;
export const THRESHOLD_GAP = THRESHOLD_RANGE.gap;

export function readSetting(settings, path) {
  return path.reduce((obj, key) => obj[key], settings);
}

export function writeSetting(settings, path, value) {
  const parent = path.slice(0, -1).reduce((obj, key) => obj[key], settings);
  parent[path[path.length - 1]] = value;
}

/**
 * The value threshold `i` may take given its neighbours: at least the one before
 * plus the gap (0.02 for the first), at most the one after minus the gap (0.98
 * for the last).
 */
export function clampThreshold(thresholds, i, value) {
  const lo = i === 0 ? THRESHOLD_MIN : thresholds[i - 1] + THRESHOLD_GAP;
  const hi = i === thresholds.length - 1 ? THRESHOLD_MAX : thresholds[i + 1] - THRESHOLD_GAP;
  return clamp(value, lo, hi);
}

/**
 * Thresholds after a noise calibration whose loudest envelope was `peak`: the first
 * sits just above the noise, the others move up only when they must.
 */
export function calibratedThresholds(thresholds, peak) {
  const t0 = clamp(peak + 0.07, 0.04, 0.6);
  const t1 = clamp(Math.max(thresholds[1], t0 + 0.12), t0 + 0.03, 0.92);
  const t2 = clamp(Math.max(thresholds[2], t1 + 0.12), t1 + 0.03, 0.98);
  return [t0, t1, t2];
}

export function calibrationDoneText(thresholds) {
  return 'Pronto. A boca só abre acima de ' + percentText(thresholds[0]) + '.';
}

/**
 * Writes one idle-life check box. Switching idle life on with every movement off
 * also switches breathing on, so that switching it on always shows something.
 */
export function setIdleFlag(idle, key, on) {
  idle[key] = on;
  if (key === 'enabled' && on && !idle.breathe && !idle.head && !idle.react) idle.breathe = true;
}

/** The meter's fill width for a voice envelope: percent with one decimal. */
export function meterWidth(env) {
  const pct = clamp(Number.isFinite(env) ? env * 100 : 0, 0, 100);
  return pct.toFixed(1) + '%';
}

export const SOURCE_NAMES = Object.freeze({ sim: 'Simulação', mic: 'Microfone', file: 'Arquivo de áudio' });

export const SOURCE_TEXTS = Object.freeze({
  sim: 'Uma voz simulada está mexendo a boca. Escolha Microfone para usar a sua voz.',
  asking: 'Pedindo acesso ao microfone…',
  file: 'Escolha um áudio com fala para testar sem microfone.',
  ended: 'O microfone foi desconectado. Conecte de novo ou escolha outro na lista e clique em Microfone.',
  calibSim: 'Ligue o microfone na aba Voz para calibrar.',
  calibrating: 'Fique em silêncio…',
  calibrate: 'Calibrar ruído de fundo',
});

// The hint under the microphone list names the devices that record the computer's
// sound: on Windows the stereo mix and virtual cables, on Linux the sound server's
// monitors.
export const MIC_FIELD_HINTS = Object.freeze({
  windows: '“Mixagem estéreo”, “CABLE Output” e parecidos gravam o som do PC. Escolha o nome do seu headset ou microfone.',
  linux: '“Monitor of …”, “Monitor de …” e parecidos gravam o som do PC. Escolha o nome do seu headset ou microfone.',
});

/** The microphone hint for the system app_info names (the Windows one when unknown). */
export const micFieldHintFor = (os) => (os === 'linux' ? MIC_FIELD_HINTS.linux : MIC_FIELD_HINTS.windows);

/** The status line once the microphone is open: {text, warn}. */
export function micOpenStatus(label, loopback) {
  if (loopback.test(label)) {
    return {
      text: 'Ouvindo “' + label + '”, que é o som do PC e não o microfone. Escolha seu microfone na lista abaixo.',
      warn: true,
    };
  }
  return {
    text: 'Ouvindo: ' + (label || 'microfone padrão') + '. Se a barra mexer com o som do jogo ou da música, troque o microfone na lista.',
    warn: false,
  };
}

export function playingText(name) {
  return 'Tocando “' + name + '”. A boca segue o áudio.';
}

export function fileErrorText(name) {
  return 'Não foi possível tocar “' + name + '”. Clique em Arquivo e escolha outro áudio.';
}
