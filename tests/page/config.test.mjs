// The settings page as built, under the app's policy, in Chromium. A second tab plays
// the main window over the plain browser's broadcast channel; a fake framework
// bridge stands in for the app where its road differs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serveDist, launch, tempTone, BLANK_ROUTE, mainStandIn, sendSync as send, storeProject as store, closeAll } from './harness.mjs';
import { MIC_HINTS, DATA_HINTS } from '../../web/src/config/logic.js';
import { MIC_ERROR_TEXTS, MIC_BLOCKED_LINUX } from '../../web/src/micErrors.js';

const AUTOPLAY = ['--autoplay-policy=no-user-gesture-required'];

let server;
let tone;
before(async () => {
  server = await serveDist({ routes: { '/blank': BLANK_ROUTE } });
  tone = tempTone(6);
});
after(() => closeAll(server, tone?.remove));

const project = (settings) => ({ template: 'parrot', settings: { v: 4, ...settings } });

const mainTab = (context, stored) => mainStandIn(context, server.url, stored);
const heard = (main) => main.evaluate(() => window.heard);

async function openSettings(context) {
  const page = await context.newPage();
  await page.goto(server.url + '/configuracoes.html');
  // Every status the microphone line shows, in order.
  await page.evaluate(() => {
    window.statuses = [document.getElementById('micStatus').textContent];
    new MutationObserver(() => {
      const el = document.getElementById('micStatus');
      window.statuses.push(el.textContent + (el.classList.contains('warn') ? ' [warn]' : ''));
    }).observe(document.getElementById('micStatus'), { childList: true, characterData: true, subtree: true });
  });
  return page;
}

const view = (page) => page.evaluate(() => ({
  noise: cfgNoise.checked, onTop: cfgOnTop.checked, mic: cfgMic.value,
  options: [...cfgMic.options].map((o) => o.text),
}));

test('plain browser: test microphone, controls from the saved settings, changes sent to the main window', async () => {
  const browser = await launch({ audio: tone.path, args: AUTOPLAY });
  try {
    const main = await mainTab(browser.context, project({ noiseSup: false, stageWindow: { open: false, onTop: true } }));
    const page = await openSettings(browser.context);
    // The list is filled once the test has settled; the fake devices follow the default.
    await page.waitForFunction(() => micStatus.textContent.startsWith('Liberado.') && cfgMic.options.length === 3, null,
      { seen: () => ({ statuses: window.statuses, options: [...cfgMic.options].map((o) => o.text) }) });
    assert.equal(await page.title(), 'Vozimbra — configurações');
    assert.equal(await page.evaluate(() => micStatus.textContent), 'Liberado. Ouvindo: Fake Default Audio Input.');
    assert.equal(await page.evaluate(() => micStatus.classList.contains('warn')), false);
    assert.deepEqual(await heard(main), [{ t: 'hello' }]);
    const v = await view(page);
    assert.deepEqual(v, { noise: false, onTop: true, mic: '', options: ['Padrão do sistema', 'Fake Audio Input 1', 'Fake Audio Input 2'] });
    const plain = await page.evaluate(() => ({
      version: cfgVersion.textContent, data: cfgData.hidden, privacy: cfgMicPrivacy.hidden,
      input: cfgInputStatus.textContent, inputCard: document.querySelector('[aria-labelledby="h-input"]').hidden,
    }));
    assert.match(plain.version, /^Modo navegador \(.+\)$/);
    assert.deepEqual({ ...plain, version: 0 }, {
      version: 0, data: true, privacy: true, input: 'No navegador, só capta com a janela do painel em foco.', inputCard: true,
    });
    // The tone moves the level bar.
    await page.waitForFunction(() => parseFloat(cfgFill.style.width) > 20);

    // Changes go to the main window; the page shows the user's choice meanwhile and
    // does not reopen the microphone until the main window's save comes back.
    const second = await page.evaluate(() => cfgMic.options[2].value);
    await page.selectOption('#cfgMic', second);
    await page.click('#cfgOnTop');
    await page.click('#cfgNoise');
    assert.deepEqual((await heard(main)).slice(1), [
      { t: 'config', key: 'micId', value: second },
      { t: 'config', key: 'stageOnTop', value: false },
      { t: 'config', key: 'noiseSup', value: true },
    ]);
    // A reopening now would show in the statuses before the two that the save brings.
    const before = await page.evaluate(() => window.statuses.length);
    assert.equal((await view(page)).onTop, false);

    // The main window saved what was sent: controls follow, the microphone reopens.
    await page.evaluate(() => document.activeElement.blur());
    await store(main, project({ micId: second, noiseSup: true, stageWindow: { open: false, onTop: false } }), page);
    await send(main, { t: 'project' });
    await page.waitForFunction((n) => window.statuses.length >= n + 2 && micStatus.textContent.startsWith('Liberado.'), before,
      { seen: () => window.statuses });
    assert.deepEqual(await page.evaluate((n) => window.statuses.slice(n), before),
      ['Abrindo o microfone…', 'Liberado. Ouvindo: Fake Audio Input 2.']);
    assert.deepEqual({ ...(await view(page)), options: 0 }, { noise: true, onTop: false, mic: second, options: 0 });

    // A saved device that is gone shows the system default; while the list has the
    // focus, a save leaves its selection alone.
    await store(main, project({ micId: 'gone', noiseSup: true }), page);
    await send(main, { t: 'project' });
    await page.waitForFunction(() => cfgMic.value === '' && micStatus.textContent.startsWith('Liberado.'));
    await page.focus('#cfgMic');
    await store(main, project({ micId: second, noiseSup: true, stageWindow: { open: false, onTop: true } }), page);
    await send(main, { t: 'project' });
    await page.waitForFunction(() => cfgOnTop.checked);
    assert.equal(await page.evaluate(() => cfgMic.value), '');

    // The main window's keyboard-and-mouse status.
    await send(main, { t: 'input-status', text: 'Desligado. As mãos ficam paradas.', warn: true });
    await page.waitForFunction(() => cfgInputStatus.classList.contains('warn'));
    assert.equal(await page.evaluate(() => cfgInputStatus.textContent), 'Desligado. As mãos ficam paradas.');
    // Messages for other pages change nothing.
    await send(main, { t: 'levels', level: 1, centroid: 1 });
    await send(main, { t: 'perf', fps: 1, avgMs: 1, maxMs: 1 });
    assert.equal((await heard(main)).filter((m) => m.t === 'hello').length, 1);
  } finally {
    await browser.close();
  }
});

test('no microphone: a warning; every later save retries until it opens', async () => {
  const browser = await launch({ args: AUTOPLAY });
  try {
    const main = await mainTab(browser.context, project({}));
    const page = await openSettings(browser.context);
    await page.waitForFunction(() => micStatus.classList.contains('warn'));
    const failed = await page.evaluate(() => micStatus.textContent);
    assert.equal(failed, 'Nenhum microfone encontrado. Conecte um microfone e tente de novo.');
    assert.equal(await page.evaluate(() => parseFloat(cfgFill.style.width)), 0);
    const n = await page.evaluate(() => window.statuses.length);
    await send(main, { t: 'project' }); // nothing changed, but the last test failed
    await page.waitForFunction((n) => window.statuses.length >= n + 2, n);
    assert.deepEqual(await page.evaluate((n) => window.statuses.slice(n), n), ['Abrindo o microfone…', failed + ' [warn]']);
    await page.click('#cfgRetry');
    await page.waitForFunction((n) => window.statuses.length >= n + 4, n);
  } finally {
    await browser.close();
  }
});

const fakeBridge = (os) => `(() => {
  window.__calls = [];
  const answers = {
    app_info: { version: '0.2.11', os: '${os}' },
    open_data_folder: '/home/ana/.local/share/dev.quib.vozimbra',
  };
  window.__VOZIMBRA_BRIDGE__ = {
    windowLabel: 'config',
    async invokeCommand(name, args) {
      window.__calls.push([name, args === undefined ? null : args]);
      if (name === 'open_system_settings') throw 'Este sistema não tem essa tela de configurações.';
      return answers[name] ?? null;
    },
    async listenAppEvent(event) { window.__calls.push(['listen', event]); return () => {}; },
    async emitAppEvent(event, payload) { window.__calls.push(['emit', event, payload]); },
  };
})();`;

test('in the app: version line, system buttons, data folder and hello in an envelope', async () => {
  const browser = await launch({ audio: tone.path, args: AUTOPLAY });
  try {
    await mainTab(browser.context, project({}));
    await browser.context.addInitScript(fakeBridge('windows'));
    const page = await openSettings(browser.context);
    await page.waitForFunction(() => micStatus.textContent.startsWith('Liberado.'));
    assert.deepEqual(await page.evaluate(() => ({
      version: cfgVersion.textContent, privacy: cfgMicPrivacy.hidden, access: cfgAccess.hidden,
      data: cfgData.hidden, input: cfgInputStatus.textContent,
    })), { version: 'Vozimbra 0.2.11 · windows', privacy: false, access: true, data: false, input: '' });
    assert.match(await page.evaluate(() => cfgMicHint.textContent), /No Windows, em Privacidade › Microfone/);
    const emits = (await page.evaluate(() => window.__calls)).filter((c) => c[0] === 'emit');
    assert.equal(emits.length, 1);
    assert.equal(emits[0][1], 'vozimbra-sync');
    assert.deepEqual(emits[0][2].msg, { t: 'hello' });

    await page.click('#cfgData');
    await page.waitForFunction(() => toast.classList.contains('show'));
    assert.equal(await page.evaluate(() => toast.textContent), 'Pasta aberta: /home/ana/.local/share/dev.quib.vozimbra');
    await page.click('#cfgMicPrivacy');
    await page.waitForFunction(() => toast.textContent.startsWith('Este sistema'));
    const calls = (await page.evaluate(() => window.__calls)).filter((c) => c[0].startsWith('open_'));
    assert.deepEqual(calls, [['open_data_folder', null], ['open_system_settings', { kind: 'microfone' }]]);
  } finally {
    await browser.close();
  }
});

// The system refuses the microphone: getUserMedia fails as it does when blocked.
const REFUSED_MIC = `navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('negado', 'NotAllowedError'));`;

test('in the app: hints and the blocked-microphone text of the system app_info names', async () => {
  const cases = [
    ['windows', { privacy: false, micHint: MIC_HINTS.windows, dataHint: DATA_HINTS.windows, status: MIC_ERROR_TEXTS.blocked }],
    ['linux', { privacy: true, micHint: MIC_HINTS.linux, dataHint: DATA_HINTS.linux, status: MIC_BLOCKED_LINUX }],
  ];
  for (const [os, want] of cases) {
    const browser = await launch({ audio: tone.path, args: AUTOPLAY });
    try {
      await browser.context.addInitScript(fakeBridge(os));
      await browser.context.addInitScript(REFUSED_MIC);
      const page = await openSettings(browser.context);
      await page.waitForFunction(() => micStatus.classList.contains('warn'), null, { seen: () => window.statuses });
      assert.deepEqual(await page.evaluate(() => ({
        privacy: cfgMicPrivacy.hidden, micHint: cfgMicHint.textContent, dataHint: cfgDataHint.textContent,
        status: micStatus.textContent,
      })), want, os);
    } finally {
      await browser.close();
    }
  }
});
