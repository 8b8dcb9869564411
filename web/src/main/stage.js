// The stage window as the main window sees it: the open/close button, the
// always-on-top choice, the state the native side reports, the reopening at start,
// the audio-file levels the stage page cannot measure itself, the pausing of the
// preview while the stage shows the avatar, and both windows' frame costs.
import { $ } from '../core/dom.js';
import { inApp, onStageState, stageClose, stageOpen, stageSetOnTop } from '../core/bridge.js';
import { currentSettings, getProject } from '../core/model.js';
import { saveProject, showToast } from '../core/storage.js';
import { getPerf } from '../engine/index.js';
import { onSync, sendSync } from '../channel.js';
import { previewActive } from './shell.js';
import { provideGroup } from './groups.js';
import { schedulePushToObs, startObsFeed } from './feed.js';
import { perfFromMessage, perfLines, stageControlTexts, stageFailureText } from './stageTexts.js';

const PERF_EVERY_MS = 1000;
const PAUSE_CHECK_MS = 300;

/** Whether the stage window is open, as far as this page knows. */
export let stageWindowOpen = false;

let stageAudioText = '';
let stagePerf = null;
let stagePerfAt = 0;
let previewPaused = false;
let el = null;

function elements() {
  if (!el) {
    el = { button: $('#stageWinBtn'), onTop: $('#stageOnTop'), status: $('#stageWinStatus'), perf: $('#perfStatus') };
  }
  return el;
}

export function renderStageControls() {
  const { button, status, onTop } = elements();
  const texts = stageControlTexts(stageWindowOpen, stageAudioText);
  button.textContent = texts.button;
  status.textContent = texts.status;
  onTop.checked = currentSettings().stageWindow.onTop;
}

export function setStageState(open, persist) {
  stageWindowOpen = open;
  if (!open) {
    stageAudioText = '';
    stagePerf = null;
    elements().status.classList.remove('warn');
  }
  const s = currentSettings();
  if (persist && s.stageWindow.open !== open) {
    s.stageWindow.open = open;
    saveProject(getProject());
  }
  renderStageControls();
  updatePreviewPause();
}

export async function toggleStageWindow() {
  try {
    if (stageWindowOpen) {
      await stageClose();
      setStageState(false, true);
    } else {
      await stageOpen(currentSettings().stageWindow.onTop);
      setStageState(true, true);
    }
  } catch (err) {
    showToast(stageFailureText(err));
  }
}

export async function reopenStageAtStart() {
  const s = currentSettings();
  if (!inApp() || !s.stageWindow.open) return;
  try {
    await stageOpen(s.stageWindow.onTop);
    setStageState(true, false);
  } catch {
    setStageState(false, true);
  }
}

/**
 * Per engine frame: while an audio file plays, the stage page follows this
 * window's measurement. A microphone it measures itself; the simulated voice it
 * simulates itself.
 */
export function sendFileLevelsToStage(state) {
  if (!stageWindowOpen || currentSettings().source !== 'file') return;
  sendSync({ t: 'levels', level: state.raw.level, centroid: state.raw.centroid });
}

export function updatePreviewPause() {
  const paused = !previewActive();
  if (paused === previewPaused) return;
  previewPaused = paused;
  document.body.classList.toggle('preview-paused', paused);
}

export function updatePerfLines() {
  elements().perf.textContent = perfLines({
    previewActive: previewActive(),
    mainPerf: getPerf(),
    stageOpen: stageWindowOpen,
    stagePerf,
    stagePerfAge: performance.now() - stagePerfAt,
  });
}

export function setupStageControls() {
  const { button, onTop, status } = elements();
  provideGroup({
    stageWindowOpen: () => stageWindowOpen,
    sendFileLevelsToStage,
    renderStageControls,
    reopenStageAtStart,
    schedulePushToObs,
    startObsFeed,
  });
  button.addEventListener('click', () => void toggleStageWindow());
  onTop.addEventListener('change', () => {
    const on = onTop.checked;
    currentSettings().stageWindow.onTop = on;
    saveProject(getProject());
    // Does nothing while the window is closed; the next open uses the setting.
    stageSetOnTop(on).catch(() => {});
  });
  onStageState((open) => setStageState(open === true, true));
  onSync((msg) => {
    if (msg?.t === 'palco-audio') {
      stageAudioText = typeof msg.text === 'string' ? msg.text : '';
      renderStageControls();
      status.classList.toggle('warn', msg.warn === true);
    } else if (msg?.t === 'perf') {
      stagePerf = perfFromMessage(msg);
      stagePerfAt = performance.now();
    }
  });
  setInterval(updatePerfLines, PERF_EVERY_MS);
  setInterval(updatePreviewPause, PAUSE_CHECK_MS);
  window.addEventListener('focus', updatePreviewPause);
  window.addEventListener('blur', updatePreviewPause);
  renderStageControls();
}
