// A second window of ours: the settings window opens once, and application events
// reach the listeners of every window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Display, startApp, windowByTitle, closeAll } from './app.mjs';

let display;
before(async () => { display = await Display.start({ wm: true }); });
after(() => closeAll(display));

const PROBE = `addEventListener('load', async () => {
  const b = window.__VOZIMBRA_BRIDGE__;
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
  b.listenAppEvent('vz-both', (e) => report('heard', e.payload)).then(() => report('listening', true));
  if (b.windowLabel === 'main') {
    const both = await Promise.all([settle(b.invokeCommand('settings_open')), settle(b.invokeCommand('settings_open'))]);
    report('opened', both);
    window.__vzEmit = () => b.emitAppEvent('vz-both', 'olá');
    b.listenAppEvent('vz-go', () => b.emitAppEvent('vz-both', 'olá'));
  } else {
    report('config_loaded', document.title);
    b.emitAppEvent('vz-go', null);
  }
});`;

test('settings window opens once; events reach both windows', async () => {
  const app = await startApp(display, { script: PROBE });
  try {
    const opened = (await app.waitFor('opened')).value;
    // Two calls at once: one window. The later call finds it, or is refused by its label.
    assert.ok(opened.some((r) => 'ok' in r), JSON.stringify(opened));
    for (const r of opened) if ('err' in r) assert.match(r.err, /config/);
    assert.equal((await app.waitFor('config_loaded')).value, 'Vozimbra — configurações');
    await app.waitFor('heard', { window: 'main' });
    await app.waitFor('heard', { window: 'config' });
    const id = await windowByTitle(display, 'Vozimbra — configurações');
    assert.equal(display.xdotool('search', '--onlyvisible', '--name', '^Vozimbra — configurações$').split('\n').length, 1);
    const geo = display.xdotool('getwindowgeometry', '--shell', id);
    assert.match(geo, /WIDTH=560\nHEIGHT=720/);
  } finally {
    await app.cleanup();
  }
});
