// On air for hours: the web view must collect its whole script heap each time, since
// the old generation of pages this small is otherwise never collected.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { Display, closeAll, startApp } from './app.mjs';
import { waitUntil } from '../wait.mjs';

// Enough short-lived objects to make the engine collect at least once.
const CHURN = `addEventListener('load', () => {
  if (window.__VOZIMBRA_BRIDGE__.windowLabel !== 'main') return;
  let keep = [];
  for (let i = 0; i < 2000000; i++) {
    keep.push({ i, s: 'v' + i });
    if (keep.length > 1000) keep = [];
  }
  report('churned', keep.length);
});`;

test('the web view collects its whole script heap every time', async () => {
  const display = await Display.start();
  let app;
  try {
    // The engine's own log of each collection says which kind it was.
    app = await startApp(display, { script: CHURN, env: { JSC_logGC: '1' } });
    await app.waitFor('churned', { timeout: 30000 });
    const kinds = await waitUntil('a collection in the web process', () => app.stderr.match(/=> (Eden|Full)Collection/g) || [],
      (k) => k.length > 0, { timeout: 30000 });
    assert.ok(kinds.every((k) => k.includes('Full')), kinds.join(', '));
  } finally {
    await closeAll(app, display);
  }
});

// Events the native side delivers to a page, round after round: each round waits until
// the page has heard all of its events, then the app's own resident memory is read.
// The messages are shaped like the sync "levels" message, with two kilobytes of text so
// that whatever is kept per delivery shows well above the allocator's noise.
const ROUNDS = 4;
const PER_ROUND = 10000;
const DELIVERIES = `addEventListener('load', async () => {
  const b = window.__VOZIMBRA_BRIDGE__;
  if (b.windowLabel !== 'main') return;
  let heard = 0, want = 0, wake = null;
  await b.listenAppEvent('vz-mem', () => { if (++heard === want && wake) wake(); });
  const note = 'x'.repeat(2048);
  for (let round = 1; round <= ${ROUNDS}; round++) {
    want += ${PER_ROUND};
    const all = new Promise((ok) => { wake = ok; });
    for (let i = 0; i < ${PER_ROUND}; i += 500) {
      const sent = [];
      for (let j = 0; j < 500; j++) {
        sent.push(b.emitAppEvent('vz-mem', { from: 'main', msg: { t: 'levels', level: Math.random(), centroid: 0.5, note } }));
      }
      await Promise.all(sent);
    }
    await all;
    report('round', { round, heard });
  }
});`;

const residentMiB = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m)[1]) / 1024;

test('delivering events to a page keeps no memory in the app', async () => {
  const display = await Display.start();
  let app;
  try {
    app = await startApp(display, { script: DELIVERIES });
    const rss = [];
    for (let round = 1; round <= ROUNDS; round++) {
      const { value } = await app.waitFor('round', { timeout: 120000, value: (v) => v.round === round });
      assert.equal(value.heard, round * PER_ROUND);
      rss.push(residentMiB(app.proc.pid));
    }
    // About 23 MiB a round when each delivery keeps its message; the first round
    // settles the allocator and the page's caches.
    const growth = rss[ROUNDS - 1] - rss[1];
    assert.ok(growth < 12, `resident memory after each round: ${rss.map((m) => m.toFixed(1)).join(', ')} MiB`);
  } finally {
    await closeAll(app, display);
  }
});
