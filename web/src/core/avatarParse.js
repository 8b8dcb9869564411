// The avatar file parser, with nothing of the page in it: the import runs it in a
// worker (avatarFile.worker.js), so that a file of hundreds of megabytes never holds
// the page's thread; node tests and the builder use it directly.
import { normalizeProject, normalizeSettings, fitSettingsToControls, SLOT_KEYS } from './model.js';
import { newId, imagesUsed } from './storage.js';

export const FORMAT = 'vozimbra';
export const VERSION = 4;

/** A file the parser refuses; the message is the kind: "json", "formato" or "versao". */
export class AvatarFileError extends Error {
  constructor(kind) {
    super(kind);
    this.name = 'AvatarFileError';
  }
}

// ---- data URLs ----
// Decoded by hand: the pages' content security policy refuses fetch() of a data URL.

export function splitDataUrl(text) {
  const comma = text.indexOf(',');
  if (comma < 0) throw new Error('dataURL inválida');
  const header = text.slice(0, comma);
  return {
    header,
    body: text.slice(comma + 1),
    mime: header.startsWith('data:') ? header.slice(5).split(';')[0] : '',
    base64: header.includes(';base64'),
  };
}

export function bodyBytes({ body, base64 }) {
  if (!base64) return new TextEncoder().encode(decodeURIComponent(body));
  const binary = atob(body);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// Large images are made of Blobs of at most this many bytes, joined. A web view that
// registers each new Blob's bytes from the page's thread (WebKit does so for a worker's
// Blobs too) then holds that thread for one piece at a time, never for the whole image.
const BLOB_PIECE = 4 << 20;

function blobOf(bytes, type) {
  if (bytes.length <= BLOB_PIECE) return new Blob([bytes], { type });
  const pieces = [];
  for (let at = 0; at < bytes.length; at += BLOB_PIECE) pieces.push(new Blob([bytes.subarray(at, at + BLOB_PIECE)]));
  return new Blob(pieces, { type });
}

/** The image a data URL holds; its type without parameters such as a character set. */
export function dataUrlToBlob(text) {
  const parts = splitDataUrl(String(text));
  if (!parts.mime.startsWith('image/')) throw new Error('não é imagem');
  return blobOf(bodyBytes(parts), parts.mime);
}

/**
 * An avatar file's project (an own avatar) and its images under fresh ids, and how
 * many of the file's images it dropped: {project, images, dropped}. `current` holds
 * the machine settings in effect, which the project takes over. Throws
 * AvatarFileError when the text is no avatar file this version can read.
 */
export function parseAvatarFile(text, current) {
  const steps = parseSteps(text, current);
  let step = steps.next();
  while (!step.done) step = steps.next();
  return step.value;
}

// The parse, pausing after each decoded image (the page's own parse yields there).
export function* parseSteps(text, current) {
  let data;
  try {
    data = JSON.parse(text);
  } catch {
    throw new AvatarFileError('json');
  }
  if (data === null || typeof data !== 'object' || data.format !== FORMAT) throw new AvatarFileError('formato');
  if (typeof data.version === 'number' && data.version > VERSION) throw new AvatarFileError('versao');

  // A member that is not an image data URL is dropped, with its uses.
  const decoded = new Map();
  const listed = data.images !== null && typeof data.images === 'object';
  const given = listed ? Object.keys(data.images) : [];
  if (listed) {
    for (const [id, value] of Object.entries(data.images)) {
      if (typeof value !== 'string') continue;
      try {
        decoded.set(id, dataUrlToBlob(value));
      } catch {
        // not an image
      }
      yield;
    }
  }

  const project = normalizeProject({
    template: 'custom',
    rig: data.rig,
    expressions: data.expressions,
    active: data.active,
    settings: data.settings,
  });
  // Stored projects keep what they hold; a file from elsewhere is brought into what
  // the controls can show and change.
  fitSettingsToControls(project.settings);
  const machine = normalizeSettings(current);
  project.settings.source = machine.source;
  project.settings.micId = machine.micId;
  project.settings.input.enabled = false;
  project.settings.stageWindow = { ...machine.stageWindow };

  // Without an images member, the file's images are those its layers name.
  if (!listed) given.push(...imagesUsed(project));
  for (const expression of project.expressions) {
    for (const slot of SLOT_KEYS) expression.layers[slot] = expression.layers[slot].filter((id) => decoded.has(id));
  }
  const used = imagesUsed(project);
  const fresh = new Map();
  const images = new Map();
  for (const [id, blob] of decoded) {
    if (!used.has(id)) continue;
    const next = newId();
    fresh.set(id, next);
    images.set(next, blob);
  }
  for (const expression of project.expressions) {
    for (const slot of SLOT_KEYS) expression.layers[slot] = expression.layers[slot].map((id) => fresh.get(id));
  }
  // Images of the file that the avatar does not get: not decoded, or used by no
  // expression that could be read.
  const dropped = given.filter((id) => !fresh.has(id)).length;
  return { project, images, dropped };
}

/**
 * Takes images out of a parsed file's avatar: out of `images` and out of every layer.
 * The import uses it for the images that fail the check made on the page.
 */
export function dropImages({ project, images }, ids) {
  for (const id of ids) images.delete(id);
  for (const expression of project.expressions) {
    for (const slot of SLOT_KEYS) expression.layers[slot] = expression.layers[slot].filter((id) => images.has(id));
  }
}

/** A chosen file that could not be read; the message is the reader's. */
export class AvatarFileReadError extends Error {
  constructor(message) {
    super(message);
    this.name = 'AvatarFileReadError';
  }
}

/** The source that asks the app's own dialog for the file (`import_avatar`). */
export const ASK_APP = Object.freeze({ ask: 'import_avatar' });

/**
 * The text of `source`: the text itself, a chosen file (a Blob), or ASK_APP, which
 * `askApp` answers (the text, or null when the user cancelled). A file that cannot be
 * read, or a dialog that fails, gives AvatarFileReadError with the reader's message.
 */
export async function avatarFileText(source, askApp) {
  if (typeof source === 'string') return source;
  try {
    return source?.ask === ASK_APP.ask ? await askApp() : await source.text();
  } catch (err) {
    throw new AvatarFileReadError(typeof err === 'string' ? err : String(err?.message ?? err));
  }
}

/**
 * One parse as the import's worker runs it: `source` (see avatarFileText) with the
 * machine settings `current`. Answers {project, images}; {cancelled: true} when the
 * user cancelled the app's dialog; {refused: kind} for a file the parser refuses
 * (AvatarFileError); {unreadable: message} for a file that cannot be read or a dialog
 * that fails; {failure: message} for any other error.
 */
export async function parseRequest({ source, current }, askApp) {
  try {
    const text = await avatarFileText(source, askApp);
    if (text === null || text === undefined) return { cancelled: true };
    return parseAvatarFile(text, current);
  } catch (err) {
    if (err instanceof AvatarFileError) return { refused: err.message };
    if (err instanceof AvatarFileReadError) return { unreadable: err.message };
    return { failure: String(err?.message ?? err) };
  }
}

/** The parse's outcome from a parseRequest answer: the result, null when cancelled, or the error it stood for. */
export function parseAnswer(answer) {
  if (answer && answer.cancelled === true) return null;
  if (answer && typeof answer.refused === 'string') throw new AvatarFileError(answer.refused);
  if (answer && typeof answer.unreadable === 'string') throw new AvatarFileReadError(answer.unreadable);
  if (answer && answer.failure !== undefined) throw new Error(answer.failure);
  if (!answer || !(answer.images instanceof Map) || !answer.project) throw new Error('resposta inválida do leitor de avatar');
  return { ...answer, dropped: Number.isInteger(answer.dropped) && answer.dropped > 0 ? answer.dropped : 0 };
}
