// The stage page: the avatar alone, in the borderless stage window (or the stage
// pop-up of a plain browser). It follows the main window: the project from storage
// whenever the main window saves, camera poses and audio-file levels over sync. It
// measures the microphone itself and reports its audio and frame cost back. It never
// writes storage.
import {
  inApp, onInputFrame, setSaveDisabled, loadProject, setProject, getProject, currentSettings,
  imagesUsed, getImage, openDb, audioContext, audioState, startMic, stopMic, resumeAudioOnPress,
  setExternalLevelMode, setExternalLevels,
} from './core/index.js';
import * as engine from './engine/index.js';
import { sendSync, onSync } from './channel.js';
import { STAGE_TEXTS, stageBackground, audioKeyOf, micFailureText, routeStageMessage } from './palco/messages.js';

const PERF_EVERY_MS = 2000;
const HINT_MS = 3500;

function takeInput(frame) {
  if (currentSettings().input.enabled) engine.setInputFrame(frame);
}

// ---- audio ----

let audioKey = '';
// Each application of the audio settings takes a turn; a microphone attempt that
// settles after a newer one has begun says nothing, so the last word is the newest.
let audioTurn = 0;

export function reportStageAudio(text, warn = false) {
  sendSync({ t: 'palco-audio', text, warn });
}

export async function applyStageAudio(force = false) {
  const settings = currentSettings();
  const key = audioKeyOf(settings);
  if (key === audioKey && !force) return;
  audioKey = key;
  const turn = ++audioTurn;
  if (settings.source !== 'mic') {
    stopMic();
    reportStageAudio(settings.source === 'file' ? STAGE_TEXTS.file : STAGE_TEXTS.sim);
    return;
  }
  const ended = () => {
    stopMic();
    reportStageAudio(STAGE_TEXTS.micGone, true);
    audioKey = '';
  };
  let label;
  try {
    label = await startMic(ended);
  } catch (error) {
    if (turn !== audioTurn) return;
    audioKey = '';
    reportStageAudio(micFailureText(error), true);
    return;
  }
  if (turn !== audioTurn) return;
  reportStageAudio(STAGE_TEXTS.listening + (label || STAGE_TEXTS.defaultMic) + '.');
  if (audioState.context && audioState.context.state === 'suspended') reportStageAudio(STAGE_TEXTS.suspended, true);
}

// ---- project ----

export function applyStageBackground() {
  document.body.style.background = stageBackground(currentSettings().bg);
}

/** Registers every image of `project` (the current one by default) that the engine lacks. */
export async function loadStageImages(project = getProject()) {
  for (const id of imagesUsed(project)) {
    if (engine.hasImage(id)) continue;
    const blob = await getImage(id);
    if (blob) await engine.registerStoredImage(id, blob);
  }
  engine.recomputeUsingBuiltin();
}

// Reloads run side by side; a reload whose images came in after a later one's has
// nothing to put in place.
let reloadsBegun = 0;
let reloadShown = 0;

export async function reloadStageProject() {
  const old = currentSettings();
  const turn = ++reloadsBegun;
  const next = loadProject();
  // The project goes in place with all its images registered, in one step: the engine
  // then switches the whole avatar at once, never a part of it.
  await loadStageImages(next);
  if (turn < reloadShown) return;
  reloadShown = turn;
  setProject(next);
  engine.recomputeUsingBuiltin();
  applyStageBackground();
  if (old.input.enabled && !currentSettings().input.enabled) engine.clearInputFrame();
  await applyStageAudio();
}

async function startStagePage() {
  setProject(loadProject());
  applyStageBackground();
  engine.startEngine(() => {});
  await openDb();
  await loadStageImages();
  audioContext();
  await applyStageAudio(true);
  setInterval(() => {
    const { fps, avgMs, maxMs } = engine.getPerf();
    sendSync({ t: 'perf', fps, avgMs, maxMs });
  }, PERF_EVERY_MS);
  const hint = document.getElementById('hint');
  if (hint) {
    hint.classList.add('show');
    setTimeout(() => hint.classList.remove('show'), HINT_MS);
  }
}

// Pressing the drag region moves the borderless window; a plain browser's pop-up
// has a title bar of its own.
function bindDragRegion() {
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || !inApp()) return;
    if (!(event.target instanceof Element) || !event.target.closest('[data-drag-region]')) return;
    event.preventDefault();
    Promise.resolve(globalThis.__VOZIMBRA_BRIDGE__.invokeCommand('plugin:window|start_dragging')).catch(() => {});
  });
}

function bootStage() {
  setSaveDisabled(true);
  setExternalLevelMode('file');
  const actions = {
    reload: () => reloadStageProject().catch((error) => console.error(error)),
    camera: (frame) => engine.setCameraPose(frame),
    levels: (level, centroid) => setExternalLevels(level, centroid),
    input: takeInput,
  };
  onSync((msg) => routeStageMessage(msg, actions));
  onInputFrame(takeInput);
  resumeAudioOnPress();
  bindDragRegion();
  startStagePage().catch((error) => console.error(error));
}

bootStage();
