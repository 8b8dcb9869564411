// The real app under Xvfb with the web view's mock microphones: the voice tab opens
// the microphone and the meter moves; the in-window stage mode fills the window
// and Escape leaves it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { Display, startApp, windowByTitle, closeAll } from './app.mjs';

let display;
before(async () => { display = await Display.start({ wm: true }); });
after(() => closeAll(display));

const PROBE = `if (window.__VOZIMBRA_BRIDGE__?.windowLabel === 'main') {
  const $ = (id) => document.getElementById(id);
  const wait = (test) => new Promise((ok) => { const t = setInterval(() => { if (test()) { clearInterval(t); ok(); } }, 50); });
  (async () => {
    await wait(() => document.documentElement.dataset.ready === 'true');
    $('t-voz').click();
    document.querySelector('#srcSeg [data-src="mic"]').click();
    await wait(() => $('srcStatus').textContent.startsWith('Ouvindo') && $('lvlName').textContent !== 'fechada');
    report('mic', {
      chip: $('srcChip').textContent,
      overlay: !$('tapOverlay').hidden,
      fill: parseFloat($('fill').style.width),
      devices: $('micSel').options.length,
      saved: JSON.parse(localStorage.getItem('vozimbra.project.v2.local')).settings.source,
    });
    $('palcoBtn').click();
    const r = $('stage').getBoundingClientRect();
    report('palco', {
      mode: document.body.classList.contains('palco'), hash: location.hash,
      fills: r.left === 0 && r.top === 0 && r.width === innerWidth && r.height === innerHeight,
      body: getComputedStyle(document.body).backgroundColor,
    });
    // The test takes its screenshot in the mode, then presses Escape.
    await wait(() => !document.body.classList.contains('palco'));
    report('left', { mode: document.body.classList.contains('palco'), hash: location.hash, panel: $('tab-voz').offsetWidth > 0 });
  })();
}`;

test('microphone to meter, and the in-window stage mode, in the real app', async () => {
  const app = await startApp(display, { script: PROBE, env: { VOZIMBRA_MOCK_MEDIA: '1' } });
  try {
    const mic = (await app.waitFor('mic', { window: 'main' })).value;
    assert.equal(mic.chip, 'Microfone');
    assert.equal(mic.overlay, false, 'the app lets audio run without a click');
    assert.ok(mic.fill > 10, `fill ${mic.fill}%`);
    assert.ok(mic.devices >= 2, 'the mock microphones are listed');
    assert.equal(mic.saved, 'mic');

    const palco = (await app.waitFor('palco', { window: 'main' })).value;
    assert.deepEqual(palco, { mode: true, hash: '#palco', fills: true, body: 'rgb(0, 255, 0)' });
    const win = await windowByTitle(display, 'Vozimbra');
    const shot = display.screenshot(join(app.home, 'palco.png'));
    if (process.env.VZ_SHOTS) display.screenshot(join(process.env.VZ_SHOTS, 'palco.png'));
    assert.ok(shot);
    display.xdotool('windowactivate', '--sync', win);
    display.xdotool('key', '--clearmodifiers', 'Escape');

    const left = (await app.waitFor('left', { window: 'main' })).value;
    assert.deepEqual(left, { mode: false, hash: '', panel: true });
  } finally {
    await app.cleanup();
  }
});

// What the real app shows on Linux where the pages carry Windows texts: the main
// page's capture step and microphone hint, the settings page's hints.
const TEXTS_PROBE = `{
  const $ = (id) => document.getElementById(id);
  const label = window.__VOZIMBRA_BRIDGE__?.windowLabel;
  const settle = (test) => new Promise((ok) => {
    const until = performance.now() + 10000;
    const t = setInterval(() => { if (test() || performance.now() > until) { clearInterval(t); ok(); } }, 50);
  });
  addEventListener('load', async () => {
    if (label === 'main') {
      await settle(() => document.documentElement.dataset.ready === 'true' && !$('captureStep').textContent.includes('Windows')
        && !$('micHint').textContent.includes('Mixagem'));
      report('main-texts', { capture: $('captureStep').textContent, micHint: $('micHint').textContent });
      window.__VOZIMBRA_BRIDGE__.invokeCommand('settings_open');
    } else if (label === 'config') {
      await settle(() => $('cfgVersion').textContent.endsWith('linux'));
      report('config-texts', { version: $('cfgVersion').textContent, micHint: $('cfgMicHint').textContent,
        dataHint: $('cfgDataHint').textContent, privacyHidden: $('cfgMicPrivacy').hidden });
    }
  });
}`;

test('on Linux the pages show Linux texts, not the Windows ones they carry', async () => {
  const app = await startApp(display, { script: TEXTS_PROBE });
  try {
    const main = (await app.waitFor('main-texts', { window: 'main' })).value;
    assert.doesNotMatch(main.capture, /Windows 10/);
    assert.match(main.capture, /Captura de tela/);
    assert.match(main.micHint, /^“Monitor of …”/);
    const config = (await app.waitFor('config-texts', { window: 'config', timeout: 30000 })).value;
    assert.match(config.version, /· linux$/);
    assert.equal(config.privacyHidden, true);
    assert.doesNotMatch(config.micHint, /Windows|Privacidade/);
    assert.match(config.dataHint, /pasta de configurações/);
  } finally {
    await app.cleanup();
  }
});
