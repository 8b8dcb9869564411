// Where projects, the avatar library and images live between runs: short records as
// JSON text in local storage, image blobs in IndexedDB. Only the main page writes;
// the other pages switch saving off when they load.
import { normalizeProject, SLOT_KEYS } from './model.js';
import { newId, cutText } from './ids.js';

export { newId };

export const PROFILE_KEY = 'vozimbra.profile.v1';
export const PROJECT_KEY_PREFIX = 'vozimbra.project.v2.';
export const LIBRARY_KEY_PREFIX = 'vozimbra.library.v1.';
export const LEGACY_PROJECT_KEY = 'vozimbra.project.v1';

/** The longest avatar name, in UTF-16 code units. */
export const AVATAR_NAME_MAX = 40;

const DB_NAME = 'vozimbra';
const STORE = 'images';
const DEFAULT_AVATAR_NAME = 'Meu avatar';
const DEFAULT_ACTIVE = 'builtin:parrot';

const SAVE_FAILED = 'Não foi possível salvar as configurações. Use Exportar avatar para guardar uma cópia.';
const IMAGE_SAVE_FAILED = 'As imagens funcionam agora, mas não vão ficar salvas: o armazenamento falhou. Use Exportar avatar para guardar.';
const TOAST_MS = 3600;
const THROTTLE_MS = 30000;

// Looked up at each use: tests install a stub, and a page without storage fails
// inside the operation, where the failure is handled, rather than at load.
const storage = () => globalThis.localStorage;

// ---- messages ----

let toastTimer = null;
let lastThrottled = -Infinity;

export function showToast(text) {
  const el = globalThis.document?.getElementById('toast');
  if (!el) {
    console.warn(text);
    return;
  }
  el.textContent = text;
  el.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove('show'), TOAST_MS);
}

/** Storage failures repeat on every save; the user hears of them at most every 30 s. */
export function showToastThrottled(text) {
  const now = performance.now();
  if (now - lastThrottled < THROTTLE_MS) return;
  lastThrottled = now;
  showToast(text);
}

// ---- profile ----

export function currentProfile() {
  try {
    return storage().getItem(PROFILE_KEY) || 'local';
  } catch {
    return 'local';
  }
}

export function setProfile(name) {
  try {
    storage().setItem(PROFILE_KEY, name || 'local');
  } catch {
    // Reading falls back to "local" as well, so a failed write changes nothing.
  }
}

const projectKey = () => PROJECT_KEY_PREFIX + currentProfile();
const libraryKey = () => LIBRARY_KEY_PREFIX + currentProfile();

// ---- library ----

const defaultLibrary = () => ({ active: DEFAULT_ACTIVE, avatars: [] });

function cleanName(name) {
  return cutText(String(name ?? '').trim(), AVATAR_NAME_MAX);
}

/** The stored library as written, or null when it is missing or not a library. */
function parseStoredLibrary(text) {
  let data;
  try {
    data = JSON.parse(text);
  } catch {
    return null;
  }
  return data && typeof data === 'object' && Array.isArray(data.avatars) ? data : null;
}

const isEntry = (entry) => entry && typeof entry === 'object' && typeof entry.id === 'string';

function cleanEntry({ id, name, project, ...rest }) {
  // Fields this version does not know are carried along.
  return {
    id,
    name: cutText(String(name || DEFAULT_AVATAR_NAME), AVATAR_NAME_MAX),
    project: normalizeProject(project),
    ...rest,
  };
}

function normalizeLibrary(text) {
  const data = parseStoredLibrary(text);
  if (!data) return defaultLibrary();
  return {
    active: typeof data.active === 'string' ? data.active : DEFAULT_ACTIVE,
    avatars: data.avatars.filter(isEntry).map(cleanEntry),
  };
}

function storedLibraryText(key) {
  try {
    return storage().getItem(key);
  } catch {
    return null;
  }
}

export function loadLibrary() {
  return normalizeLibrary(storedLibraryText(libraryKey()));
}

export function saveLibrary(library) {
  storage().setItem(libraryKey(), JSON.stringify(library));
}

export function addLibraryAvatar(name, project) {
  const library = loadLibrary();
  const stored = normalizeProject(project);
  stored.template = 'custom';
  const avatar = { id: newId(), name: cleanName(name) || DEFAULT_AVATAR_NAME, project: stored, updated: Date.now() };
  library.avatars.push(avatar);
  saveLibrary(library);
  return avatar;
}

export function setActiveAvatar(value) {
  const library = loadLibrary();
  library.active = value;
  saveLibrary(library);
}

export function renameAvatar(id, name) {
  const library = loadLibrary();
  const avatar = library.avatars.find((a) => a.id === id);
  const clean = cleanName(name);
  if (!avatar || !clean) return;
  avatar.name = clean;
  saveLibrary(library);
}

export function deleteAvatar(id) {
  const library = loadLibrary();
  library.avatars = library.avatars.filter((a) => a.id !== id);
  if (library.active === id) library.active = DEFAULT_ACTIVE;
  saveLibrary(library);
}

// The library as this page last wrote it in a save: its text and its normalised
// form. Every control change saves, and while the stored text is still the one
// written here the save reuses that form instead of checking every avatar again
// (head meshes included). Its entries are never changed in place.
let savedLibrary = { key: null, text: null, library: null };

/**
 * The active own avatar keeps a copy of the project as last saved. The library goes
 * back as `loadLibrary` reads it, normalised, with that entry replaced.
 */
export function updateActiveAvatar(project) {
  const key = libraryKey();
  const text = storedLibraryText(key);
  const known = savedLibrary.key === key && savedLibrary.text === text;
  const library = known ? savedLibrary.library : normalizeLibrary(text);
  const at = library.avatars.findIndex((entry) => entry.id === library.active);
  if (at < 0) return;
  const avatars = library.avatars.slice();
  avatars[at] = cleanEntry({ ...avatars[at], project, updated: Date.now() });
  const next = { active: library.active, avatars };
  const written = JSON.stringify(next);
  storage().setItem(key, written);
  savedLibrary = { key, text: written, library: next };
}

// ---- project ----

let saveDisabled = false;
let afterSave = () => {};

export function setSaveDisabled(flag) {
  saveDisabled = Boolean(flag);
}

export function setAfterSave(hook) {
  afterSave = hook;
}

export function loadProject() {
  try {
    return normalizeProject(JSON.parse(storage().getItem(projectKey())));
  } catch {
    return normalizeProject(null);
  }
}

export function saveProject(project) {
  if (saveDisabled) return false;
  try {
    storage().setItem(projectKey(), JSON.stringify(project));
    updateActiveAvatar(project);
  } catch {
    showToastThrottled(SAVE_FAILED);
    return false;
  }
  // The project is stored by now: a fault in the hook (sync, broadcast push) is
  // that code's own, not a storage failure, and must not claim the save failed.
  try {
    afterSave();
  } catch (err) {
    console.error(err);
  }
  return true;
}

export function loadLegacyProject() {
  const text = storage().getItem(LEGACY_PROJECT_KEY);
  if (text === null) return null;
  return normalizeProject(JSON.parse(text));
}

export function removeLegacyProject() {
  storage().removeItem(LEGACY_PROJECT_KEY);
}

// ---- images ----

export function imagesUsed(project) {
  const used = new Set();
  const expressions = Array.isArray(project?.expressions) ? project.expressions : [];
  for (const e of expressions) {
    for (const key of SLOT_KEYS) {
      const list = e?.layers?.[key];
      if (!Array.isArray(list)) continue;
      for (const id of list) if (typeof id === 'string') used.add(id);
    }
  }
  return used;
}

/**
 * Whether an avatar of any profile's library refers to the image. A library that
 * cannot be read counts as using everything, so nothing is deleted on a guess.
 */
export function imageInUse(id) {
  try {
    const store = storage();
    for (let i = 0; i < store.length; i++) {
      const key = store.key(i);
      if (key === null || !key.startsWith(LIBRARY_KEY_PREFIX)) continue;
      const text = store.getItem(key);
      const data = text === null ? {} : JSON.parse(text);
      if (data.avatars === undefined) continue;
      if (!Array.isArray(data.avatars)) return true;
      // imagesUsed reads any shape of project, so the avatars need no normalising
      // (which would check every head mesh again) just to list their ids.
      for (const avatar of data.avatars) {
        if (imagesUsed(avatar.project).has(id)) return true;
      }
    }
    return false;
  } catch {
    return true;
  }
}

let db = null;

export function openDb() {
  return new Promise((resolve) => {
    let settled = false;
    const settle = (ok) => {
      if (!settled) resolve(ok);
      settled = true;
    };
    let req;
    try {
      req = globalThis.indexedDB.open(DB_NAME, 1);
    } catch {
      settle(false);
      return;
    }
    req.onupgradeneeded = () => {
      const conn = req.result;
      if (!conn.objectStoreNames.contains(STORE)) conn.createObjectStore(STORE);
    };
    req.onsuccess = () => {
      if (settled) {
        req.result.close();
        return;
      }
      db = req.result;
      settle(true);
    };
    req.onerror = () => settle(false);
    req.onblocked = () => settle(false);
  });
}

/** One request on the image store; settles with its value, or null on any failure. */
function imageRequest(mode, makeRequest) {
  return new Promise((resolve) => {
    let tx;
    let req;
    try {
      tx = db.transaction(STORE, mode);
      req = makeRequest(tx.objectStore(STORE));
    } catch {
      resolve(null);
      return;
    }
    let value;
    req.onsuccess = () => {
      value = req.result ?? true;
      if (mode === 'readonly') resolve(value);
    };
    req.onerror = () => resolve(null);
    if (mode === 'readwrite') {
      tx.oncomplete = () => resolve(value ?? true);
      tx.onabort = () => resolve(null);
      tx.onerror = () => resolve(null);
    }
  });
}

export async function putImage(id, blob) {
  if (saveDisabled) return false;
  const ok = (await imageRequest('readwrite', (s) => s.put(blob, id))) !== null;
  if (!ok) showToastThrottled(IMAGE_SAVE_FAILED);
  return ok;
}

export async function getImage(id) {
  const value = await imageRequest('readonly', (s) => s.get(id));
  return typeof Blob !== 'undefined' && value instanceof Blob ? value : null;
}

export async function deleteImage(id) {
  if (saveDisabled || imageInUse(id)) return null;
  return imageRequest('readwrite', (s) => s.delete(id));
}
