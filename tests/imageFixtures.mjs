// Small image files of any declared size, made in the test: a header says how large an
// image is, and a PNG of zeros compresses to almost nothing, so a 20000 x 20000 image
// is a file of about 50 kB.
import { crc32, deflateSync } from 'node:zlib';

const u16le = (n) => Buffer.from([n & 255, (n >>> 8) & 255]);
const u16be = (n) => Buffer.from([(n >>> 8) & 255, n & 255]);
const u24le = (n) => Buffer.from([n & 255, (n >>> 8) & 255, (n >>> 16) & 255]);
const u32le = (n) => { const b = Buffer.alloc(4); b.writeInt32LE(n | 0); return b; };
const u32be = (n) => { const b = Buffer.alloc(4); b.writeUInt32BE(n >>> 0); return b; };

function pngChunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  return Buffer.concat([u32be(data.length), body, u32be(crc32(body))]);
}

/**
 * A PNG of `width` x `height` black pixels (one bit of grey each). With
 * `header: true` only the signature and the header chunk, which is all a size check
 * reads.
 */
export function png(width, height, { header = false } = {}) {
  const ihdr = pngChunk('IHDR', Buffer.concat([u32be(width), u32be(height), Buffer.from([1, 0, 0, 0, 0])]));
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  if (header) return Buffer.concat([signature, ihdr]);
  const rows = Buffer.alloc(height * (1 + Math.ceil(width / 8)));
  return Buffer.concat([signature, ihdr, pngChunk('IDAT', deflateSync(rows, { level: 9 })), pngChunk('IEND', Buffer.alloc(0))]);
}

/** A JPEG's first segments up to its frame header; `skip` bytes of metadata come first. */
export function jpegHeader(width, height, { skip = 0, marker = 0xc0 } = {}) {
  const segment = (m, data) => Buffer.concat([Buffer.from([0xff, m]), u16be(data.length + 2), data]);
  const app = [segment(0xe0, Buffer.from('JFIF\0\x01\x01\0\0\x01\0\x01\0\0', 'latin1'))];
  for (let left = skip; left > 0; left -= 65000) app.push(segment(0xe1, Buffer.alloc(Math.min(left, 65000))));
  const sof = segment(marker, Buffer.concat([Buffer.from([8]), u16be(height), u16be(width), Buffer.from([1, 1, 0x11, 0])]));
  return Buffer.concat([Buffer.from([0xff, 0xd8]), ...app, segment(0xdb, Buffer.alloc(65)), sof]);
}

/** A GIF's screen and first frame descriptor ([left, top, width, height]), after an extension. */
export function gifHeader(width, height, frame = [0, 0, width, height]) {
  return Buffer.concat([
    Buffer.from('GIF89a', 'latin1'), u16le(width), u16le(height), Buffer.from([0x80, 0, 0]), Buffer.alloc(6),
    Buffer.from([0x21, 0xf9, 4, 0, 0, 0, 0, 0]),
    Buffer.from([0x2c]), ...frame.map(u16le), Buffer.from([0]),
  ]);
}

/** A WebP's first chunk: 'VP8X' (extended), 'VP8L' (lossless) or 'VP8 ' (lossy). */
export function webpHeader(kind, width, height) {
  let data;
  if (kind === 'VP8X') data = Buffer.concat([Buffer.alloc(4), u24le(width - 1), u24le(height - 1)]);
  else if (kind === 'VP8L') data = Buffer.concat([Buffer.from([0x2f]), u32le(((width - 1) | ((height - 1) << 14)) >>> 0)]);
  else data = Buffer.concat([Buffer.from([0, 0, 0, 0x9d, 0x01, 0x2a]), u16le(width), u16le(height)]);
  const chunk = Buffer.concat([Buffer.from(kind, 'latin1'), u32le(data.length), data]);
  return Buffer.concat([Buffer.from('RIFF', 'latin1'), u32le(chunk.length + 4), Buffer.from('WEBP', 'latin1'), chunk]);
}

/** A BMP's headers; `core` gives the old 12-byte header, a negative height rows top-down. */
export function bmpHeader(width, height, { core = false } = {}) {
  const info = core
    ? Buffer.concat([u32le(12), u16le(width), u16le(height), u16le(1), u16le(24)])
    : Buffer.concat([u32le(40), u32le(width), u32le(height), u16le(1), u16le(24), Buffer.alloc(24)]);
  return Buffer.concat([Buffer.from('BM', 'latin1'), u32le(14 + info.length), Buffer.alloc(4), u32le(14 + info.length), info]);
}
