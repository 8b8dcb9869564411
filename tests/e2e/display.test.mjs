// The tests' own display: it must stay as it is when its last client leaves, since
// the app's update restarts the app (the old process ends, a new one connects).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { Display } from './app.mjs';

test('the display keeps its state after its last client leaves', async () => {
  const display = await Display.start();
  try {
    const xprop = (...args) => execFileSync('xprop', ['-root', ...args], { env: display.env(), encoding: 'utf8' });
    // Each xprop call is the only client and leaves; a server that resets between them
    // forgets the property (and refuses whoever connects while it resets).
    xprop('-f', 'VZ_PROBE', '8s', '-set', 'VZ_PROBE', 'kept');
    assert.match(xprop('VZ_PROBE'), /VZ_PROBE\(STRING\) = "kept"/);
  } finally {
    await display.stop();
  }
});
