// Features of the main window that live in their own modules and are wired in here:
// the shell calls these names at fixed moments of start-up, refresh and every frame.
// Until a feature is wired its entry does nothing, so the page runs without it.
import { $ } from '../input/index.js';
import { setupUpdates as bindUpdates, updatesDialogMarkup } from '../updater.js';
import { obsCamera } from '../input/bridge.js';
import { sendSync } from '../channel.js';
import { createHandsPanel } from './handsPanel.js';
import { createCameraSection } from './camera.js';
import { groups } from './groups.js';

// ---- hands tab and keyboard-and-mouse capture ----

// The hands panel is made when its controls are bound; until then its entries idle.
let hands = null;

/** Binds the hands tab's controls. */
export function bindHandsControls() {
  hands = createHandsPanel($('#tab-maos'), { sendSync: (m) => sendSync(m), stageWindowOpen: () => groups.stageWindowOpen() });
  hands.bindHandsControls();
}

/** Brings the hands tab up to date with the current project. */
export function refreshHandsControls() {
  hands?.refreshHandsControls();
}

/** Per-frame indicator of pressed hands, given the engine state. */
export function updateHandsIndicator(state) {
  hands?.updateHandsIndicator(state);
}

/** Sends the last keyboard-and-mouse status again (a window said hello). */
export function resendInputStatus() {
  hands?.resendInputStatus();
}

/** Turns keyboard-and-mouse capture on or off (always off in this version). */
export async function setInputEnabled(enabled) {
  await hands?.setInputEnabled(enabled);
}

// ---- camera mode ----

// The camera section is made when its controls are bound; until then rendering idles.
let camera = null;

/** Binds the "Modo Câmera" section of the extras tab. */
export function setupCameraControls() {
  // The engine module brings the built-in art with it, which node cannot load, so it is
  // imported here rather than at the top: the page has loaded it long before, and the
  // first pose only comes after a click.
  let setEnginePose = null;
  void import('../engine/index.js').then((engine) => { setEnginePose = engine.setCameraPose; });
  camera = createCameraSection($('#tab-extras'), {
    publishTo: { setCameraPose: (pose) => setEnginePose?.(pose), sendSync: (m) => sendSync(m), obsCamera },
  });
  camera.setupCameraControls();
}

/** Brings the camera section up to date with the current settings. */
export function renderCameraControls() {
  camera?.renderCameraControls();
}

// ---- updates (updater.js: initUpdater) ----

/** Binds updatesBtn and updatesDialog and starts the update check. */
export function setupUpdates() {
  const dialog = $('#updatesDialog');
  if (!dialog.firstElementChild) dialog.outerHTML = updatesDialogMarkup();
  bindUpdates();
}
