// The "Avatares" tab: own avatars and built-in models, switching the avatar in use,
// and the creation card at the top of the "Camadas" tab.
import { updatePreviewName } from './shell.js';

let switching = false;

/** Whether an avatar switch is running (the preview does not draw meanwhile). */
export function switchRunning() {
  return switching;
}

export function renderLibrary() {
  updatePreviewName();
}

export function renderCreateCard() {}

export function bindLibrary() {}

export function bindCreateCard() {}
