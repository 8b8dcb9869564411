// A very large avatar file, and its import through the main page as it ships, with the
// page's thread timed meanwhile: for the avatar file test and for `make bench`.
import { closeSync, openSync, writeSync } from 'node:fs';
import { createHash } from 'node:crypto';

// A 1 x 1 red PNG; the large image is this PNG followed by filler bytes, which image
// decoders leave alone after the image's end.
export const RED_PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR42mP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC', 'base64');
export const LARGE_MB = Number(process.env.VZ_LARGE_AVATAR_MB) || 120;

/**
 * An avatar file on disk whose image "big" is a PNG followed by `mb` megabytes of
 * filler, written in pieces and never held whole; answers the image's SHA-256.
 */
export function writeLargeAvatar(path, mb) {
  const filler = Buffer.alloc(1 << 20);
  for (let i = 0; i < filler.length; i++) filler[i] = Math.imul(i, 2654435761) >>> 24;
  const expr = (id, base, m0) => ({ id, name: id, layers: { base, m0 } });
  const [head, tail] = JSON.stringify({
    format: 'vozimbra', version: 4,
    expressions: [expr('e1', ['big'], ['small']), expr('e2', ['small'], ['gone'])], active: 1,
    settings: { gain: 2.5 },
    images: { small: 'data:image/png;base64,' + RED_PNG.toString('base64'), gone: 'data:text/plain,oi', big: '@' },
  }).split('"@"');
  const hash = createHash('sha256');
  const fd = openSync(path, 'w');
  writeSync(fd, head + '"data:image/png;base64,');
  let carry = Buffer.alloc(0);
  const put = (bytes) => {
    hash.update(bytes);
    const all = Buffer.concat([carry, bytes]);
    const whole = all.length - (all.length % 3);
    writeSync(fd, all.subarray(0, whole).toString('base64'));
    carry = all.subarray(whole);
  };
  put(RED_PNG);
  for (let i = 0; i < mb; i++) put(filler);
  writeSync(fd, carry.toString('base64') + '"' + tail);
  closeSync(fd);
  return hash.digest('hex');
}

// The page's thread without a turn, from a timer that asks for one every few
// milliseconds: each pause longer than 50 ms, [start, length], as a user clicking the
// page meanwhile would wait it out.
const startHeartbeat = () => {
  const beat = { gaps: [], last: performance.now(), on: true };
  const tick = () => {
    const now = performance.now();
    if (now - beat.last > 50) beat.gaps.push([beat.last, now - beat.last]);
    beat.last = now;
    if (beat.on) setTimeout(tick, 4);
  };
  setTimeout(tick, 4);
  window.__beat = beat;
  return beat.last;
};

// When the page first makes an address for a blob of at least `min` bytes: the import
// registers its images with the engine right after reading the file and decoding them.
const watchLargeBlobs = (min) => {
  const create = URL.createObjectURL;
  URL.createObjectURL = (object) => {
    if (object instanceof Blob && object.size >= min) window.__largeBlobAt ??= performance.now();
    return create.call(URL, object);
  };
};

/**
 * Imports the avatar file at `path` (its large image `mb` megabytes) through the import
 * button of the main page served at `url`, in `page`, until the page says it is
 * imported. Answers, in ms: `decoding`, from choosing the file until the large image
 * reached the engine (read and decoded); `longest`, the longest the page's thread went
 * without a turn meanwhile; `after`, the longest while the image was stored and shown.
 */
export async function importTimed(page, url, path, mb) {
  await page.addInitScript(watchLargeBlobs, mb << 20);
  await page.goto(url + '/');
  await page.waitForSelector('html[data-ready="true"]');
  const chooser = page.waitForEvent('filechooser');
  await page.click('#importBtn');
  const chosenAt = await page.evaluate(startHeartbeat);
  await (await chooser).setFiles(path);
  await page.waitForFunction(() => document.querySelector('#toast.show')?.textContent === 'Avatar importado, mas 1 imagem não pôde ser lida e ficou de fora.', null, { timeout: 300000 });
  const beat = await page.evaluate(() => { window.__beat.on = false; return { gaps: window.__beat.gaps, decodedAt: window.__largeBlobAt }; });
  if (!(beat.decodedAt > chosenAt)) throw new Error('the large image never reached the engine');
  const longestOf = (gaps) => Math.round(Math.max(0, ...gaps.map(([, length]) => length)));
  return {
    decoding: Math.round(beat.decodedAt - chosenAt),
    longest: longestOf(beat.gaps.filter(([start]) => start < beat.decodedAt)),
    after: longestOf(beat.gaps.filter(([start]) => start >= beat.decodedAt)),
  };
}
