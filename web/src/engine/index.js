// The avatar engine: one frame per display refresh turns the voice, the blink
// schedule, idle life and the camera pose into the images and transforms of the
// avatar markup. The decisions live in the small modules next to this one; the frame
// here only reads inputs, calls them in order and writes what changed.
import { handsState } from './hands.js';
import { $, everyFrame, onceLogger } from '../core/dom.js';
import { currentSettings, getProject, SLOT_KEYS } from '../core/model.js';
import { sanitizeCameraFrame, DEFAULT_POSE, mouthLevelFromCamera } from '../core/camera.js';
import { measureLevel } from '../core/audio.js';
import { slotImages, composeLayers, usingBuiltin, readyTemplateLayers, imageChecked } from './layers.js';
import { AvatarLook } from './look.js';
import { newEngineState } from './state.js';
import { takeVoice, stepMouth, mouthImagesFor, pickVariant, SimVoice } from './mouth.js';
import { autoBlink, eyesClosedFor, eyeHalves, hasPerEyeBlink } from './blink.js';
import { jumpImpulse, motionTransform, restMotion } from './motion.js';
import {
  DEFAULT_PIVOT, fitBox, transformOrigin, headRigTransform, cameraRigTransform,
} from './rig.js';
import { PerfWindow, NOTE } from './perf.js';
import { HeadMesh } from './mesh-gl.js';

export * from './layers.js';
export { setInputFrame, clearInputFrame, handsState } from './hands.js';
export { TEMPLATE_SHEETS } from './sheets.js';

/** The engine's state, shared read-only with the pages' per-frame callbacks. */
export const engineState = newEngineState();

const POSE_STALE_MS = 600;
const MAX_STEP_S = 0.05;
const MOUTH_SLOTS = ['m0', 'm1', 'm2', 'm3'];

// The page's clock and random source are looked up at each use, so a test page can
// step the clock.
const clock = () => performance.now();
const random = () => Math.random();

const sim = new SimVoice(random);
const perf = new PerfWindow();
const camera = { pose: { ...DEFAULT_POSE }, at: 0 };
const eyeFlags = { left: false, right: false };

const logCallbackFault = onceLogger('Falha no retorno de quadro da página:');

// The avatar as the frames draw it: a new one only once all its images are ready.
const avatarLook = new AvatarLook({
  read() {
    const slots = {};
    for (const key of SLOT_KEYS) slots[key] = slotImages(key);
    return { slots, rig: getProject().rig ?? null };
  },
  later: (fn) => setTimeout(fn, 0),
  decode(url) {
    if (typeof Image !== 'function') return { hold: null, done: imageChecked(url) };
    const img = new Image();
    img.src = url;
    // How a registered SVG is drawn (a whole drawing or a layer) is known once its
    // test has ended.
    return { hold: img, done: Promise.all([img.decode().catch(() => {}), imageChecked(url)]) };
  },
});

let gate = () => true;
let callback = null;
let started = false;
let el = null; // elements, once started
let mesh = null;
let meshLayers = null;
let hasHead = false;
let rigText = '';
let headRigText = '';
let originText = '';
let meshDrew = false;
let layersVisibility = null;
let notes = 0; // NOTE bits of the frame being drawn
const lastUrl = new WeakMap();

/** Replaces the render gate; a closed gate stops all drawing but keeps the clock. */
export function setRenderGate(test) {
  gate = typeof test === 'function' ? test : () => true;
}

/** The last published frame cost {fps, avgMs, maxMs}. */
export function getPerf() {
  return perf.stats;
}

/**
 * Draws the meshed head again on the next frame even if nothing changed: a WebGL
 * canvas's pixels can be read back only in the task that drew them.
 */
export function redrawHead() {
  mesh?.invalidate();
}

/**
 * Resolves once every image of the avatar that the frames were last asked to draw is
 * ready; the next frame then draws it whole.
 */
export function avatarReady() {
  return avatarLook.whenReady();
}

/** Takes a camera pose (anything: it is sanitised); the next frame uses it. */
export function setCameraPose(pose) {
  camera.pose = sanitizeCameraFrame(pose);
  camera.at = clock();
}

/**
 * The frame's pose: the stored one while fresh; after 600 ms without a pose the
 * neutral pose, still marked active so that camera mode stays on.
 */
export function currentPose(now) {
  if (now - camera.at <= POSE_STALE_MS) return camera.pose;
  return { ...DEFAULT_POSE, active: camera.pose.active === true };
}

/** Shows `url` on a layer, writing src and hidden only when they change. */
export function setLayerImage(img, url) {
  if (url) {
    if (lastUrl.get(img) !== url) {
      img.src = url;
      lastUrl.set(img, url);
      notes |= NOTE.image;
    }
    if (img.hidden) img.hidden = false;
  } else if (!img.hidden) {
    img.hidden = true;
  }
}

/** Places the head rig over the box in which the base image is drawn. */
export function fitHeadRig() {
  if (!el || !el.headRig) return;
  const { naturalWidth: nw, naturalHeight: nh } = el.base;
  if (!nw || !nh) return;
  const box = fitBox(el.rig.clientWidth, el.rig.clientHeight, nw / nh);
  const s = el.headRig.style;
  s.width = box.width + 'px';
  s.height = box.height + 'px';
  s.left = box.left + 'px';
  s.top = box.top + 'px';
}

// With a head layer, eyes and mouth move into the head rig so they turn with the
// head; the hands always stay on top of everything.
function reparent(withHead) {
  if (withHead) {
    el.headRig.append(el.head, el.eyes, el.halfL, el.halfR, el.mouth);
  } else {
    el.rig.append(el.eyes, el.mouth);
  }
  el.rig.append(el.handL, el.handR);
}

function handImage(img, hand, slots, idleSlot, activeSlot) {
  let url;
  if (hand.active) {
    const active = slots[activeSlot];
    if (active.length > 0) url = active[hand.variant % active.length];
  }
  if (!url) url = slots[idleSlot][0];
  setLayerImage(img, url);
}

// Every image the meshed head may show, the mouths of every step included, so that
// the mesh has them ready before a mouth first opens that far.
function headImages(slots, head, eyesOpen, eyesClosed) {
  const urls = [head];
  if (eyesOpen) urls.push(eyesOpen);
  if (eyesClosed) urls.push(eyesClosed);
  for (const slot of MOUTH_SLOTS) {
    for (const url of slots[slot]) urls.push(url);
  }
  return urls;
}

function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}

// One engine frame at animation-frame time `now` (ms). Its cost is taken once the
// microtasks it queued have run: a layer whose src changed is fetched there (a data URL
// is read and parsed on the spot), and that is this frame's work too. A frame that
// throws still costs its time.
function drawFrame(now) {
  if (!gate()) {
    engineState.lastT = now;
    return;
  }
  const workStart = clock();
  notes = 0;
  let threw = true;
  try {
    frameWork(now, engineState);
    threw = false;
  } finally {
    const did = notes | mesh.takeNotes() | (threw ? NOTE.threw : 0);
    queueMicrotask(() => perf.count(now, clock() - workStart, did));
  }
}

function frameWork(now, state) {
  const dt = Math.min(MAX_STEP_S, Math.max(0, (now - state.lastT) / 1000));
  state.lastT = now;

  const s = currentSettings();
  const pose = currentPose(now);
  void readyTemplateLayers(usingBuiltin() ? getProject().template : null);
  const cameraMode = pose.active === true;
  const { look, changed: switched } = avatarLook.take();
  const { slots } = look;

  // Voice and mouth.
  // The measurement answers with another window's levels when this page follows them.
  takeVoice(state, s.source === 'sim' ? sim.step(dt) : measureLevel(), dt);
  const cameraStep = cameraMode && s.camera.mouth === 'camera'
    ? (pose.face ? mouthLevelFromCamera(pose.mouth) : 0)
    : null;
  const { changed, opened } = stepMouth(state, s, now, cameraStep);
  if (opened) jumpImpulse(state, s, now);
  const mouths = mouthImagesFor(state.level, (slot) => slots[slot]);
  const variant = pickVariant(state, s, mouths.length, changed, now, random);
  const mouthUrl = variant >= 0 ? mouths[variant] : undefined;

  // Eyes, then the composed layers.
  const closed = eyesClosedFor(autoBlink(state, s, now, random), cameraMode, s, pose);
  const eyesOpenUrl = slots.eyesOpen[0];
  const eyesClosedUrl = slots.eyesClosed[0];
  const composed = composeLayers(slots.base[0], eyesOpenUrl, mouthUrl, closed, eyesClosedUrl);

  // Head layer.
  const headUrl = slots.head[0];
  if (Boolean(headUrl) !== hasHead) {
    hasHead = Boolean(headUrl);
    reparent(hasHead);
    fitHeadRig();
  }
  setLayerImage(el.head, headUrl);
  setHidden(el.headRig, !hasHead);
  setLayerImage(el.base, composed.base);
  // The new base is loaded already: the head rig goes over its box in this frame too.
  if (switched) fitHeadRig();

  if (hasHead && cameraMode && s.camera.eyes && hasPerEyeBlink(pose) && eyesClosedUrl) {
    eyeHalves(eyeFlags, pose);
    setLayerImage(el.eyes, eyesOpenUrl);
    setLayerImage(el.halfL, eyeFlags.left ? eyesClosedUrl : undefined);
    setLayerImage(el.halfR, eyeFlags.right ? eyesClosedUrl : undefined);
  } else {
    eyeFlags.left = false;
    eyeFlags.right = false;
    setLayerImage(el.halfL, undefined);
    setLayerImage(el.halfR, undefined);
    setLayerImage(el.eyes, composed.eyes);
  }
  setLayerImage(el.mouth, composed.mouth);

  // Mesh: while it draws, the flat head-rig images keep their layout (and keep
  // loading) but are not shown.
  const { rig } = look;
  const pivot = rig ? rig.pivot : DEFAULT_PIVOT;
  const follow = cameraMode && s.camera.head;
  // Called also without a head: a renderer with no mesh to draw gives its context back.
  meshDrew = mesh.render(hasHead && rig ? rig.mesh : null, meshLayers, pose, follow, pivot);
  if (meshDrew) mesh.prepare(headImages(slots, headUrl, eyesOpenUrl, eyesClosedUrl));
  setHidden(mesh.canvas, !meshDrew);
  const visibility = meshDrew ? 'hidden' : '';
  if (visibility !== layersVisibility) {
    for (const node of [el.head, el.eyes, el.halfL, el.halfR, el.mouth]) node.style.visibility = visibility;
    layersVisibility = visibility;
  }

  // Hands: pressing is not reported in this build, so each shows its idle image.
  state.hands = handsState();
  handImage(el.handL, state.hands.left, slots, 'handLIdle', 'handLActive');
  handImage(el.handR, state.hands.right, slots, 'handRIdle', 'handRActive');

  // Transforms.
  const origin = transformOrigin(pivot);
  if (origin !== originText) {
    el.headRig.style.transformOrigin = origin;
    originText = origin;
  }
  const headText = hasHead && !meshDrew ? headRigTransform(pose, follow) : 'none';
  if (headText !== headRigText) {
    el.headRig.style.transform = headText;
    headRigText = headText;
  }
  let text;
  if (cameraMode) {
    restMotion(state);
    text = hasHead ? 'none' : cameraRigTransform(pose, s.camera.head);
  } else {
    text = motionTransform(state, s, dt, now);
  }
  if (text !== rigText) {
    el.rig.style.transform = text;
    rigText = text;
  }

  if (callback) {
    // A fault in a page's callback must not stop the avatar; the frame still counts.
    try {
      callback(state);
    } catch (error) {
      logCallbackFault(error);
    }
  }
}

/**
 * The engine's frame: draws and asks for the next. A frame that throws is logged
 * (once per distinct fault) and the avatar goes on with the next frame, so that a
 * fault in one frame never freezes the preview, the stage or the broadcast page.
 */
export const renderFrame = everyFrame(drawFrame, 'Falha num quadro do avatar; seguindo com o próximo.');

/**
 * Starts the engine on the page's avatar markup. `onFrame` receives the engine
 * state after every drawn frame. A second call does nothing.
 */
export function startEngine(onFrame) {
  if (started) return;
  const base = $('#lBase');
  const eyes = $('#lEyes');
  const mouthEl = $('#lMouth');
  const handL = $('#lHandL');
  const handR = $('#lHandR');
  const rig = $('#rig');
  started = true;

  const headRig = document.createElement('div');
  headRig.className = 'head-rig';
  headRig.hidden = true;
  Object.assign(headRig.style, { position: 'absolute', pointerEvents: 'none', transformOrigin: '50% 36%' });
  originText = '50% 36%';
  const img = () => {
    const i = document.createElement('img');
    i.alt = '';
    i.hidden = true;
    return i;
  };
  const head = img();
  const halfL = img();
  const halfR = img();
  headRig.append(head, halfL, halfR);
  // Through WebGL wherever the page gets a context, in 2-D where it gets none. In the
  // app the camera's face tracker runs in a web process of its own (main/tracker.js),
  // so the windows' contexts never keep it from WebGL.
  mesh = new HeadMesh(document);
  headRig.append(mesh.canvas);
  halfL.style.clipPath = 'inset(0 50% 0 0)';
  halfR.style.clipPath = 'inset(0 0 0 50%)';
  rig.insertBefore(headRig, eyes);
  // The rig's transform changes every frame while the avatar moves; as its own
  // compositing layer it is moved without painting its images again.
  rig.style.willChange = 'transform';

  el = { base, eyes, mouth: mouthEl, handL, handR, rig, headRig, head, halfL, halfR };
  meshLayers = [
    { el: head, half: '' }, { el: eyes, half: '' }, { el: halfL, half: 'left' },
    { el: halfR, half: 'right' }, { el: mouthEl, half: '' },
  ];
  base.addEventListener('load', fitHeadRig);
  if (typeof ResizeObserver === 'function') new ResizeObserver(fitHeadRig).observe(rig);
  callback = typeof onFrame === 'function' ? onFrame : null;

  requestAnimationFrame((now) => {
    engineState.lastT = now;
    engineState.nextBlink = now + 1500;
    requestAnimationFrame(renderFrame);
  });
}
