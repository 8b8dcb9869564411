// Image layers: the registry that turns image ids into URLs the layers can show,
// the choice of a slot's images for the current frame, the layer editor's edits,
// and the built-in characters, whose layers are windows cut from one sprite sheet.
import { getProject, activeExpression, emptyLayers } from '../core/model.js';
import { newId, putImage, saveProject, imageInUse, imagesUsed, deleteImage } from '../core/storage.js';
import { checkImage, storedImageTooLarge } from '../core/imageCheck.js';

export const TEMPLATE_NAMES = Object.freeze({ parrot: 'Papagaio', ghost: 'Fantasma', robot: 'Robô' });

const BUILTIN_PREFIX = 'builtin:';

/** The built-in character that a library value ("builtin:" + key) names, or null. */
export function builtinTemplateKey(value) {
  const text = String(value);
  if (!text.startsWith(BUILTIN_PREFIX)) return null;
  const key = text.slice(BUILTIN_PREFIX.length);
  return Object.hasOwn(TEMPLATE_NAMES, key) ? key : null;
}

/** Where cells 0..4 of each sheet sit in the 512 x 512 layer, [x, y]. */
export const TEMPLATE_OFFSETS = Object.freeze({
  parrot: [[0, 0], [7, 0], [13, 0], [1, 2], [8, 2]],
  ghost: [[0, 0], [6, 0], [15, 0], [1, 9], [6, 8]],
  robot: [[0, 0], [2, 0], [3, 0], [0, 1], [2, 1]],
});

/** The parts of the layer that the mouth and the closed-eyes layers show, [x, y, w, h]. */
export const TEMPLATE_MASKS = Object.freeze({
  parrot: { mouth: [218, 170, 116, 132], eyes: [[200, 124, 67, 62], [280, 124, 67, 62]] },
  ghost: { mouth: [240, 213, 130, 105], eyes: [[212, 141, 174, 74]] },
  robot: { mouth: [233, 188, 100, 54], eyes: [[171, 120, 207, 69]] },
});

const CELL = 512;
const SVG_NS = 'http://www.w3.org/2000/svg';
const FULL_POSE_ATTR = 'data-vozimbra-full-pose="true"';
const FULL_POSE_ENCODED = 'data-vozimbra-full-pose%3D%22true%22';

/**
 * One built-in layer: a 512 x 512 SVG that shows cell `cell` of the sheet, moved
 * by `offset`, and, with `rects`, only inside those rectangles.
 */
export function templateLayerSvg(sheetUrl, cell, offset, rects = null) {
  const [ox, oy] = offset;
  const vx = (cell % 3) * CELL;
  const vy = Math.floor(cell / 3) * CELL;
  let svg = `<svg xmlns="${SVG_NS}" width="${CELL}" height="${CELL}" viewBox="0 0 ${CELL} ${CELL}">`;
  if (rects) {
    svg += `<defs><mask id="face" maskUnits="userSpaceOnUse" x="0" y="0" width="${CELL}" height="${CELL}">`;
    for (const [x, y, w, h] of rects) svg += `<rect x="${x}" y="${y}" width="${w}" height="${h}" fill="white"/>`;
    svg += '</mask></defs><g mask="url(#face)">';
  } else {
    svg += '<g>';
  }
  svg += `<svg x="${ox}" y="${oy}" width="${CELL}" height="${CELL}" viewBox="${vx} ${vy} ${CELL} ${CELL}">`;
  svg += `<image href="${sheetUrl}" width="1536" height="1024"/></svg></g></svg>`;
  return 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(svg);
}

/**
 * Gives `layers[slot]` a one-URL list that is made when first read. Every such URL
 * carries a whole copy of its sheet (about 150 kB), and a page shows only a few of
 * them: the stage and broadcast pages those of one character, or none.
 */
function lazyLayer(layers, slot, makeUrl) {
  Object.defineProperty(layers, slot, {
    configurable: true,
    enumerable: true,
    get() {
      const urls = [makeUrl()];
      Object.defineProperty(layers, slot, { value: urls, writable: true, configurable: true, enumerable: true });
      return urls;
    },
  });
}

/** The layers of each built-in character whose sheet is given ({template: PNG data URL}). */
export function buildTemplateLayers(sheets) {
  const out = {};
  for (const [template, sheet] of Object.entries(sheets)) {
    const offsets = TEMPLATE_OFFSETS[template];
    const masks = TEMPLATE_MASKS[template];
    if (!offsets || !masks || !sheet) continue;
    const layers = emptyLayers();
    lazyLayer(layers, 'base', () => templateLayerSvg(sheet, 0, offsets[0]));
    lazyLayer(layers, 'm0', () => templateLayerSvg(sheet, 0, offsets[0], [masks.mouth]));
    lazyLayer(layers, 'm1', () => templateLayerSvg(sheet, 1, offsets[1], [masks.mouth]));
    lazyLayer(layers, 'm2', () => templateLayerSvg(sheet, 2, offsets[2], [masks.mouth]));
    lazyLayer(layers, 'm3', () => templateLayerSvg(sheet, 3, offsets[3], [masks.mouth]));
    lazyLayer(layers, 'eyesClosed', () => templateLayerSvg(sheet, 4, offsets[4], masks.eyes));
    out[template] = layers;
  }
  return out;
}

/**
 * The built-in characters' layers. Empty until the sheets are installed (the engine
 * does that when it loads; node tests install stand-ins).
 */
export const TEMPLATE_LAYERS = { parrot: emptyLayers(), ghost: emptyLayers(), robot: emptyLayers() };

// The built-in character whose layers are held ready, their images, and when all are.
let ready = { template: null, images: [], done: Promise.resolve() };

export function installTemplateSheets(sheets) {
  Object.assign(TEMPLATE_LAYERS, buildTemplateLayers(sheets));
  ready = { template: null, images: [], done: Promise.resolve() };
}

/** The character held ready (or null) and a promise of when its layers have loaded. */
export function templateLayersReady() {
  return { template: ready.template, done: ready.done };
}

/**
 * Readies every layer of built-in character `template` (null: none), one layer per
 * task. A layer is an SVG that is parsed when first fetched (about 15 ms here), and
 * that fetch ends the frame that first shows it; ready, it is taken from the cache.
 * Only the character shown is held, so another one's documents can go. Resolves once
 * every layer has loaded, or another character was asked for.
 */
export function readyTemplateLayers(template) {
  if (ready.template === template) return ready.done;
  const layers = template === null ? null : TEMPLATE_LAYERS[template];
  const mine = { template, images: [], done: Promise.resolve() };
  ready = mine;
  if (!layers || typeof Image !== 'function') return mine.done;
  const slots = Object.keys(layers);
  let next = 0;
  mine.done = new Promise((finished) => {
    const step = () => {
      if (ready !== mine) {
        finished();
        return;
      }
      while (next < slots.length) {
        const urls = layers[slots[next++]];
        for (const url of urls) {
          const img = new Image();
          img.src = url;
          mine.images.push(img);
        }
        if (urls.length > 0) break;
      }
      if (next < slots.length) setTimeout(step, 0);
      else finished(Promise.all(mine.images.map((img) => img.decode().catch(() => {}))));
    };
    setTimeout(step, 0);
  });
  return mine.done;
}

// ---- registry ----

export const imageRegistry = { images: new Map(), fullPoses: new Set() };

// The full-pose tests still running, by URL: until one ends, the engine cannot tell how
// its image is drawn, and so does not show it yet.
const checking = new Map();

/** The full-pose test of a registered image's URL while it runs, else null. */
export function imageChecked(url) {
  return checking.get(url) ?? null;
}

/**
 * Makes an image id displayable. Resolves once the full-pose test of an SVG is
 * done; until then the image counts as an ordinary one.
 */
export function registerImage(id, blob) {
  const { images, fullPoses } = imageRegistry;
  const old = images.get(id);
  if (old) {
    URL.revokeObjectURL(old.url);
    fullPoses.delete(old.url);
  }
  const url = URL.createObjectURL(blob);
  images.set(id, { url, blob });
  if (typeof Image === 'function') {
    // Decoded before a layer first shows it.
    const img = new Image();
    img.src = url;
  }
  if (!String(blob?.type ?? '').includes('svg')) return Promise.resolve();
  const check = Promise.resolve()
    .then(() => blob.text())
    .then((text) => {
      // A re-registration in the meantime wins.
      if (text.includes(FULL_POSE_ATTR) && images.get(id)?.url === url) fullPoses.add(url);
    })
    .catch(() => {})
    .finally(() => checking.delete(url));
  checking.set(url, check);
  return check;
}

// Stored images whose header declares a size beyond the bound, by id (an id always
// names the same image): asked once per page, not at every reload of the project.
const storedTooLarge = new Set();

/**
 * Registers an image read from the image store, unless its header declares a size
 * beyond the bound: such an image (stored before adds and imports checked the size)
 * would hold the page for minutes at every drawing. It stays in the store and in its
 * avatar's layers, and is skipped like an image whose blob is missing. Gives whether
 * the image was registered.
 */
export async function registerStoredImage(id, blob) {
  if (storedTooLarge.has(id)) return false;
  const large = await storedImageTooLarge(blob);
  if (large) {
    storedTooLarge.add(id);
    console.warn(`imagem ${id} não é mostrada: ${large.width} × ${large.height} pixels`);
    return false;
  }
  await registerImage(id, blob);
  return true;
}

export function hasImage(id) {
  return imageRegistry.images.has(id);
}

export function imageUrl(id) {
  return imageRegistry.images.get(id)?.url ?? null;
}

export function imageBlob(id) {
  return imageRegistry.images.get(id)?.blob ?? null;
}

// Whether an SVG data URL is a whole drawing, read once per URL: a built-in layer's
// URL carries its whole sheet, and the mouth's is asked about on every frame.
const dataFullPose = new Map();
const MAX_DATA_FULL_POSE = 64;

export function isFullPose(url) {
  if (typeof url !== 'string') return false;
  if (imageRegistry.fullPoses.has(url)) return true;
  if (!url.startsWith('data:image/svg+xml')) return false;
  let full = dataFullPose.get(url);
  if (full === undefined) {
    full = url.includes(FULL_POSE_ENCODED);
    if (dataFullPose.size >= MAX_DATA_FULL_POSE) dataFullPose.clear();
    dataFullPose.set(url, full);
  }
  return full;
}

/**
 * Forgets an image that neither the current project nor any library avatar uses.
 * Resolves when the image store has answered (see deleteImage).
 */
export function releaseImage(id) {
  if (imagesUsed(getProject()).has(id) || imageInUse(id)) return Promise.resolve(null);
  const deleted = deleteImage(id);
  const entry = imageRegistry.images.get(id);
  if (entry) {
    URL.revokeObjectURL(entry.url);
    imageRegistry.fullPoses.delete(entry.url);
    imageRegistry.images.delete(id);
  }
  return deleted;
}

// ---- what shows ----

let builtin = true;

export function usingBuiltin() {
  return builtin;
}

export function recomputeUsingBuiltin() {
  const p = getProject();
  builtin = p.template !== 'custom' && ![...imagesUsed(p)].some((id) => imageRegistry.images.has(id));
  return builtin;
}

function registeredUrls(ids) {
  const out = [];
  for (const id of ids ?? []) {
    const entry = imageRegistry.images.get(id);
    if (entry) out.push(entry.url);
  }
  return out;
}

/** The URLs shown for a slot now; an expression inherits empty slots from the first. */
export function slotImages(slot) {
  const p = getProject();
  if (builtin) return [...(TEMPLATE_LAYERS[p.template]?.[slot] ?? [])];
  const expr = activeExpression();
  let urls = registeredUrls(expr.layers[slot]);
  if (urls.length === 0 && expr !== p.expressions[0]) urls = registeredUrls(p.expressions[0].layers[slot]);
  return urls;
}

/**
 * What the base, eyes and mouth layers show this frame. A full-pose mouth image is
 * a whole drawing: it hides base and eyes, and gives way during a blink only to a
 * closed-eyes image that is a whole drawing too.
 */
export function composeLayers(base, eyesOpen, mouth, closed, eyesClosed) {
  if (mouth && isFullPose(mouth)) {
    const blink = closed && eyesClosed && isFullPose(eyesClosed);
    return { base: null, eyes: null, mouth: blink ? eyesClosed : mouth };
  }
  return {
    base: base ?? null,
    eyes: (closed && eyesClosed ? eyesClosed : eyesOpen) ?? null,
    mouth: mouth ?? null,
  };
}

// ---- edits of the active expression (layer editor) ----

// Adds running, and how many replacements of the project in use (an avatar switch,
// an import) hold adds off. An add stores its images one by one into the project that
// was in use when it began; were that project replaced meanwhile, they would go into
// an object nobody saves any more.
const addsRunning = new Set();
let addsHeld = 0;

/**
 * Holds image adds off while the caller replaces the project in use: adds asked for
 * from now on are refused, and the promise resolves once the adds already running
 * have saved their project. Gives the function that lets adds run again.
 */
export async function holdImageAdds() {
  addsHeld++;
  let held = true;
  const release = () => {
    if (held) addsHeld--;
    held = false;
  };
  await Promise.allSettled([...addsRunning]);
  return release;
}

/**
 * Adds image files to a slot of the expression active when called, even when the user
 * picks another expression while they are stored. Every file is checked first
 * (checkImage): one that does not load as an image is left out and named in `broken`,
 * one beyond the bound on size in `large` ({name, width, height}). Gives {images,
 * added, broken, large, refused}: how many files passed, and how many of them the
 * avatar keeps: all of them, or none when the add was refused (`refused`: the avatar
 * in use was being replaced) or the expression went away while they were stored, in
 * which case what was stored of them is removed again.
 */
export async function addImages(slot, files) {
  const typed = Array.from(files ?? []).filter((f) => typeof f?.type === 'string' && f.type.startsWith('image/'));
  const project = getProject();
  const target = activeExpression();
  const list = [];
  const broken = [];
  const large = [];
  for (const file of typed) {
    const { fault, width, height } = await checkImage(file);
    const name = typeof file.name === 'string' ? file.name : '';
    if (fault === null) list.push(file);
    else if (fault === 'large') large.push({ name, width, height });
    else broken.push(name);
  }
  const result = { images: list.length, added: 0, broken, large, refused: false };
  if (list.length === 0) return result;
  if (addsHeld > 0 || getProject() !== project) return { ...result, refused: true };
  const run = storeAddedImages(slot, list, project, target);
  addsRunning.add(run);
  try {
    result.added = await run;
  } finally {
    addsRunning.delete(run);
  }
  return result;
}

async function storeAddedImages(slot, files, project, target) {
  const stillThere = () => getProject() === project && project.expressions.includes(target);
  const ids = [];
  for (const file of files) {
    if (!stillThere()) break;
    const id = newId();
    registerImage(id, file);
    target.layers[slot].push(id);
    ids.push(id);
    // A failed store still shows the image until the page closes; the store says so.
    await putImage(id, file);
  }
  if (stillThere()) {
    saveProject(project);
    recomputeUsingBuiltin();
    return ids.length;
  }
  // The expression was deleted (or the project replaced by a way that does not hold
  // adds off): no avatar keeps these images, so neither does the store.
  const slotList = target.layers[slot];
  for (const id of ids) {
    const at = slotList.indexOf(id);
    if (at >= 0) slotList.splice(at, 1);
  }
  await Promise.all(ids.map((id) => releaseImage(id)));
  if (getProject() === project) recomputeUsingBuiltin();
  return 0;
}

export function removeImage(slot, id) {
  const list = activeExpression().layers[slot];
  const at = list.indexOf(id);
  if (at >= 0) list.splice(at, 1);
  // Saved first, so the active avatar's library copy no longer holds the id when
  // the release asks whether anyone still uses it.
  saveProject(getProject());
  releaseImage(id);
  recomputeUsingBuiltin();
}

export function moveImageLeft(slot, index) {
  const list = activeExpression().layers[slot];
  if (!(Number.isInteger(index) && index > 0 && index < list.length)) return;
  [list[index - 1], list[index]] = [list[index], list[index - 1]];
  saveProject(getProject());
}
