// A window's own pixels with their alpha, as X holds them: `xwd` reads the window
// itself (a window of an ARGB visual is always kept off screen, with or without a
// compositing manager), so what a window capture would record is seen, alpha and all,
// whatever lies behind it on the screen.
import { execFileSync } from 'node:child_process';

/**
 * The pixels of window `id` on `display`: { width, height, alpha(x, y), rgb(x, y) }.
 * Fails when the window is not of a 32-bit ARGB visual (it then has no alpha to read).
 */
export function windowPixels(display, id) {
  const buf = execFileSync('xwd', ['-silent', '-id', id], { env: display.env(), maxBuffer: 256 * 1024 * 1024 });
  const field = (i) => buf.readUInt32BE(i * 4);
  const headerSize = field(0);
  const [format, depth, width, height] = [field(2), field(3), field(4), field(5)];
  const byteOrder = field(7);
  const bitsPerPixel = field(11);
  const bytesPerLine = field(12);
  const colours = field(19);
  if (format !== 2 || depth !== 32 || bitsPerPixel !== 32) {
    throw new Error(`window ${id} is not a 32-bit ARGB window (format ${format}, depth ${depth}, ${bitsPerPixel} bits a pixel)`);
  }
  const start = headerSize + colours * 12;
  // Each pixel is one 32-bit word A R G B (premultiplied), in the image's byte order.
  const word = byteOrder === 0
    ? (x, y) => buf.readUInt32LE(start + y * bytesPerLine + x * 4)
    : (x, y) => buf.readUInt32BE(start + y * bytesPerLine + x * 4);
  return {
    width,
    height,
    alpha: (x, y) => word(x, y) >>> 24,
    rgb: (x, y) => { const w = word(x, y); return [(w >>> 16) & 255, (w >>> 8) & 255, w & 255]; },
  };
}

/**
 * Writes the pixels as a PNG, laid over magenta, so that what is transparent shows as
 * magenta and anything left over in it stands out.
 */
export function savePng(px, file) {
  const rgb = Buffer.alloc(px.width * px.height * 3);
  for (let y = 0; y < px.height; y++) {
    for (let x = 0; x < px.width; x++) {
      const a = px.alpha(x, y) / 255;
      const [r, g, b] = px.rgb(x, y);  // premultiplied
      rgb.set([r + 255 * (1 - a), g, b + 255 * (1 - a)].map(Math.round), (y * px.width + x) * 3);
    }
  }
  execFileSync('convert', ['-size', `${px.width}x${px.height}`, '-depth', '8', 'rgb:-', file], { input: rgb });
  return file;
}
