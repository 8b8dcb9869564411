// The settings page: this computer's microphone (with a live test), the noise
// filter, the stage window's keep-above, the data folder and the version. It never
// saves: each change goes to the main window, whose save comes back as "project".
import {
  $, inApp, appInfo, openSystemSettings, openDataFolder, setSaveDisabled, loadProject, setProject,
  currentSettings, showToast, audioContext, resumeAudioOnPress, startMic, stopMic, measureLevel, listMics,
  micPickerEntries, everyFrame,
} from './core/index.js';
import { initTheme } from './theme.js';
import { micErrorText } from './micErrors.js';
import { sendSync, onSync } from './channel.js';
import {
  CONFIG_TEXTS, micKeyOf, micOpenedStatus, levelWidth, infoView, routeConfigMessage, failureText,
} from './config/logic.js';

const el = {
  micStatus: $('#micStatus'),
  mic: $('#cfgMic'),
  fill: $('#cfgFill'),
  noise: $('#cfgNoise'),
  retry: $('#cfgRetry'),
  privacy: $('#cfgMicPrivacy'),
  micHint: $('#cfgMicHint'),
  dataHint: $('#cfgDataHint'),
  input: $('#cfgInput'),
  inputStatus: $('#cfgInputStatus'),
  access: $('#cfgAccess'),
  onTop: $('#cfgOnTop'),
  data: $('#cfgData'),
  version: $('#cfgVersion'),
};

let lastMicKey = '';
let micLive = false;
// A test that a newer one has overtaken says nothing when it settles: its
// microphone is already closed, and the newer test has the last word.
let micTurn = 0;

function setStatus(node, text, warn = false) {
  node.textContent = text;
  node.classList.toggle('warn', warn);
}

function selectMic(micId) {
  el.mic.value = micId;
  if (el.mic.value !== micId) el.mic.selectedIndex = 0;
}

function applySettingsToControls() {
  const s = currentSettings();
  el.noise.checked = s.noiseSup;
  el.input.checked = s.input.enabled;
  el.onTop.checked = s.stageWindow.onTop;
  // A choice in progress is not overwritten.
  if (document.activeElement !== el.mic) selectMic(s.micId);
}

async function fillMicList() {
  const entries = micPickerEntries(await listMics());
  // A choice in progress survives the refill too.
  const choosing = document.activeElement === el.mic ? el.mic.value : null;
  el.mic.replaceChildren(...entries.map((e) => new Option(e.text, e.value)));
  selectMic(choosing ?? currentSettings().micId);
}

async function micTest(forced) {
  const key = micKeyOf(currentSettings());
  if (key === lastMicKey && !forced) return;
  lastMicKey = key;
  const turn = ++micTurn;
  setStatus(el.micStatus, CONFIG_TEXTS.opening);
  const ended = () => {
    micLive = false;
    setStatus(el.micStatus, CONFIG_TEXTS.disconnected, true);
    fillMicList();
  };
  try {
    const label = await startMic(ended);
    if (turn !== micTurn) return;
    micLive = true;
    const { text, warn } = micOpenedStatus(label);
    setStatus(el.micStatus, text, warn);
  } catch (error) {
    if (turn !== micTurn) return;
    micLive = false;
    lastMicKey = '';
    setStatus(el.micStatus, micErrorText(error, systemOs), true);
  }
  await fillMicList();
}

// The bar is written only when its width changes: at rest it stays at zero for long.
let shownWidth = '';

const levelLoop = everyFrame(() => {
  const width = levelWidth(micLive, micLive ? measureLevel() : null);
  if (width !== shownWidth) {
    shownWidth = width;
    el.fill.style.width = width;
  }
}, 'Falha no medidor do microfone; seguindo com o próximo quadro.');

// The system app_info named, once it answered: some texts differ by system.
let systemOs = null;

async function showInfo() {
  let info = null;
  try {
    info = await appInfo();
  } catch {
    // Shown like a plain browser's: no version to tell.
  }
  const view = infoView(info);
  systemOs = info?.os ?? null;
  el.version.textContent = view.version;
  el.privacy.hidden = !view.privacy;
  el.access.hidden = !view.access;
  el.micHint.textContent = view.micHint;
  el.dataHint.textContent = view.dataHint;
  if (!view.data) el.data.hidden = true;
}

async function start() {
  applySettingsToControls();
  audioContext();
  requestAnimationFrame(levelLoop);
  sendSync({ t: 'hello' });
  await showInfo();
  if (!inApp()) setStatus(el.inputStatus, CONFIG_TEXTS.browserInput);
  await micTest(true);
}

function toastFailure(error) {
  showToast(failureText(error));
}

function bind() {
  el.mic.addEventListener('change', () => sendSync({ t: 'config', key: 'micId', value: el.mic.value }));
  el.noise.addEventListener('change', () => sendSync({ t: 'config', key: 'noiseSup', value: el.noise.checked }));
  el.input.addEventListener('change', () => sendSync({ t: 'config', key: 'inputEnabled', value: el.input.checked }));
  el.onTop.addEventListener('change', () => sendSync({ t: 'config', key: 'stageOnTop', value: el.onTop.checked }));
  el.retry.addEventListener('click', () => {
    stopMic();
    micTest(true);
  });
  el.privacy.addEventListener('click', () => openSystemSettings('microfone').catch(toastFailure));
  el.access.addEventListener('click', () => openSystemSettings('acessibilidade').catch(toastFailure));
  el.data.addEventListener('click', () => {
    openDataFolder().then((path) => {
      if (path) showToast(CONFIG_TEXTS.folderOpened + path);
    }, toastFailure);
  });
  onSync((msg) => routeConfigMessage(msg, {
    reload: () => {
      setProject(loadProject());
      applySettingsToControls();
      micTest(false);
    },
    inputStatus: (text, warn) => setStatus(el.inputStatus, text, warn),
  }));
  resumeAudioOnPress();
}

initTheme();
setSaveDisabled(true);
setProject(loadProject());
bind();
start().catch((error) => console.error(error));
