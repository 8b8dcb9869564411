// Features of the main window that live in their own modules and are wired in here:
// the shell calls these names at fixed moments of start-up, refresh and every frame.
// Until a feature is wired its entry does nothing, so the page runs without it.

// ---- cross-window sync (channel.js: sendSync, onSync) ----

/** Sends one sync message to the other windows. */
export function sendSync(_message) {}

/** Calls `handler(message)` for every sync message from another window. */
export function onSync(_handler) {}

// ---- avatar file import and export (input/avatarFile.js) ----

/** Binds importBtn and exportBtn; `afterImport` refreshes every view after an import. */
export function setupAvatarFile(_afterImport) {}

// ---- hands tab and keyboard-and-mouse capture ----

/** Binds the hands tab's controls. */
export function bindHandsControls() {}

/** Brings the hands tab up to date with the current project. */
export function refreshHandsControls() {}

/** Per-frame indicator of pressed hands, given the engine state. */
export function updateHandsIndicator(_state) {}

/** Sends the last keyboard-and-mouse status again (a window said hello). */
export function resendInputStatus() {}

/** Turns keyboard-and-mouse capture on or off. */
export async function setInputEnabled(_enabled) {}

// ---- camera mode ----

/** Binds the "Modo Câmera" section of the extras tab. */
export function setupCameraControls() {}

/** Brings the camera section up to date with the current settings. */
export function renderCameraControls() {}

// ---- updates (updater.js: initUpdater) ----

/** Binds updatesBtn and updatesDialog and starts the update check. */
export function setupUpdates() {}
