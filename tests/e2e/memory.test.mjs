// On air for hours: the web view must collect its whole script heap each time, since
// the old generation of pages this small is otherwise never collected.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Display, startApp } from './app.mjs';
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
  // The engine's own log of each collection says which kind it was.
  const app = await startApp(display, { script: CHURN, env: { JSC_logGC: '1' } });
  try {
    await app.waitFor('churned', { timeout: 30000 });
    const kinds = await waitUntil('a collection in the web process', () => app.stderr.match(/=> (Eden|Full)Collection/g) || [],
      (k) => k.length > 0, { timeout: 30000 });
    assert.ok(kinds.every((k) => k.includes('Full')), kinds.join(', '));
  } finally {
    await app.cleanup();
    await display.stop();
  }
});
