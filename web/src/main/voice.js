// The "Voz" panel: the voice source (simulated voice, microphone or audio file) with
// the microphone list and the file player, gain, the mouth thresholds with their
// noise calibration, and the mouth's timing; also the overlay that asks for a click
// when the platform holds audio back.
import { $ } from '../core/dom.js';
import { currentSettings, THRESHOLD_RANGE } from '../core/model.js';
import { showToast } from '../core/storage.js';
import {
  audioState, fileErrorIsCurrent, listMics, LOOPBACK_LABEL, micPickerEntries, onAudioStateChange, pauseFile,
  playFile, startMic, stopMic,
} from '../core/audio.js';
import { micErrorText } from '../micErrors.js';
import { engineState } from '../engine/index.js';
import {
  calibratedThresholds, calibrationDoneText, CHECKBOXES, clampThreshold, micFieldHintFor, micOpenStatus,
  percentText, playingText, fileErrorText, SLIDERS, SOURCE_NAMES, SOURCE_TEXTS,
} from './controls.js';
import { systemOs } from './platform.js';
import { bindCheckbox, bindSlider, pressIn, save, showCheckbox, showSlider } from './bindings.js';
import { bindMotionControls, updateMotionControls } from './motion.js';
import { placeTicks } from './meter.js';
import { provideGroup } from './groups.js';

const CALIBRATION_MS = 1600;
const sliders = SLIDERS.filter((s) => s.panel === 'voz');
const boxes = CHECKBOXES.filter((s) => s.panel === 'voz');

// Each source change takes a turn; a microphone that finishes opening after a
// newer choice writes nothing, so the status line always tells the last choice.
let sourceTurn = 0;

function setStatus(text, warn = false) {
  const line = $('#srcStatus');
  line.textContent = text;
  line.classList.toggle('warn', warn);
}

// ---- thresholds ----

function showThresholds(thresholds) {
  thresholds.forEach((value, i) => {
    $('#th' + i).value = String(value);
    $('#th' + i + 'Out').textContent = percentText(value);
  });
  placeTicks(thresholds);
}

function bindThresholds() {
  for (let i = 0; i < 3; i++) {
    const input = $('#th' + i);
    input.min = String(THRESHOLD_RANGE.min);
    input.max = String(THRESHOLD_RANGE.max);
    input.step = String(THRESHOLD_RANGE.step);
    input.addEventListener('input', () => {
      const t = currentSettings().thresholds;
      t[i] = clampThreshold(t, i, Number(input.value));
      // The dragged slider snaps back to where its neighbours let it be.
      showThresholds(t);
      save();
    });
  }
}

function nextFrame() {
  return new Promise((resolve) => requestAnimationFrame(resolve));
}

async function calibrate() {
  if (currentSettings().source === 'sim') {
    showToast(SOURCE_TEXTS.calibSim);
    return;
  }
  const button = $('#calib');
  button.disabled = true;
  button.textContent = SOURCE_TEXTS.calibrating;
  const start = performance.now();
  let peak = 0;
  try {
    do {
      await nextFrame();
      peak = Math.max(peak, engineState.env);
    } while (performance.now() - start < CALIBRATION_MS);
    const s = currentSettings();
    s.thresholds = calibratedThresholds(s.thresholds, peak);
    showThresholds(s.thresholds);
    save();
    showToast(calibrationDoneText(s.thresholds));
  } finally {
    button.disabled = false;
    button.textContent = SOURCE_TEXTS.calibrate;
  }
}

// ---- source ----

/** Shows the overlay exactly while a real voice source waits on a suspended audio context. */
function overlayCheck() {
  const context = audioState.context;
  $('#tapOverlay').hidden = !(currentSettings().source !== 'sim' && context && context.state === 'suspended');
}

export function updateSourceUi() {
  const source = currentSettings().source;
  pressIn($('#srcSeg'), 'src', source);
  $('#micField').hidden = source !== 'mic';
  $('#fileField').hidden = source !== 'file';
  // The web view builds a player's controls (a scripted shadow tree, about 0.1 s of the
  // page's start-up) even while the player is hidden, so they come when it first shows.
  if (source === 'file') $('#audioEl').controls = true;
  $('#srcChip').textContent = SOURCE_NAMES[source];
  overlayCheck();
}

export async function refreshMicList() {
  const entries = micPickerEntries(await listMics());
  const select = $('#micSel');
  const micId = currentSettings().micId;
  select.replaceChildren(...entries.map(({ value, text }) => new Option(text, value)));
  // A stored device that is gone shows the default here but stays chosen.
  select.value = entries.some((e) => e.value === micId) ? micId : '';
}

function micEnded() {
  if (currentSettings().source !== 'mic') return;
  stopMic();
  setStatus(SOURCE_TEXTS.ended, true);
  void refreshMicList();
}

export async function setVoiceSource(source) {
  const turn = ++sourceTurn;
  currentSettings().source = source;
  save();
  updateSourceUi();
  if (source === 'sim') {
    stopMic();
    pauseFile();
    setStatus(SOURCE_TEXTS.sim);
    return;
  }
  if (source === 'file') {
    stopMic();
    setStatus(SOURCE_TEXTS.file);
    return;
  }
  pauseFile();
  followDeviceChanges();
  setStatus(SOURCE_TEXTS.asking);
  let label;
  try {
    label = await startMic(micEnded);
  } catch (err) {
    // The text names what to check on this system.
    const os = await systemOs();
    if (turn !== sourceTurn) return;
    currentSettings().source = 'sim';
    save();
    updateSourceUi();
    setStatus(micErrorText(err, os), true);
    return;
  }
  if (turn !== sourceTurn) return;
  await refreshMicList();
  if (turn !== sourceTurn) return;
  const status = micOpenStatus(label, LOOPBACK_LABEL);
  setStatus(status.text, status.warn);
  overlayCheck();
}

// The name of the file the player holds, once it is known to play.
let playingName = null;

/** As a failed microphone: back to the simulated voice, with a warning that names the file. */
function fileFailed(name) {
  playingName = null;
  pauseFile();
  currentSettings().source = 'sim';
  save();
  updateSourceUi();
  setStatus(fileErrorText(name), true);
}

async function playChosenFile(file) {
  const turn = ++sourceTurn;
  playingName = null;
  setStatus(SOURCE_TEXTS.file);
  let began;
  try {
    began = await playFile(file, $('#audioEl'));
  } catch (err) {
    if (turn !== sourceTurn || err?.name === 'AbortError') return;
    fileFailed(file.name);
    return;
  }
  if (turn !== sourceTurn) return;
  playingName = file.name;
  if (began) setStatus(playingText(file.name));
}

export function bindSourceControls() {
  provideGroup({ updateSourceUi, refreshMicList, setVoiceSource });
  void systemOs().then((os) => {
    if (os) $('#micHint').textContent = micFieldHintFor(os);
  });
  for (const button of $('#srcSeg').querySelectorAll('button[data-src]')) {
    button.addEventListener('click', () => void setVoiceSource(button.dataset.src));
  }
  const select = $('#micSel');
  select.addEventListener('change', () => {
    currentSettings().micId = select.value;
    save();
    if (currentSettings().source === 'mic') void setVoiceSource('mic');
  });
  const fileInput = $('#audioFile');
  fileInput.addEventListener('change', () => {
    const file = fileInput.files && fileInput.files[0];
    // Emptied, so that choosing the same file again (after it failed, or to hear it
    // again) is a change too; the File stays readable.
    fileInput.value = '';
    if (file) void playChosenFile(file);
  });
  // Held back until a gesture, the file starts from the player's own controls.
  const player = $('#audioEl');
  player.addEventListener('playing', () => {
    if (playingName !== null && currentSettings().source === 'file') setStatus(playingText(playingName));
  });
  // A file that fails once it has begun (or while held back) is told like one that
  // cannot start; before that, the start itself reports it. A file the player has
  // left, or another source, is no longer the user's concern.
  player.addEventListener('error', () => {
    if (playingName === null || currentSettings().source !== 'file' || !fileErrorIsCurrent()) return;
    sourceTurn++;
    fileFailed(playingName);
  });
  const overlay = $('#tapOverlay');
  overlay.addEventListener('click', () => {
    const context = audioState.context;
    if (!context) {
      overlayCheck();
      return;
    }
    Promise.resolve()
      .then(() => context.resume())
      .catch(() => {})
      .then(overlayCheck);
  });
  onAudioStateChange(overlayCheck);
}

// Listening for device changes starts the web view's device monitor, which held the
// page for about 0.1 s at start-up; the list matters only once the microphone is used.
let followingDevices = false;
function followDeviceChanges() {
  if (followingDevices) return;
  followingDevices = true;
  navigator.mediaDevices?.addEventListener?.('devicechange', () => {
    if (currentSettings().source === 'mic') void refreshMicList();
  });
}

// ---- the panels ----

/** Writes every control of "Voz" and "Movimento" from the settings. */
export function updateVoiceControls() {
  const settings = currentSettings();
  for (const spec of sliders) showSlider(spec, settings);
  for (const spec of boxes) showCheckbox(spec, settings);
  showThresholds(settings.thresholds);
  updateMotionControls(settings);
}

/** The noise filter applies when the microphone opens: reopen it when it is in use. */
export function reopenMicIfOn() {
  if (currentSettings().source === 'mic') void setVoiceSource('mic');
}

/** `onNoiseSup` runs after the noise filter is switched. */
export function bindVoiceControls(onNoiseSup = reopenMicIfOn) {
  provideGroup({ updateVoiceControls });
  for (const spec of sliders) bindSlider(spec);
  for (const spec of boxes) bindCheckbox(spec, spec.id === 'noiseSup' ? () => onNoiseSup() : null);
  bindThresholds();
  $('#calib').addEventListener('click', () => void calibrate());
  bindMotionControls();
}
