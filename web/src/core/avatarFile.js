// Avatar files: one self-contained JSON text that carries an avatar between computers
// or into a backup (expressions, layers, head rig, settings and every image it uses,
// as data URLs). The main page builds the file from the project in use and parses
// files back into a new own avatar of the library.
import { $ } from './dom.js';
import { inApp, exportAvatar, importAvatar } from './bridge.js';
import { normalizeProject, getProject, setProject, currentSettings, SLOT_KEYS } from './model.js';
import {
  imagesUsed, saveProject, putImage, deleteImage, addLibraryAvatar, setActiveAvatar, showToast,
  loadLibrary, deleteAvatar,
} from './storage.js';
import {
  AvatarFileError, AvatarFileReadError, FORMAT, VERSION, splitDataUrl, bodyBytes, parseSteps, parseAnswer,
  avatarFileText, ASK_APP, dropImages,
} from './avatarParse.js';
import { checkImage, imageSizeText, IMAGE_LIMITS_TEXT } from './imageCheck.js';

export { AvatarFileError, dataUrlToBlob, parseAvatarFile } from './avatarParse.js';

export const AVATAR_FILE_NAME = 'meu-avatar.vozimbra.json';
const IMPORTED_NAME = 'Avatar importado';
const YIELD_AFTER_MS = 30;

const TEXT = {
  exportCancelled: 'Exportação cancelada.',
  exportedAt: 'Avatar exportado em ',
  exportedAs: 'Avatar exportado como ' + AVATAR_FILE_NAME + '.',
  exportFailed: 'Não foi possível exportar: ',
  openFailed: 'Não foi possível abrir o arquivo: ',
  newer: 'Esse avatar foi feito numa versão mais nova do Vozimbra.',
  notAvatar: 'Esse arquivo não é um avatar do Vozimbra.',
  saveCurrentFailed: 'Não foi possível guardar o personagem atual. Importação cancelada.',
  imagesFailed: 'Não foi possível guardar as imagens. O avatar anterior foi mantido.',
  libraryFailed: 'Não foi possível guardar o avatar importado. O avatar anterior foi mantido.',
  imported: 'Avatar importado.',
  importing: 'Importando…',
};

const plural = (n, one, many) => (n === 1 ? one : many);

/**
 * What an import says when it is done: "Avatar importado." when it kept every image of
 * the file, else how many it left out: `unread` that could not be read as images, and
 * `large` ({width, height}) beyond the bound on size.
 */
export function importedText(unread, large = []) {
  const n = large.length;
  if (unread === 0 && n === 0) return TEXT.imported;
  const unreadText = plural(unread, ' não pôde ser lida', ' não puderam ser lidas');
  const largeText = n === 1
    ? ' é grande demais (' + imageSizeText(large[0]) + ')'
    : ' são grandes demais (' + IMAGE_LIMITS_TEXT + ')';
  const images = (count) => count + plural(count, ' imagem', ' imagens');
  const left = (count) => plural(count, ' e ficou de fora.', ' e ficaram de fora.');
  if (n === 0) return 'Avatar importado, mas ' + images(unread) + unreadText + left(unread);
  if (unread === 0) return 'Avatar importado, mas ' + images(n) + largeText + left(n);
  return 'Avatar importado, mas ' + images(unread + n) + ' ficaram de fora: '
    + unread + unreadText + ' e ' + n + largeText + '.';
}

// The engine's image registry and built-in characters. Loaded on first use rather
// than imported, so that the pages that share this module do not load the engine
// (and its sprite sheets) for it; the main page, the only caller, has it already.
let engineModule = null;
const engine = () => (engineModule ??= import('../engine/layers.js'));

// ---- data URLs ----

function base64Of(bytes) {
  // In slices: one call with every byte as an argument overflows the stack.
  const parts = [];
  for (let i = 0; i < bytes.length; i += 0x8000) {
    parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)));
  }
  return btoa(parts.join(''));
}

/** The blob as a Base64 data URL, its type kept whole. */
export async function blobToDataUrl(blob) {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  return 'data:' + (blob.type || 'application/octet-stream') + ';base64,' + base64Of(bytes);
}

// A built-in image read as a fetch of its address would read it: the media type
// keeps its parameters ("image/svg+xml;charset=utf-8").
function builtinBlob(url) {
  const parts = splitDataUrl(url);
  const type = parts.header.slice('data:'.length).replace(';base64', '');
  return new Blob([bodyBytes(parts)], { type });
}

// ---- the file ----

/** The avatar file text of a project; the project itself is not changed. */
export async function buildAvatarFile(project) {
  const { imageBlob, TEMPLATE_LAYERS } = await engine();
  const p = normalizeProject(project);
  const images = new Map();
  if (p.template !== 'custom') {
    // A built-in character travels as an own avatar holding copies of its images.
    const layers = TEMPLATE_LAYERS[p.template] ?? {};
    for (const slot of SLOT_KEYS) {
      const urls = layers[slot] ?? [];
      for (let i = 0; i < urls.length; i++) {
        const id = `builtin-${p.template}-${slot}-${i}`;
        p.expressions[0].layers[slot].push(id);
        images.set(id, await blobToDataUrl(builtinBlob(urls[i])));
      }
    }
  }
  for (const expression of p.expressions) {
    for (const slot of SLOT_KEYS) {
      for (const id of expression.layers[slot]) {
        if (images.has(id)) continue;
        // Ids whose image this page does not hold get no entry and drop out on import.
        const blob = imageBlob(id);
        if (blob) images.set(id, await blobToDataUrl(blob));
      }
    }
  }
  // The machine settings stay on this computer.
  const { source, micId, stageWindow, input, ...avatarSettings } = p.settings;
  const { enabled, ...hands } = input;
  const file = { format: FORMAT, version: VERSION };
  if (p.rig) file.rig = p.rig;
  file.expressions = p.expressions;
  file.active = p.active;
  file.settings = { ...avatarSettings, input: hands };
  file.images = Object.fromEntries(images);
  return JSON.stringify(file);
}

// The page's own parse, where no worker can run it (node): a file with many large
// images takes seconds to decode, so the page gets its turn between images.
async function parseAvatarFileYielding(source, current) {
  const text = await avatarFileText(source, () => importAvatar(null));
  if (text === null || text === undefined) return null;
  const steps = parseSteps(text, current);
  let since = performance.now();
  let step = steps.next();
  while (!step.done) {
    if (performance.now() - since > YIELD_AFTER_MS) {
      await new Promise((ok) => setTimeout(ok, 0));
      since = performance.now();
    }
    step = steps.next();
  }
  return step.value;
}

// The worker is named here so that the build packs it (assets/avatarFile.worker-<hash>.js).
function createParseWorker() {
  return new Worker(new URL('../avatarFile.worker.js', import.meta.url), { type: 'module' });
}

// The import's parse in a worker of its own: reading hundreds of megabytes as JSON and
// decoding one large image are single steps that no yield could split, and they held
// the page for seconds. The file is read there too: in the app the worker asks for it
// (ASK_APP), in a plain browser it gets the chosen File. The images come back as
// Blobs, whose bytes are not copied back to the page. Answers null when the user
// cancelled the app's dialog. A worker that cannot start leaves it all to the page.
function parseOffPage(source, current) {
  if (typeof Worker !== 'function') return parseAvatarFileYielding(source, current);
  let worker;
  try {
    worker = createParseWorker();
  } catch (err) {
    console.error('avatar file worker', err);
    return parseAvatarFileYielding(source, current);
  }
  return new Promise((resolve, reject) => {
    worker.onmessage = ({ data }) => {
      worker.terminate();
      try {
        resolve(parseAnswer(data));
      } catch (err) {
        reject(err);
      }
    };
    worker.onmessageerror = () => {
      worker.terminate();
      reject(new Error('resposta ilegível do leitor de avatar'));
    };
    worker.onerror = (event) => {
      event.preventDefault?.();
      worker.terminate();
      console.error('avatar file worker', event.message ?? event);
      parseAvatarFileYielding(source, current).then(resolve, reject);
    };
    worker.postMessage({ source, current });
  });
}

// ---- the library tab's buttons ----

let afterImport = () => {};

const messageOf = (err) => err?.message ?? String(err);

/** Binds the export and import buttons; hook runs after each import (refresh of all views). */
export function setupAvatarFile(hook) {
  afterImport = typeof hook === 'function' ? hook : () => {};
  $('#exportBtn').addEventListener('click', () => void exportCurrentAvatar());
  $('#importBtn').addEventListener('click', () => void importAvatarFromFile());
}

export async function exportCurrentAvatar() {
  const button = $('#exportBtn');
  button.disabled = true;
  try {
    const text = await buildAvatarFile(getProject());
    const result = await exportAvatar(text, AVATAR_FILE_NAME);
    if (result.status === 'cancelled') showToast(TEXT.exportCancelled);
    else if (result.path) showToast(TEXT.exportedAt + result.path);
    else showToast(TEXT.exportedAs);
  } catch (err) {
    showToast(TEXT.exportFailed + messageOf(err));
  } finally {
    button.disabled = false;
  }
}

function forgetImported(id, previousActive) {
  try {
    deleteAvatar(id);
    setActiveAvatar(previousActive);
  } catch {
    // Storage refuses even this: the page runs on the project in memory.
  }
}

// One import at a time: a large file takes seconds to read and store, and the button
// tells the user so meanwhile.
let importing = false;

export async function importAvatarFromFile() {
  if (importing) return;
  importing = true;
  const button = $('#importBtn');
  const label = button.textContent;
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  button.textContent = TEXT.importing;
  try {
    await importNow();
  } finally {
    importing = false;
    button.disabled = false;
    button.removeAttribute('aria-busy');
    button.textContent = label;
  }
}

async function importNow() {
  let text;
  try {
    // In the app the parse's worker opens the dialog itself (see parseOffPage).
    text = inApp() && typeof Worker === 'function' ? ASK_APP : await importAvatar(inApp() ? null : $('#importFile'));
  } catch (err) {
    showToast(TEXT.openFailed + messageOf(err));
    return;
  }
  if (text === null || text === undefined) return;

  let parsed;
  try {
    parsed = await parseOffPage(text, currentSettings());
  } catch (err) {
    if (err instanceof AvatarFileReadError) showToast(TEXT.openFailed + messageOf(err));
    else showToast(err instanceof AvatarFileError && err.message === 'versao' ? TEXT.newer : TEXT.notAvatar);
    return;
  }
  if (parsed === null) return; // the app's dialog was cancelled
  const large = await dropUnfitImages(parsed);

  // From here the project in use is saved and then replaced: image adds wait.
  const layers = await engine();
  const release = await layers.holdImageAdds();
  try {
    await replaceWithImported(parsed, layers, importedText(parsed.dropped, large));
  } finally {
    release();
  }
}

/**
 * The layer editor's check for every image of a parsed file, before anything is stored
 * or drawn: one that does not load as an image is dropped and counted in
 * `parsed.dropped`, one beyond the bound on size dropped and given back ({width,
 * height}). One image at a time, so that the page keeps its turns.
 */
async function dropUnfitImages(parsed) {
  const unfit = [];
  const large = [];
  for (const [id, blob] of parsed.images) {
    const { fault, width, height } = await checkImage(blob);
    if (fault === null) continue;
    unfit.push(id);
    if (fault === 'large') large.push({ width, height });
    else parsed.dropped++;
  }
  if (unfit.length > 0) dropImages(parsed, unfit);
  return large;
}

async function replaceWithImported({ project, images }, { registerImage, releaseImage, recomputeUsingBuiltin }, done) {
  const previous = getProject();
  if (!saveProject(previous)) {
    showToast(TEXT.saveCurrentFailed);
    return;
  }
  const before = imagesUsed(previous);
  const previousActive = loadLibrary().active;

  // A failed import takes back what it stored; the store keeps what a library avatar
  // still refers to (a library that could not be put back).
  const stored = [];
  const unstore = () => Promise.all(stored.map((id) => releaseImage(id)));
  for (const [id, blob] of images) {
    registerImage(id, blob);
    stored.push(id);
    if (!(await putImage(id, blob))) {
      await unstore();
      showToast(TEXT.imagesFailed);
      return;
    }
  }

  let avatar;
  try {
    avatar = addLibraryAvatar(IMPORTED_NAME, project);
    setActiveAvatar(avatar.id);
  } catch {
    // The library could not be written: the avatar in use stays, as when the images fail.
    if (avatar) forgetImported(avatar.id, previousActive);
    await unstore();
    showToast(TEXT.libraryFailed);
    return;
  }
  setProject(project);
  if (!saveProject(project)) {
    // The imported avatar is not kept half-stored: the library and the stored project
    // go back to the avatar that was in use.
    setProject(previous);
    forgetImported(avatar.id, previousActive);
    saveProject(previous);
    await unstore();
    recomputeUsingBuiltin();
    showToast(TEXT.libraryFailed);
    return;
  }

  // Images of the avatar that was in use and that nothing uses any more; the store
  // keeps every image that a library avatar still refers to.
  const now = imagesUsed(project);
  await Promise.all([...before].filter((id) => !now.has(id)).map((id) => deleteImage(id)));

  recomputeUsingBuiltin();
  afterImport();
  showToast(done);
}
