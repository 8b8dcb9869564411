// Features of the main window that live in their own modules and are wired in here:
// the shell calls these names at fixed moments of start-up, refresh and every frame.
// Until a feature is wired its entry does nothing, so the page runs without it.
import { $ } from '../input/index.js';
import { setupAvatarFile as bindAvatarFile } from '../input/avatarFile.js';
import { setupUpdates as bindUpdates, updatesDialogMarkup } from '../updater.js';
import { createHandsPanel } from './handsPanel.js';
import { groups } from './groups.js';

// ---- cross-window sync (channel.js: sendSync, onSync) ----

import { sendSync, onSync } from '../channel.js';

export { sendSync, onSync };

// ---- avatar file import and export (input/avatarFile.js) ----

/** Binds importBtn and exportBtn; `afterImport` refreshes every view after an import. */
export function setupAvatarFile(afterImport) {
  bindAvatarFile(afterImport);
}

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

/** Binds the "Modo Câmera" section of the extras tab. */
export function setupCameraControls() {}

/** Brings the camera section up to date with the current settings. */
export function renderCameraControls() {}

// ---- updates (updater.js: initUpdater) ----

/** Binds updatesBtn and updatesDialog and starts the update check. */
export function setupUpdates() {
  const dialog = $('#updatesDialog');
  if (!dialog.firstElementChild) dialog.outerHTML = updatesDialogMarkup();
  bindUpdates();
}
