// Features of the main window that live in their own modules and are wired in here:
// the shell calls these names at fixed moments of start-up, refresh and every frame.
// Until a feature is wired its entry does nothing, so the page runs without it.
//
// The hands panel, the camera section and the updater are not part of the first view:
// their modules are fetched by loadDeferredFeatures, which the page calls after its
// first frame, so they cost the start-up nothing.
import { $ } from '../core/index.js';
import { obsCamera } from '../core/bridge.js';
import { sendSync } from '../channel.js';
import { groups } from './groups.js';

let modules = null;

/** Fetches the modules of the features that the first view does not show. */
export async function loadDeferredFeatures() {
  if (modules) return;
  const [handsPanel, camera, updater] = await Promise.all([
    import('./handsPanel.js'), import('./camera.js'), import('../updater.js'),
  ]);
  modules = { handsPanel, camera, updater };
}

function loaded() {
  if (!modules) throw new Error('loadDeferredFeatures has not run');
  return modules;
}

// ---- hands tab and keyboard-and-mouse capture ----

// The hands panel is made when its controls are bound; until then its entries idle.
let hands = null;

/** Binds the hands tab's controls. */
export function bindHandsControls() {
  hands = loaded().handsPanel.createHandsPanel($('#tab-maos'), { sendSync: (m) => sendSync(m), stageWindowOpen: () => groups.stageWindowOpen() });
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
  camera = loaded().camera.createCameraSection($('#tab-extras'), {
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
  const { setupUpdates: bindUpdates, updatesDialogMarkup } = loaded().updater;
  if (!dialog.firstElementChild) dialog.outerHTML = updatesDialogMarkup();
  bindUpdates();
}
