// The check every layer image passes: its size read from the header, within the bound,
// before any decoder sees it; then whether it loads at all.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  imageHeaderSize, readImageSize, checkImage, storedImageTooLarge, withinImageBound, imageSizeText, MORE,
} from '../../web/src/core/imageCheck.js';
import { png, jpegHeader, gifHeader, webpHeader, bmpHeader } from '../imageFixtures.mjs';

const svg = (attributes) => Buffer.from(`<?xml version="1.0"?>\n<!-- arte -->\n<svg xmlns="http://www.w3.org/2000/svg" ${attributes}><rect/></svg>`);

test('the size a header declares, format by format', () => {
  const cases = [
    // [what, bytes, type, size]
    ['PNG header', png(20000, 20000, { header: true }), 'image/png', [20000, 20000]],
    ['whole PNG', png(3, 2), 'image/png', [3, 2]],
    ['PNG whose first chunk is not its header', Buffer.concat([png(1, 1).subarray(0, 12), Buffer.from('IDAT'), Buffer.alloc(9)]), 'image/png', null],
    ['PNG cut inside its header', png(9, 9).subarray(0, 20), 'image/png', null],
    ['JPEG', jpegHeader(20000, 300), 'image/jpeg', [20000, 300]],
    ['progressive JPEG', jpegHeader(640, 480, { marker: 0xc2 }), 'image/jpeg', [640, 480]],
    ['JPEG behind metadata', jpegHeader(9000, 9000, { skip: 200000 }), 'image/jpeg', [9000, 9000]],
    ['JPEG whose height comes later', jpegHeader(640, 0), 'image/jpeg', null],
    ['GIF', gifHeader(320, 200), 'image/gif', [320, 200]],
    ['GIF whose first frame outgrows its screen', gifHeader(100, 100, [10, 0, 30000, 20]), 'image/gif', [30010, 100]],
    ['WebP, extended', webpHeader('VP8X', 16384, 1), 'image/webp', [16384, 1]],
    ['WebP, lossless', webpHeader('VP8L', 16384, 16384), 'image/webp', [16384, 16384]],
    ['WebP, lossy', webpHeader('VP8 ', 16000, 9000), 'image/webp', [16000, 9000]],
    ['BMP', bmpHeader(9000, 500), 'image/bmp', [9000, 500]],
    ['BMP stored top-down', bmpHeader(800, -600), 'image/bmp', [800, 600]],
    ['BMP, old header', bmpHeader(300, 200, { core: true }), 'image/bmp', [300, 200]],
    ['SVG in pixels', svg('width="20000" height="20000"'), 'image/svg+xml', [20000, 20000]],
    ['SVG in other units', svg("width='10in' height='2.54cm'"), 'image/svg+xml', [960, 96]],
    ['SVG with one side and a view box', svg('viewBox="0 0 100 50" width="12000px"'), 'image/svg+xml', [12000, 6000]],
    ['SVG sized by its page', svg('width="100%" height="100%" viewBox="0 0 99999 99999"'), 'image/svg+xml', null],
    ['SVG without a size', svg('viewBox="0 0 99999 99999" stroke-width="99999"'), 'image/svg+xml', null],
    ['SVG text labelled PNG', svg('width="20000" height="20000"'), 'image/png', null],
    ['text', Buffer.from('isto é um texto, não uma imagem'), 'image/png', null],
    ['nothing', Buffer.alloc(0), 'image/png', null],
  ];
  for (const [what, bytes, type, want] of cases) {
    const found = imageHeaderSize(new Uint8Array(bytes), type, true);
    assert.deepEqual(found, want && { width: want[0], height: want[1] }, what);
  }
  // Where the size lies beyond the bytes given, more are asked for.
  assert.equal(imageHeaderSize(new Uint8Array(jpegHeader(9000, 9000, { skip: 200000 }).subarray(0, 65536)), 'image/jpeg', false), MORE);
  assert.equal(imageHeaderSize(new Uint8Array(png(9, 9).subarray(0, 20)), 'image/png', false), MORE);
  assert.equal(imageHeaderSize(new Uint8Array(Buffer.from('<svg')), 'image/svg+xml', false), MORE);
});

test('the bound, and how its texts name it', () => {
  const cases = [
    [[1, 1], true], [[8192, 2048], true], [[4096, 4096], true], [[2048, 8192], true],
    [[8193, 1], false], [[1, 8193], false], [[4097, 4096], false], [[5000, 5000], false], [[20000, 20000], false],
  ];
  for (const [[width, height], within] of cases) assert.equal(withinImageBound({ width, height }), within, `${width} x ${height}`);
  assert.equal(imageSizeText({ width: 20000, height: 20000 }), '20000 × 20000 pixels; o máximo é 8192 de lado');
  assert.equal(imageSizeText({ width: 5000, height: 5000 }), '5000 × 5000 pixels; o máximo é a área de 4096 × 4096');
});

test('reading a blob takes its first bytes, and more only while a JPEG needs them', async () => {
  const read = [];
  const watched = (bytes, type) => {
    const blob = new Blob([bytes], { type });
    const slice = blob.slice.bind(blob);
    blob.slice = (start, end) => { read.push(end - start); return slice(start, end); };
    return blob;
  };
  const large = Buffer.concat([png(20000, 20000), Buffer.alloc(1 << 20)]);
  assert.deepEqual(await readImageSize(watched(large, 'image/png')), { width: 20000, height: 20000 });
  assert.deepEqual(read, [65536], 'one read of the first 64 kB');
  read.length = 0;
  assert.deepEqual(await readImageSize(watched(jpegHeader(9000, 9000, { skip: 200000 }), 'image/jpeg')), { width: 9000, height: 9000 });
  assert.ok(read.length > 1 && read.at(-1) > 200000, `reads ${read}`);
  assert.equal(await readImageSize(new Blob(['<svg width="10" height="10"/>'], { type: 'image/svg+xml' })).then((s) => s.width), 10);
});

test('checkImage: the size is judged before any decoder sees the image; then the decoder judges', async () => {
  const seen = [];
  // A decoder that loads PNGs and an unknown format ("AVIF") of a given size.
  class FakeImage {
    set src(url) {
      seen.push(url);
      void (async () => {
        const { resolveObjectURL } = await import('node:buffer');
        const bytes = Buffer.from(await resolveObjectURL(url).arrayBuffer());
        const avif = /^AVIF (\d+) (\d+)/.exec(bytes.toString('latin1'));
        if (avif) [this.naturalWidth, this.naturalHeight] = [Number(avif[1]), Number(avif[2])];
        else if (bytes[0] === 0x89) [this.naturalWidth, this.naturalHeight] = [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
        (avif || bytes[0] === 0x89 ? this.onload : this.onerror)?.();
      })();
    }
  }
  const cases = [
    ['a 20000 x 20000 PNG', png(20000, 20000), { fault: 'large', width: 20000, height: 20000 }, false],
    ['a 5000 x 5000 PNG', png(5000, 5000, { header: true }), { fault: 'large', width: 5000, height: 5000 }, false],
    ['a small PNG', png(64, 64), { fault: null }, true],
    ['text labelled PNG', Buffer.from('isto é texto'), { fault: 'broken' }, true],
    ['a format whose header is not read, small', Buffer.from('AVIF 640 480'), { fault: null }, true],
    ['a format whose header is not read, huge', Buffer.from('AVIF 30000 30000'), { fault: 'large', width: 30000, height: 30000 }, true],
  ];
  globalThis.Image = FakeImage;
  try {
    for (const [what, bytes, want, decoded] of cases) {
      seen.length = 0;
      assert.deepEqual(await checkImage(new Blob([bytes], { type: 'image/png' })), want, what);
      assert.equal(seen.length > 0, decoded, `${what}: ${decoded ? 'loaded' : 'never loaded'}`);
    }
  } finally {
    delete globalThis.Image;
  }
  // Without a decoder (node), the header is all there is to go by.
  assert.deepEqual(await checkImage(new Blob([png(9000, 10)])), { fault: 'large', width: 9000, height: 10 });
  assert.deepEqual(await checkImage(new Blob(['texto'], { type: 'image/png' })), { fault: null });
  // Stored images: only the header is read.
  assert.deepEqual(await storedImageTooLarge(new Blob([png(20000, 20000, { header: true })])), { width: 20000, height: 20000 });
  assert.equal(await storedImageTooLarge(new Blob([png(100, 100)])), null);
  assert.equal(await storedImageTooLarge(new Blob(['texto'])), null);
});
