// The avatar project and its settings. Every project that enters a page passes
// through normalizeProject, whatever its source, so the rest of the code can trust
// its shape: any malformed field falls back to its default, nothing throws, and the
// result shares no object with what came in.
import { newId, cutText } from './ids.js';
import { validateMesh } from './mesh.js';

function deepFreeze(value) {
  if (value && typeof value === 'object') {
    for (const v of Object.values(value)) deepFreeze(v);
    Object.freeze(value);
  }
  return value;
}

export const SLOTS = deepFreeze([
  { key: 'base', label: 'Corpo', hint: 'O personagem sem olhos e sem boca. Se preferir, pode ser o desenho completo.' },
  { key: 'head', label: 'Cabeça articulada', hint: 'Opcional: cabeça, boné e fone separados do corpo. Use a mesma tela transparente de todas as camadas. No modo câmera, só a cabeça se move.' },
  { key: 'eyesOpen', label: 'Olhos abertos', hint: 'Só os olhos, no mesmo tamanho de tela das outras camadas.' },
  { key: 'eyesClosed', label: 'Olhos fechados', hint: 'Usada na piscada. Sem ela, o avatar não pisca.' },
  { key: 'm0', label: 'Boca fechada', hint: 'Silêncio e pausas entre as sílabas.' },
  { key: 'm1', label: 'Boca · voz baixa', hint: 'Entreaberta. Várias imagens viram formatos que se alternam.' },
  { key: 'm2', label: 'Boca · voz normal', hint: 'Onde mais vale ter 3 ou 4 formatos (O, A, E…). É isso que faz parecer fala.' },
  { key: 'm3', label: 'Boca · voz alta', hint: 'Bem aberta ou grito. Só aparece quando você aumenta mesmo o volume.' },
  { key: 'handLIdle', label: 'Mão esquerda · parada', hint: 'A mão levantada, esperando. Fica por cima do resto do desenho.' },
  { key: 'handLActive', label: 'Mão esquerda · apertando', hint: 'A mão batendo na tecla. Várias imagens se alternam a cada batida.' },
  { key: 'handRIdle', label: 'Mão direita · parada', hint: 'A mão levantada, esperando.' },
  { key: 'handRActive', label: 'Mão direita · apertando', hint: 'A mão batendo na tecla ou no mouse. Várias imagens se alternam a cada batida.' },
]);

export const SLOT_KEYS = deepFreeze(SLOTS.map((s) => s.key));

export const MOUTH_STEP_NAMES = deepFreeze(['fechada', 'baixa', 'normal', 'alta']);

export const BACKGROUNDS = deepFreeze([
  { value: '#00ff00', name: 'Verde' },
  { value: '#0047ff', name: 'Azul' },
  { value: '#ff00ff', name: 'Magenta' },
  { value: 'transparent', name: 'Transparente' },
  { value: 'theme', name: 'Tema' },
]);

export const DEFAULT_CAMERA_SETTINGS = deepFreeze({
  head: true,
  eyes: true,
  mouth: 'audio',
  mirror: true,
  intensity: 1,
  smoothing: 0.65,
});

// What the main window's sliders offer, by settings path. The idle-life and camera
// values are held to these ranges whenever a project is read; the others are held
// to them only where an avatar comes from outside (fitSettingsToControls), so that
// a file from elsewhere never leaves a value that no control can show or move.
export const SLIDER_RANGES = deepFreeze({
  gain: { min: 0.2, max: 6, step: 0.1 },
  attackMs: { min: 0, max: 200, step: 10 },
  holdMs: { min: 20, max: 250, step: 5 },
  variantMs: { min: 60, max: 400, step: 10 },
  motionAmt: { min: 0, max: 2, step: 0.05 },
  blinkEvery: { min: 1.5, max: 8, step: 0.5 },
  'idle.breatheAmt': { min: 0, max: 2, step: 0.05 },
  'idle.breatheSec': { min: 1.5, max: 8, step: 0.1 },
  'idle.headAmt': { min: 0, max: 2, step: 0.05 },
  'idle.reactAmt': { min: 0, max: 2, step: 0.05 },
  'camera.intensity': { min: 0, max: 2, step: 0.05 },
  'camera.smoothing': { min: 0, max: 1, step: 0.05 },
  'input.tapMs': { min: 40, max: 250, step: 10 },
});

/** The three mouth thresholds: each within min..max, in rising order at least `gap` apart. */
export const THRESHOLD_RANGE = deepFreeze({ min: 0.02, max: 0.98, step: 0.01, gap: 0.03 });

const DEFAULT_LEFT = ['grp:esquerda'];
const DEFAULT_RIGHT = ['grp:direita', 'mouse:left', 'mouse:right', 'mouse:middle'];

export const DEFAULT_SETTINGS = deepFreeze({
  v: 4,
  source: 'sim',
  micId: '',
  gain: 1,
  thresholds: [0.42, 0.6, 0.8],
  holdMs: 70,
  attackMs: 70,
  variantMs: 120,
  noiseSup: true,
  timbre: false,
  animate: false,
  motion: 'parado',
  motionAmt: 1,
  blink: false,
  blinkEvery: 4,
  bg: '#00ff00',
  input: { enabled: false, left: DEFAULT_LEFT, right: DEFAULT_RIGHT, tapMs: 90 },
  stageWindow: { open: false, onTop: false },
  idle: {
    enabled: false, breathe: false, breatheAmt: 1, breatheSec: 3.6,
    head: false, headAmt: 1, react: false, reactAmt: 1,
  },
  camera: DEFAULT_CAMERA_SETTINGS,
});

const isPlain = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const plain = (v) => (isPlain(v) ? v : {});
const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
const num = (v, dflt) => (isNum(v) ? v : dflt);
const bool = (v, dflt) => (typeof v === 'boolean' ? v : dflt);
const oneOf = (v, choices, dflt) => (choices.includes(v) ? v : dflt);
const clampNum = (v, lo, hi, dflt) => (isNum(v) ? Math.min(hi, Math.max(lo, v)) : dflt);
const inRange = (v, path, dflt) => clampNum(v, SLIDER_RANGES[path].min, SLIDER_RANGES[path].max, dflt);

const MAX_TRIGGERS = 64;
const MAX_TRIGGER_LEN = 40;

function triggerList(v, dflt) {
  if (!Array.isArray(v)) return [...dflt];
  return v.filter((t) => typeof t === 'string' && t.length <= MAX_TRIGGER_LEN).slice(0, MAX_TRIGGERS);
}

export function normalizeInputSettings(value) {
  const s = plain(value);
  return {
    enabled: false,
    left: triggerList(s.left, DEFAULT_LEFT),
    right: triggerList(s.right, DEFAULT_RIGHT),
    tapMs: num(s.tapMs, 90),
  };
}

export function normalizeStageWindow(value) {
  const s = plain(value);
  return { open: s.open === true, onTop: s.onTop === true };
}

export function normalizeIdleSettings(value) {
  const s = plain(value);
  return {
    enabled: bool(s.enabled, false),
    breathe: bool(s.breathe, false),
    breatheAmt: inRange(s.breatheAmt, 'idle.breatheAmt', 1),
    breatheSec: inRange(s.breatheSec, 'idle.breatheSec', 3.6),
    head: bool(s.head, false),
    headAmt: inRange(s.headAmt, 'idle.headAmt', 1),
    react: bool(s.react, false),
    reactAmt: inRange(s.reactAmt, 'idle.reactAmt', 1),
  };
}

export function normalizeCameraSettings(value) {
  const s = plain(value);
  return {
    head: bool(s.head, true),
    eyes: bool(s.eyes, true),
    mouth: s.mouth === 'camera' ? 'camera' : 'audio',
    mirror: bool(s.mirror, true),
    intensity: inRange(s.intensity, 'camera.intensity', 1),
    smoothing: inRange(s.smoothing, 'camera.smoothing', 0.65),
  };
}

export function normalizeSettings(value) {
  const s = plain(value);
  const d = DEFAULT_SETTINGS;
  const out = {
    v: num(s.v, d.v),
    source: oneOf(s.source, ['sim', 'mic', 'file'], d.source),
    micId: typeof s.micId === 'string' ? s.micId : '',
    gain: num(s.gain, d.gain),
    thresholds: [...d.thresholds],
    holdMs: num(s.holdMs, d.holdMs),
    attackMs: num(s.attackMs, d.attackMs),
    variantMs: num(s.variantMs, d.variantMs),
    noiseSup: bool(s.noiseSup, d.noiseSup),
    timbre: bool(s.timbre, d.timbre),
    animate: bool(s.animate, d.animate),
    motion: oneOf(s.motion, ['pulo', 'balanco', 'parado'], d.motion),
    motionAmt: num(s.motionAmt, d.motionAmt),
    blink: bool(s.blink, d.blink),
    blinkEvery: num(s.blinkEvery, d.blinkEvery),
    bg: typeof s.bg === 'string' && s.bg.length < 40 ? s.bg : d.bg,
    input: normalizeInputSettings(s.input),
    stageWindow: normalizeStageWindow(s.stageWindow),
    idle: normalizeIdleSettings(s.idle),
    camera: normalizeCameraSettings(s.camera),
  };
  if (Array.isArray(s.thresholds) && s.thresholds.length === 3 && s.thresholds.every(isNum)) {
    out.thresholds = [...s.thresholds];
  }
  const version = out.v;
  if (version < 2) {
    out.thresholds = [...d.thresholds];
    out.holdMs = 70;
  }
  if (version < 3) {
    out.animate = false;
    out.motion = 'parado';
    out.blink = false;
    out.idle.breathe = false;
    out.idle.head = false;
    out.idle.react = false;
  }
  if (version < 4 && !(isPlain(s.idle) && typeof s.idle.enabled === 'boolean')) {
    out.idle.enabled = out.animate && (out.idle.breathe || out.idle.head || out.idle.react);
  }
  out.v = 4;
  return out;
}

/**
 * Brings normalised settings into what the controls offer, in place: every slider
 * value into its range, and the thresholds into rising order within theirs (a file's
 * thresholds out of order are taken in rising order, then pushed apart by the gap).
 */
export function fitSettingsToControls(settings) {
  for (const [path, { min, max }] of Object.entries(SLIDER_RANGES)) {
    const keys = path.split('.');
    const last = keys.pop();
    const parent = keys.reduce((obj, key) => obj[key], settings);
    parent[last] = Math.min(max, Math.max(min, parent[last]));
  }
  const { min, max, gap } = THRESHOLD_RANGE;
  // Bounds made by adding gaps are rounded so that they read back as typed (0.95, not 0.9500000000000001).
  const tidy = (x) => Number(x.toFixed(6));
  const fit = (v, lo, hi) => Math.min(tidy(hi), Math.max(tidy(lo), v));
  const t = settings.thresholds.map((v) => fit(v, min, max)).sort((a, b) => a - b);
  t[0] = fit(t[0], min, max - 2 * gap);
  t[1] = fit(t[1], t[0] + gap, max - gap);
  t[2] = fit(t[2], t[1] + gap, max);
  settings.thresholds = t;
  return settings;
}

export function emptyLayers() {
  const layers = {};
  for (const key of SLOT_KEYS) layers[key] = [];
  return layers;
}

function normalizeLayers(value) {
  const given = plain(value);
  const layers = {};
  for (const key of SLOT_KEYS) {
    const list = given[key];
    layers[key] = Array.isArray(list) ? list.filter((id) => typeof id === 'string') : [];
  }
  return layers;
}

function normalizeExpression(e) {
  return {
    id: typeof e.id === 'string' && e.id ? e.id : newId(),
    name: typeof e.name === 'string' && e.name ? cutText(e.name, 24) : 'Expressão',
    layers: normalizeLayers(e.layers),
  };
}

const TEMPLATES = ['parrot', 'ghost', 'robot', 'custom'];

function normalizeRig(value) {
  if (!isPlain(value)) return null;
  const { version, pivot } = value;
  if (version !== 1 && version !== 2) return null;
  if (!Array.isArray(pivot) || pivot.length !== 2) return null;
  if (!pivot.every((p) => isNum(p) && p >= 0 && p <= 1)) return null;
  const mesh = version === 2 ? validateMesh(value.mesh) : null;
  return mesh ? { version: 2, pivot: [pivot[0], pivot[1]], mesh } : { version: 1, pivot: [pivot[0], pivot[1]] };
}

export function normalizeProject(value) {
  const p = plain(value);
  const list = Array.isArray(p.expressions) ? p.expressions.filter(isPlain) : [];
  const expressions = list.map(normalizeExpression);
  if (expressions.length === 0) expressions.push({ id: newId(), name: 'Normal', layers: emptyLayers() });
  // Wrapped to a signed 32-bit integer as `| 0` does (NaN and infinities give 0).
  let active = typeof p.active === 'number' ? p.active | 0 : 0;
  if (!(active > 0 && active < expressions.length)) active = 0;
  let template = p.template;
  if (!TEMPLATES.includes(template)) {
    const hasImage = expressions.some((e) => SLOT_KEYS.some((k) => e.layers[k].length > 0));
    template = hasImage ? 'custom' : 'parrot';
  }
  const out = { template, expressions, active, settings: normalizeSettings(p.settings) };
  const rig = normalizeRig(p.rig);
  if (rig) out.rig = rig;
  return out;
}

// The page's current project, made on first use so that loading this module
// does no work.
let current = null;

export function getProject() {
  if (!current) current = normalizeProject(null);
  return current;
}

export function setProject(project) {
  current = project;
}

export function currentSettings() {
  return getProject().settings;
}

export function activeExpression() {
  const p = getProject();
  return p.expressions[p.active] || p.expressions[0];
}
