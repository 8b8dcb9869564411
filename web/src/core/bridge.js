// The pages' one road to the native side. Inside the app every wrapper calls a native
// command through the framework's bridge object; in a plain browser the same wrappers
// fall back to pop-ups, a file input, a download link, or nothing.

const POPUP_BLOCKED = 'O navegador bloqueou a janela. Libere pop-ups para esta página.';
const APP_ONLY = 'Disponível só no app instalado.';
const BAD_LINK = 'Endereço inválido.';
const INPUT_OFF = 'O módulo de teclado e mouse está desativado nesta versão.';

// Plain browser: the stage pop-up opened by stageOpen, or null.
let stagePopup = null;
// Capture subscriptions: release functions and a stop callback. inputStart always
// refuses, so these stay empty; inputStop still honours them.
const captureReleases = [];
let captureStop = null;

/** True when the page runs inside the app (the framework's bridge object is there). */
export function inApp() {
  return Boolean(globalThis.__VOZIMBRA_BRIDGE__);
}

function invoke(name, args, options) {
  return globalThis.__VOZIMBRA_BRIDGE__.invokeCommand(name, args, options);
}

function listen(event, callback) {
  return globalThis.__VOZIMBRA_BRIDGE__.listenAppEvent(event, (e) => callback(e.payload));
}

export async function appInfo() {
  return inApp() ? invoke('app_info') : null;
}

export async function openDataFolder() {
  return inApp() ? invoke('open_data_folder') : null;
}

export async function openSystemSettings(kind) {
  if (!inApp()) throw new Error(APP_ONLY);
  await invoke('open_system_settings', { kind });
}

export async function openLink(url) {
  if (typeof url !== 'string' || !url.startsWith('https://')) throw new Error(BAD_LINK);
  if (inApp()) {
    await invoke('open_link', { url });
    return;
  }
  window.open(url, '_blank', 'noopener');
}

export async function settingsOpen() {
  if (inApp()) {
    await invoke('settings_open');
    return;
  }
  // The browser reuses the named window while it is open.
  const win = window.open('configuracoes.html', 'vozimbra-config', 'popup,width=560,height=720');
  if (!win) throw new Error(POPUP_BLOCKED);
  win.focus();
}

export async function stageOpen(onTop) {
  if (inApp()) {
    await invoke('stage_open', { onTop });
    return;
  }
  if (stagePopup && !stagePopup.closed) {
    stagePopup.focus();
    return;
  }
  stagePopup = window.open('palco.html', 'vozimbra-palco', 'popup,width=540,height=810');
  if (!stagePopup) throw new Error(POPUP_BLOCKED);
}

export async function stageClose() {
  if (inApp()) {
    await invoke('stage_close');
    return;
  }
  if (stagePopup) stagePopup.close();
  stagePopup = null;
}

export async function stageSetOnTop(onTop) {
  if (inApp()) await invoke('stage_set_on_top', { onTop });
}

/** Calls back with true or false whenever the stage window opens or closes. */
export function onStageState(callback) {
  if (inApp()) {
    listen('palco-estado', callback);
    return;
  }
  // No events from a pop-up: look at it every 400 ms and report changes only.
  let last = false;
  setInterval(() => {
    const open = Boolean(stagePopup && !stagePopup.closed);
    if (open !== last) {
      last = open;
      callback(open);
    }
  }, 400);
}

/**
 * The chosen avatar file, or null when the user cancelled: its text in the app; in a
 * plain browser the chosen File itself, which the import reads in its worker (read
 * here, hundreds of megabytes of text held the page for seconds).
 */
export async function importAvatar(fileInput) {
  if (inApp()) return invoke('import_avatar');
  return new Promise((resolve, reject) => {
    const answer = () => {
      fileInput.removeEventListener('change', answer);
      fileInput.removeEventListener('cancel', answer);
      const file = fileInput.files && fileInput.files[0];
      fileInput.value = ''; // the same file can be chosen again
      if (!file) resolve(null);
      else resolve(file);
    };
    fileInput.addEventListener('change', answer);
    fileInput.addEventListener('cancel', answer);
    fileInput.click();
  });
}

/**
 * `import_avatar` asked for over the IPC scheme, as the import's worker does: the
 * file's text, or null when the user cancelled; fails with the command's error text.
 * The answer is read and parsed where this runs: handed to the page as one string, a
 * file of hundreds of megabytes held the page's thread for seconds.
 */
export async function importAvatarOverIpc() {
  const res = await fetch('ipc://localhost/import_avatar', { method: 'POST' });
  const text = await res.text();
  if (!res.ok) throw text;
  return text === '' ? null : JSON.parse(text);
}

/** {status: "saved", path} or {status: "cancelled"}; a plain browser only knows "saved". */
export async function exportAvatar(contents, suggestedName) {
  if (inApp()) {
    const path = await invoke('export_avatar', { contents, suggestedName });
    return typeof path === 'string' && path !== '' ? { status: 'saved', path } : { status: 'cancelled' };
  }
  const href = URL.createObjectURL(new Blob([contents], { type: 'application/json' }));
  const link = document.createElement('a');
  link.href = href;
  link.download = suggestedName;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(href), 5000);
  return { status: 'saved' };
}

export async function obsInfo() {
  return inApp() ? invoke('obs_info') : null;
}

export async function obsSetProject(project) {
  if (inApp()) await invoke('obs_set_project', { project });
}

export async function obsPutImage(id, blob) {
  if (!inApp()) return;
  // Bytes, never the Blob itself: the web view cannot send a Blob body to the app.
  const bytes = new Uint8Array(await blob.arrayBuffer());
  await invoke('obs_put_image', bytes, {
    headers: { 'x-id': String(id), 'x-mime': blob.type || 'application/octet-stream' },
  });
}

export async function obsLevels(level, centroid) {
  if (inApp()) await invoke('obs_levels', { level, centroid });
}

/**
 * Loads the camera's face tracker in its hidden page of its own (app only), or keeps
 * the one already loading or loaded; resolves with that tracker's number.
 */
export async function trackerOpen() {
  if (!inApp()) throw new Error(APP_ONLY);
  return invoke('plugin:tracker|open');
}

/**
 * Calls back with the number of a tracker whose page ended by itself (its web process
 * crashed or was killed); the app has dropped it. Resolves with a function that stops
 * the calls.
 */
export async function onTrackerEnded(callback) {
  if (!inApp()) return () => {};
  return listen('tracker-ended', (payload) => callback(payload?.tracker));
}

/** Drops the hidden tracker page (app only; nothing elsewhere). */
export async function trackerClose() {
  if (inApp()) await invoke('plugin:tracker|close');
}

export async function obsCamera(pose) {
  if (inApp()) await invoke('obs_camera', { frame: JSON.stringify(pose) });
}

/** Calls back with each input frame {keys, buttons, moving} from the native capture. */
export function onInputFrame(callback) {
  if (inApp()) listen('input-frame', callback);
}

export async function inputStart(_handlers) {
  throw new Error(INPUT_OFF);
}

export async function inputStop() {
  if (inApp() && captureReleases.length > 0) {
    try {
      await invoke('input_stop');
    } catch {
      // Stopping is best effort: the subscriptions go either way.
    }
  }
  for (const release of captureReleases.splice(0)) release();
  if (captureStop) {
    const stop = captureStop;
    captureStop = null;
    stop();
  }
}
