// Whether a file may become a layer image: it must load as an image, and its decoded
// size must stay within a bound. The size is read from the file's header before any
// decoder sees it, so that a small file that decodes to gigabytes (a 20000 x 20000
// PNG of zeros is about 1 MB) is refused without being decoded. The layer editor, the
// avatar file import and the start-up load share these checks (docs/page-core.md).

/** The longest side an image may have, in pixels. */
export const MAX_IMAGE_SIDE = 8192;
/** The most pixels an image may have: 4096 x 4096, 64 MiB once decoded. */
export const MAX_IMAGE_AREA_SIDE = 4096;
export const MAX_IMAGE_PIXELS = MAX_IMAGE_AREA_SIDE * MAX_IMAGE_AREA_SIDE;

/** Whether an image of this size is within the bound. */
export function withinImageBound({ width, height }) {
  return width <= MAX_IMAGE_SIDE && height <= MAX_IMAGE_SIDE && width * height <= MAX_IMAGE_PIXELS;
}

/** "20000 × 20000 pixels; o máximo é 8192 de lado": what was found and the limit it passes. */
export function imageSizeText({ width, height }) {
  const limit = width > MAX_IMAGE_SIDE || height > MAX_IMAGE_SIDE
    ? 'o máximo é ' + MAX_IMAGE_SIDE + ' de lado'
    : 'o máximo é a área de ' + MAX_IMAGE_AREA_SIDE + ' × ' + MAX_IMAGE_AREA_SIDE;
  return width + ' × ' + height + ' pixels; ' + limit;
}

/** Both limits, for a text about several images. */
export const IMAGE_LIMITS_TEXT = 'o máximo é ' + MAX_IMAGE_SIDE + ' pixels de lado e a área de '
  + MAX_IMAGE_AREA_SIDE + ' × ' + MAX_IMAGE_AREA_SIDE;

// ---- sizes from headers ----

/** The answer of imageHeaderSize when the size lies beyond the bytes given. */
export const MORE = Symbol('more bytes');

const be16 = (b, at) => (b[at] << 8) | b[at + 1];
const be32 = (b, at) => ((b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]) >>> 0;
const le16 = (b, at) => b[at] | (b[at + 1] << 8);
const le24 = (b, at) => b[at] | (b[at + 1] << 8) | (b[at + 2] << 16);
const le32 = (b, at) => (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24)) >>> 0;
const ascii = (b, at, text) => {
  if (b.length < at + text.length) return false;
  for (let i = 0; i < text.length; i++) if (b[at + i] !== text.charCodeAt(i)) return false;
  return true;
};
const size = (width, height) => ({ width, height });

function pngSize(b) {
  if (b.length < 24) return MORE;
  // IHDR is the first chunk of every PNG (and APNG); without it no decoder draws it.
  return ascii(b, 12, 'IHDR') ? size(be32(b, 16), be32(b, 20)) : null;
}

// The first start-of-frame segment; every other segment is skipped by its length.
function jpegSize(b) {
  let at = 2;
  for (;;) {
    while (at < b.length && b[at] !== 0xff) at++;
    while (at < b.length && b[at] === 0xff) at++;
    if (at >= b.length) return MORE;
    const marker = b[at++];
    if (marker === 0xd8 || marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;
    if (marker === 0xd9 || marker === 0xda) return null; // image data before any frame header
    if (at + 2 > b.length) return MORE;
    const length = be16(b, at);
    const sof = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
    if (sof) {
      if (at + 7 > b.length) return MORE;
      const height = be16(b, at + 3);
      const width = be16(b, at + 5);
      // A height of 0 is given later in the data; the decoder's answer counts then.
      return height === 0 ? null : size(width, height);
    }
    if (length < 2) return null;
    at += length;
  }
}

// The logical screen, grown to the first frame where that frame reaches beyond it
// (decoders grow the canvas to it).
function gifSize(b) {
  if (b.length < 13) return MORE;
  let width = le16(b, 6);
  let height = le16(b, 8);
  let at = 13;
  if (b[10] & 0x80) at += 3 * (2 << (b[10] & 7));
  for (;;) {
    if (at >= b.length) return MORE;
    const block = b[at];
    if (block === 0x2c) {
      if (at + 9 > b.length) return MORE;
      width = Math.max(width, le16(b, at + 1) + le16(b, at + 5));
      height = Math.max(height, le16(b, at + 3) + le16(b, at + 7));
      return size(width, height);
    }
    if (block !== 0x21) return size(width, height); // the trailer, or bytes no decoder reads
    at += 2;
    for (;;) {
      if (at >= b.length) return MORE;
      const n = b[at];
      at += 1 + n;
      if (n === 0) break;
    }
  }
}

function webpSize(b) {
  if (b.length < 16) return MORE;
  const lossless = ascii(b, 12, 'VP8L');
  if (b.length < (lossless ? 25 : 30)) return MORE;
  if (ascii(b, 12, 'VP8X')) return size(1 + le24(b, 24), 1 + le24(b, 27));
  if (lossless) {
    if (b[20] !== 0x2f) return null;
    const bits = le32(b, 21);
    return size(1 + (bits & 0x3fff), 1 + ((bits >>> 14) & 0x3fff));
  }
  if (ascii(b, 12, 'VP8 ')) {
    if (b[23] !== 0x9d || b[24] !== 0x01 || b[25] !== 0x2a) return null;
    return size(le16(b, 26) & 0x3fff, le16(b, 28) & 0x3fff);
  }
  return null;
}

function bmpSize(b) {
  if (b.length < 26) return MORE;
  if (le32(b, 14) === 12) return size(le16(b, 18), le16(b, 20));
  // Height is negative for rows stored top-down.
  return size(Math.abs(le32(b, 18) | 0), Math.abs(le32(b, 22) | 0));
}

// Lengths in the units a root <svg> may give them, in CSS pixels. Percentages and
// font-relative units fix no size: the image is drawn at the size the engine gives it.
const SVG_UNITS = { '': 1, px: 1, pt: 4 / 3, pc: 16, in: 96, cm: 96 / 2.54, mm: 96 / 25.4 };

function svgLength(attributes, name) {
  const match = new RegExp(`(?:^|\\s)${name}\\s*=\\s*(["'])\\s*([0-9.]+(?:e[+-]?[0-9]+)?)\\s*([a-z]*)\\s*\\1`, 'i')
    .exec(attributes);
  if (!match) return null;
  const unit = SVG_UNITS[match[3].toLowerCase()];
  const value = Number(match[2]) * unit;
  return Number.isFinite(value) ? Math.ceil(value) : null;
}

// The size the root element declares; a missing side follows the view box's ratio.
function svgSize(b, complete) {
  const text = new TextDecoder().decode(b);
  const open = /<svg(?=[\s/>])([^>]*)>/i.exec(text);
  if (!open) return complete ? null : MORE;
  let width = svgLength(open[1], 'width');
  let height = svgLength(open[1], 'height');
  if (width === null && height === null) return null;
  const box = /(?:^|\s)viewBox\s*=\s*(["'])([^"']*)\1/i.exec(open[1]);
  const [, , boxWidth, boxHeight] = (box?.[2].trim().split(/[\s,]+/) ?? []).map(Number);
  const ratio = boxWidth > 0 && boxHeight > 0 ? boxWidth / boxHeight : null;
  if (width === null) width = ratio ? Math.ceil(height * ratio) : 0;
  if (height === null) height = ratio ? Math.ceil(width / ratio) : 0;
  return size(width, height);
}

/**
 * The width and height an image's header declares: PNG, JPEG, GIF, WebP and BMP by
 * their first bytes, an SVG (by its `type`) from its root element. `bytes` are the
 * file's first bytes, `complete` whether they are all of it. Gives null when the
 * header declares no size this reader knows (another format, or a damaged header:
 * the decoder judges those), or MORE when the size lies beyond the bytes given.
 */
export function imageHeaderSize(bytes, type = '', complete = true) {
  const b = bytes;
  let found;
  if (ascii(b, 0, '\x89PNG\r\n\x1a\n')) found = pngSize(b);
  else if (b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) found = jpegSize(b);
  else if (ascii(b, 0, 'GIF87a') || ascii(b, 0, 'GIF89a')) found = gifSize(b);
  else if (ascii(b, 0, 'RIFF') && ascii(b, 8, 'WEBP')) found = webpSize(b);
  else if (ascii(b, 0, 'BM')) found = bmpSize(b);
  else if (String(type).toLowerCase().includes('svg')) found = svgSize(b, complete);
  else if (b.length < 12 && !complete) found = MORE; // too short to tell the format
  else found = null;
  return found === MORE && complete ? null : found;
}

const FIRST_READ = 64 << 10;
const LAST_READ = 16 << 20;

/**
 * The size a blob's header declares (see imageHeaderSize), or null. Reads the first
 * 64 kB, and more only while a JPEG's frame header lies further in (up to 16 MB).
 */
export async function readImageSize(blob) {
  const total = Number(blob?.size) || 0;
  for (let length = FIRST_READ; ; length *= 4) {
    const complete = length >= total;
    const bytes = new Uint8Array(await blob.slice(0, Math.min(length, total)).arrayBuffer());
    const found = imageHeaderSize(bytes, blob.type, complete);
    if (found !== MORE) return found;
    if (length >= LAST_READ) return null;
  }
}

// ---- the check ----

/**
 * Whether a blob loads as an image in an image element, as a layer or a thumbnail
 * would show it: its natural size when it loads, false when it does not. Loading
 * reads the header, not the pixels. Without an image element (node), null.
 */
function loadsAsImage(blob) {
  if (typeof Image !== 'function') return Promise.resolve(null);
  let url;
  try {
    url = URL.createObjectURL(blob);
  } catch {
    return Promise.resolve(false);
  }
  const img = new Image();
  return new Promise((done) => {
    img.onload = () => done(img.naturalWidth > 0 ? size(img.naturalWidth, img.naturalHeight) : null);
    img.onerror = () => done(false);
    img.src = url;
  }).finally(() => URL.revokeObjectURL(url));
}

/**
 * Whether a blob may become a layer image. Gives {fault: null} when it may,
 * {fault: 'large', width, height} when its header (or, for a format whose header this
 * reader does not know, the decoder) gives a size beyond the bound, and
 * {fault: 'broken'} when it does not load as an image. The size is checked before
 * the image is loaded at all.
 */
export async function checkImage(blob) {
  let declared;
  try {
    declared = await readImageSize(blob);
  } catch {
    return { fault: 'broken' };
  }
  if (declared && !withinImageBound(declared)) return { fault: 'large', ...declared };
  const loaded = await loadsAsImage(blob);
  if (loaded === false) return { fault: 'broken' };
  if (loaded && !withinImageBound(loaded)) return { fault: 'large', ...loaded };
  return { fault: null };
}

/**
 * For images already stored: the size their header declares when it is beyond the
 * bound, else null. Reads only the header; whether they load is not asked again.
 */
export async function storedImageTooLarge(blob) {
  let declared;
  try {
    declared = await readImageSize(blob);
  } catch {
    return null;
  }
  return declared && !withinImageBound(declared) ? declared : null;
}
