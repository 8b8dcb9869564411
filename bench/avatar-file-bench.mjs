// A very large avatar file imported in a plain browser: the main page as it ships, in
// headless Chromium, reads and decodes the file in its worker. Printed per round, each
// in a fresh browser: the time from choosing the file until its large image reached the
// engine (read and decoded), the longest the page's thread went without a turn
// meanwhile, and the longest while the image was then stored and shown; then the
// medians. Figures only; nothing is asserted.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir, loadavg } from 'node:os';
import { join } from 'node:path';
import { closeAll, launch, serveDist } from '../tests/page/harness.mjs';
import { LARGE_MB, importTimed, writeLargeAvatar } from '../tests/page/largeAvatar.mjs';

const ROUNDS = Math.max(1, Number(process.env.VZ_BENCH_ROUNDS) || 3);
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };

const dir = mkdtempSync(join(tmpdir(), 'vz-avatar-bench-'));
let dist;
try {
  dist = await serveDist();
  const path = join(dir, 'grande.vozimbra.json');
  writeLargeAvatar(path, LARGE_MB);
  const rounds = [];
  for (let round = 1; round <= ROUNDS; round++) {
    const browser = await launch();
    try {
      const r = await importTimed(browser.page, dist.url, path, LARGE_MB);
      rounds.push(r);
      console.log(`round ${round}: read and decoded in ${r.decoding} ms, longest block meanwhile ${r.longest} ms; `
        + `longest block while stored and shown ${r.after} ms · load ${loadavg()[0].toFixed(1)}`);
    } finally {
      await browser.close();
    }
  }
  const pick = (key) => Math.round(median(rounds.map((r) => r[key])));
  console.log(`${LARGE_MB} MB image, median of ${ROUNDS}: read and decoded in ${pick('decoding')} ms, `
    + `longest block meanwhile ${pick('longest')} ms, while stored and shown ${pick('after')} ms`);
} finally {
  await closeAll(dist);
  rmSync(dir, { recursive: true, force: true });
}
