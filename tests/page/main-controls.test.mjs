// The main window's voice, motion, idle-life and output controls in Chromium, on the
// built page with the app's policy: controls write and save their settings, the
// meter follows a fake microphone, the in-window stage mode comes and goes, and
// inside the app (a fake framework bridge) the stage window and the broadcast feed
// call their commands.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serveDist, launch, tempTone, PROJECT_KEY, closeAll } from './harness.mjs';
import { ceiling } from '../wait.mjs';
import { MIC_FIELD_HINTS } from '../../web/src/main/controls.js';
import { MIC_ERROR_TEXTS, MIC_BLOCKED_LINUX } from '../../web/src/micErrors.js';

let server;
let tone;
before(async () => {
  server = await serveDist();
  // Level about 0.67 with the default gain: above the second threshold, below the third.
  tone = tempTone(3);
});
after(() => closeAll(server, tone?.remove));

async function open(page, hash = '') {
  await page.goto(server.url + '/index.html' + hash);
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
}

const stored = (page) => page.evaluate((key) => JSON.parse(localStorage.getItem(key)).settings, PROJECT_KEY);
const text = (page, sel) => page.locator(sel).textContent();
const setRange = (page, id, value) => page.evaluate(([id, value]) => {
  const el = document.getElementById(id);
  el.value = String(value);
  el.dispatchEvent(new Event('input', { bubbles: true }));
}, [id, value]);

// As the framework does, the bridge exists before any page script runs. It records
// every command, answers obs_info with what the test set, and can fire app events.
function installBridge(page, info) {
  return page.addInitScript((first) => {
    const calls = [];
    const listeners = {};
    const fake = { calls, info: first, fail: {} };
    fake.emit = (event, payload) => { for (const h of listeners[event] || []) h({ payload }); };
    globalThis.__fake = fake;
    globalThis.__VOZIMBRA_BRIDGE__ = {
      windowLabel: 'main',
      async invokeCommand(name, args = {}, options = {}) {
        const bytes = args instanceof Uint8Array;
        calls.push({ name, t: performance.now(), args: bytes ? { ...options.headers, size: args.length } : args });
        if (fake.fail[name]) throw fake.fail[name];
        return name === 'obs_info' ? fake.info : null;
      },
      async listenAppEvent(event, handler) {
        (listeners[event] ||= []).push(handler);
        return () => {};
      },
      async emitAppEvent() {},
    };
  }, info);
}

const openDisclosures = (page) => page.evaluate(() => {
  for (const d of document.querySelectorAll('details')) d.open = true;
});

const callsOf = (page, name) => page.evaluate((n) => globalThis.__fake.calls.filter((c) => c.name === n), name);

test('controls write their settings, save at once and show them again after a reload', async () => {
  const browser = await launch();
  try {
    const { page } = browser;
    await open(page);
    await page.click('#t-voz');
    await setRange(page, 'gain', 2.5);
    assert.equal(await text(page, '#gainOut'), '×2.5');
    await setRange(page, 'attackMs', 120);
    // th1 cannot go below th0 + 0.03: the slider, read-out and tick snap back.
    await setRange(page, 'th1', 0.3);
    assert.equal(await page.inputValue('#th1'), '0.45');
    assert.equal(await text(page, '#th1Out'), '45%');
    assert.equal(await page.evaluate(() => document.getElementById('tk1').style.left), '45%');

    await page.click('#t-mov');
    const optionsOff = () => page.evaluate(() => document.getElementById('motionOptions').disabled);
    assert.equal(await optionsOff(), true, 'animations are off by default');
    assert.equal(await text(page, '#blinkEveryOut'), '4,0 s', 'disabled options still show their values');
    await page.click('#animate');
    assert.equal(await optionsOff(), false);
    await page.click('#motionSeg [data-m="pulo"]');
    assert.equal(await page.getAttribute('#motionSeg [data-m="pulo"]', 'aria-pressed'), 'true');
    await setRange(page, 'motionAmt', 0.05);
    assert.equal(await text(page, '#motionAmtOut'), '3%');
    await setRange(page, 'blinkEvery', 1.5);
    assert.equal(await text(page, '#blinkEveryOut'), '1,5 s');

    await page.click('#t-extras');
    assert.equal(await text(page, '#idleState'), 'Desligado');
    await page.click('#idleEnabled');
    assert.equal(await text(page, '#idleState'), 'Ligado');
    assert.equal(await page.isChecked('#idleBreathe'), true, 'switching idle life on switches breathing on');
    await setRange(page, 'idleBreatheSec', 5.2);
    assert.equal(await text(page, '#idleBreatheSecOut'), '5,2 s');

    let s = await stored(page);
    assert.equal(s.gain, 2.5);
    assert.equal(s.attackMs, 120);
    assert.ok(Math.abs(s.thresholds[1] - 0.45) < 1e-9);
    assert.deepEqual([s.animate, s.motion, s.motionAmt, s.blinkEvery], [true, 'pulo', 0.05, 1.5]);
    assert.deepEqual([s.idle.enabled, s.idle.breathe, s.idle.breatheSec], [true, true, 5.2]);

    // The broadcast link is the app's alone.
    await page.click('#t-palco');
    assert.equal(await page.inputValue('#obsUrl'), 'Disponível no app (não no navegador)');
    assert.equal(await text(page, '#obsStatus'), 'Rode o Vozimbra pelo rodar.bat para usar no OBS.');
    await page.click('#swatches [data-bg="#ff00ff"]');
    s = await stored(page);
    assert.equal(s.bg, '#ff00ff');

    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
    assert.equal(await page.inputValue('#gain'), '2.5');
    assert.equal(await text(page, '#th1Out'), '45%');
    assert.equal(await page.isChecked('#animate'), true);
    assert.equal(await page.getAttribute('#motionSeg [data-m="pulo"]', 'aria-pressed'), 'true');
    assert.equal(await text(page, '#idleState'), 'Ligado');
    assert.equal(await page.getAttribute('#swatches [data-bg="#ff00ff"]', 'aria-pressed'), 'true');
  } finally {
    await browser.close();
  }
});

test('the meter follows a fake microphone; calibration; a refused microphone falls back', async () => {
  const browser = await launch({ audio: tone.path });
  try {
    const { page } = browser;
    await page.addInitScript(() => {
      const media = navigator.mediaDevices;
      const ask = media.getUserMedia.bind(media);
      globalThis.__asked = [];
      media.getUserMedia = (constraints) => {
        globalThis.__asked.push(constraints.audio.noiseSuppression);
        return ask(constraints);
      };
      globalThis.__deviceListeners = 0;
      const listen = MediaDevices.prototype.addEventListener;
      MediaDevices.prototype.addEventListener = function (type, ...rest) {
        if (type === 'devicechange') globalThis.__deviceListeners++;
        return listen.call(this, type, ...rest);
      };
    });
    const deviceListeners = () => page.evaluate(() => globalThis.__deviceListeners);
    await open(page);
    assert.equal(await deviceListeners(), 0, 'no device monitor before the microphone is used');
    await page.click('#t-voz');
    await openDisclosures(page);
    assert.equal(await text(page, '#srcChip'), 'Simulação');
    await page.click('#calib');
    assert.equal(await text(page, '#toast'), 'Ligue o microfone na aba Voz para calibrar.');

    await page.click('#srcSeg [data-src="mic"]');
    await page.waitForFunction(() => document.getElementById('srcStatus').textContent.startsWith('Ouvindo: '));
    assert.equal(await page.locator('#micField').isVisible(), true);
    // Noise suppression learns a steady tone away; switching it off reopens the microphone.
    await page.click('#noiseSup');
    await page.waitForFunction(() => globalThis.__asked.length === 2);
    assert.deepEqual(await page.evaluate(() => globalThis.__asked), [true, false]);
    await page.waitForFunction(() => document.getElementById('srcStatus').textContent.startsWith('Ouvindo: '));
    assert.equal((await stored(page)).noiseSup, false);
    assert.equal(await text(page, '#srcChip'), 'Microfone');
    assert.equal((await stored(page)).source, 'mic');
    // Fake devices are listed after the system default.
    assert.ok(await page.locator('#micSel option').count() >= 2);
    // Once the microphone is used, a device change lists the devices again.
    assert.equal(await deviceListeners(), 1);
    await page.evaluate(() => {
      document.querySelector('#micSel option').dataset.old = '1';
      navigator.mediaDevices.dispatchEvent(new Event('devicechange'));
    });
    await page.waitForFunction(() => !document.querySelector('#micSel option[data-old]') && document.querySelectorAll('#micSel option').length >= 2);
    await page.waitForFunction(() => document.getElementById('lvlName').textContent === 'normal');
    // The meter eases towards the tone's level: "normal" is shown on the way up.
    await page.waitForFunction(() => {
      const width = parseFloat(document.getElementById('fill').style.width);
      return width > 60 && width < 75;
    }, null, { seen: () => `fill ${document.getElementById('fill').style.width}` });

    // Calibrating in that "noise" lifts the first threshold to its cap.
    await page.click('#calib');
    assert.equal(await text(page, '#calib'), 'Fique em silêncio…');
    assert.equal(await page.locator('#calib').isDisabled(), true);
    await page.waitForFunction(() => !document.getElementById('calib').disabled);
    assert.equal(await text(page, '#calib'), 'Calibrar ruído de fundo');
    assert.equal(await text(page, '#toast'), 'Pronto. A boca só abre acima de 60%.');
    const t = (await stored(page)).thresholds;
    assert.deepEqual(t.map((v) => v.toFixed(2)), ['0.60', '0.72', '0.84']);
    assert.equal(await text(page, '#th0Out'), '60%');

    const playerControls = () => page.evaluate(() => document.getElementById('audioEl').controls);
    assert.equal(await playerControls(), false, 'the hidden player is built without its controls');
    await page.click('#srcSeg [data-src="file"]');
    assert.equal(await page.locator('#fileField').isVisible(), true);
    assert.equal(await playerControls(), true, 'the shown player has its controls');
    assert.equal(await page.locator('#micField').isVisible(), false);
    assert.equal(await text(page, '#srcStatus'), 'Escolha um áudio com fala para testar sem microfone.');
    assert.equal(await text(page, '#srcChip'), 'Arquivo de áudio');

    // A page whose microphone is refused: back to the simulated voice, with a warning.
    const denied = await browser.context.newPage();
    await denied.addInitScript(() => {
      navigator.mediaDevices.getUserMedia = async () => { throw new DOMException('no', 'NotAllowedError'); };
    });
    await open(denied);
    await denied.click('#t-voz');
    await denied.click('#srcSeg [data-src="mic"]');
    await denied.waitForFunction(() => document.getElementById('srcStatus').classList.contains('warn'));
    assert.match(await text(denied, '#srcStatus'), /^O sistema está bloqueando o microfone/);
    assert.equal(await denied.getAttribute('#srcSeg [data-src="sim"]', 'aria-pressed'), 'true');
    assert.equal((await stored(denied)).source, 'sim');
  } finally {
    await browser.close();
  }
});

// Waits for the voice status line to turn into a warning (prefix null) or to start with
// the prefix; a timeout says what the line showed.
async function statusTurns(page, prefix, what) {
  try {
    await page.waitForFunction((p) => {
      const line = document.getElementById('srcStatus');
      return p === null ? line.classList.contains('warn') : line.textContent.startsWith(p);
    }, prefix);
  } catch {
    assert.fail(`waited for ${what}; the status line shows "${await text(page, '#srcStatus')}"`);
  }
}

test('an audio file: "Tocando" once it plays; a file that cannot play, or fails while playing, falls back with a warning', async () => {
  // Files play as in the app, where media needs no gesture.
  const browser = await launch({ args: ['--autoplay-policy=no-user-gesture-required'] });
  try {
    const { page } = browser;
    await open(page);
    await page.click('#t-voz');
    await page.click('#srcSeg [data-src="file"]');
    await page.setInputFiles('#audioFile', { name: 'nota.mp3', mimeType: 'audio/mpeg', buffer: Buffer.from('isto não é áudio') });
    await statusTurns(page, null, 'a warning about the file');
    assert.equal(await text(page, '#srcStatus'), 'Não foi possível tocar “nota.mp3”. Clique em Arquivo e escolha outro áudio.');
    assert.equal(await page.getAttribute('#srcSeg [data-src="sim"]', 'aria-pressed'), 'true');
    assert.equal((await stored(page)).source, 'sim');

    await page.click('#srcSeg [data-src="file"]');
    await page.setInputFiles('#audioFile', tone.path);
    await statusTurns(page, 'Tocando', '"Tocando"');
    assert.equal(await page.evaluate(() => document.getElementById('audioEl').paused), false, 'playing when it says so');
    assert.equal(await text(page, '#srcStatus'), 'Tocando “tone.wav”. A boca segue o áudio.');
    assert.equal(await page.locator('#srcStatus.warn').count(), 0);

    // The player fails after playback began: told and fallen back like a failure to start.
    await page.evaluate(() => document.getElementById('audioEl').dispatchEvent(new Event('error')));
    await statusTurns(page, null, 'a warning about the file that stopped');
    assert.equal(await text(page, '#srcStatus'), 'Não foi possível tocar “tone.wav”. Clique em Arquivo e escolha outro áudio.');
    assert.equal(await page.getAttribute('#srcSeg [data-src="sim"]', 'aria-pressed'), 'true');
    assert.equal((await stored(page)).source, 'sim');
    assert.equal(await page.evaluate(() => document.getElementById('audioEl').paused), true);
  } finally {
    await browser.close();
  }
});

test('audio held back by the platform: the overlay asks for a click', async () => {
  const browser = await launch({ audio: tone.path });
  try {
    const { page } = browser;
    // Headless Chromium lets every audio context run; this one is held back as a
    // browser without a user gesture does, until the overlay is clicked. A context
    // starts its rendering on its own a moment after it is made, and on a busy machine
    // that can come after a single early suspend(): so every start before the click
    // is suspended again, whenever it comes.
    await page.addInitScript(() => {
      const { resume } = AudioContext.prototype;
      let tapped = false;
      AudioContext.prototype.resume = function () {
        return tapped ? resume.call(this) : Promise.resolve();
      };
      const Real = AudioContext;
      globalThis.AudioContext = class extends Real {
        constructor(...args) {
          super(...args);
          (globalThis.__contexts ??= []).push(this);
          const holdBack = () => { if (!tapped && this.state === 'running') void this.suspend(); };
          this.addEventListener('statechange', holdBack);
          holdBack();
        }
      };
      document.addEventListener('click', () => { tapped = true; }, true);
    });
    await open(page);
    await page.evaluate((key) => {
      const p = JSON.parse(localStorage.getItem(key));
      p.settings.source = 'mic';
      // Noise suppression learns the steady tone away while the context waits for
      // the click, which on a busy machine can be before the meter ever shows it.
      p.settings.noiseSup = false;
      localStorage.setItem(key, JSON.stringify(p));
    }, PROJECT_KEY);
    // Restarted on the microphone without a gesture: the audio context waits.
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
    await page.waitForFunction(() => !document.getElementById('tapOverlay').hidden);
    assert.equal(await text(page, '#tapOverlay'), 'Clique para ligar o áudio');
    await page.click('#tapOverlay');
    await page.waitForFunction(() => document.getElementById('tapOverlay').hidden);
    await page.waitForFunction(() => document.getElementById('lvlName').textContent !== 'fechada', null, {
      seen: () => `level ${document.getElementById('lvlName').textContent}, fill ${document.getElementById('fill').style.width}, `
        + `status "${document.getElementById('srcStatus').textContent}", audio contexts: ${globalThis.__contexts?.map((c) => c.state)}`,
    });
  } finally {
    await browser.close();
  }
});

test('in-window stage mode: buttons, Escape, double click, "#palco", background', async () => {
  const browser = await launch();
  try {
    const { page } = browser;
    await open(page);
    const state = () => page.evaluate(() => ({
      mode: document.body.classList.contains('palco'),
      hash: location.hash,
      hint: document.getElementById('stageHint').classList.contains('show'),
      checker: document.getElementById('stage').classList.contains('checker'),
      body: document.body.style.backgroundColor,
    }));

    // Double click outside the mode changes nothing.
    await page.dblclick('#stage');
    assert.equal((await state()).mode, false);

    await page.click('#t-palco');
    await page.click('#swatches [data-bg="transparent"]');
    await page.click('#previewBackground');
    assert.equal((await state()).checker, true);

    await page.click('#palcoBtn');
    assert.deepEqual(await state(), { mode: true, hash: '#palco', hint: true, checker: false, body: 'transparent' });
    assert.equal(await page.locator('.panel').isVisible(), false);
    assert.equal(await page.locator('.meter').isVisible(), false);
    const box = await page.locator('#stage').boundingBox();
    assert.deepEqual([box.x, box.y, box.width, box.height], [0, 0, 1280, 720]);

    await page.keyboard.press('Escape');
    assert.deepEqual(await state(), { mode: false, hash: '', hint: true, checker: true, body: '' });
    assert.equal(new URL(page.url()).hash, '');

    // Escape belongs to a text field that has the focus.
    await page.click('#palcoBtn');
    await page.evaluate(() => {
      const field = document.createElement('input');
      field.id = 'probe';
      document.body.append(field);
      field.focus();
    });
    await page.keyboard.press('Escape');
    assert.equal((await state()).mode, true);
    await page.evaluate(() => document.getElementById('probe').remove());
    await page.dblclick('#stage');
    assert.equal((await state()).mode, false);

    // The hint stays 3500 ms after the last entry. Timers run in the order of their
    // due times however late a busy machine runs them, so the hint's own timer is
    // placed between two probes due 3400 and 3600 ms after the second entry.
    const order = await page.evaluate(() => new Promise((ok) => {
      const hint = document.getElementById('stageHint');
      const button = document.getElementById('palcoBtn');
      const seen = [];
      button.click();
      setTimeout(() => {
        setTimeout(() => seen.push('3400 ms'), 3400);
        button.click();
        setTimeout(() => { seen.push('3600 ms'); ok(seen); }, 3600);
      }, 1000);
      new MutationObserver(() => {
        if (!hint.classList.contains('show') && !seen.includes('hidden')) seen.push('hidden');
      }).observe(hint, { attributes: true });
    }));
    assert.deepEqual(order, ['3400 ms', 'hidden', '3600 ms'], 'the hint hides 3500 ms after the second entry');

    // A reload keeps the mode; the theme background in the dark theme paints the raised colour.
    await page.evaluate(() => localStorage.setItem('vozimbra.theme', 'dark'));
    await page.evaluate((key) => {
      const p = JSON.parse(localStorage.getItem(key));
      p.settings.bg = 'theme';
      localStorage.setItem(key, JSON.stringify(p));
    }, PROJECT_KEY);
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
    const after = await state();
    assert.deepEqual([after.mode, after.hint, after.body], [true, true, '']);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('stage')).backgroundColor), 'rgb(35, 33, 57)');
  } finally {
    await browser.close();
  }
});

test('in the app: stage window commands and state', async () => {
  const browser = await launch();
  try {
    const { page } = browser;
    await installBridge(page, { url: null, clients: 0 });
    await open(page);
    await page.click('#t-palco');
    assert.equal(await page.inputValue('#obsUrl'), 'Iniciando…');

    await page.click('#stageOnTop');
    await page.click('#stageWinBtn');
    await page.waitForFunction(() => document.getElementById('stageWinBtn').textContent === 'Fechar janela do palco');
    assert.deepEqual((await callsOf(page, 'stage_set_on_top')).map((c) => c.args), [{ onTop: true }]);
    assert.deepEqual((await callsOf(page, 'stage_open')).map((c) => c.args), [{ onTop: true }]);
    assert.equal(await text(page, '#stageWinStatus'), 'Aberta.');
    assert.deepEqual((await stored(page)).stageWindow, { open: true, onTop: true });

    // The user closes the window some other way.
    await page.evaluate(() => globalThis.__fake.emit('palco-estado', false));
    assert.equal(await text(page, '#stageWinBtn'), 'Abrir janela do palco');
    assert.equal(await text(page, '#stageWinStatus'), 'Fechada.');
    assert.deepEqual((await stored(page)).stageWindow, { open: false, onTop: true });

    // A failing open leaves the state and says why.
    await page.evaluate(() => { globalThis.__fake.fail.stage_open = 'sem tela'; });
    await page.click('#stageWinBtn');
    await page.waitForFunction(() => document.getElementById('toast').textContent !== '');
    assert.equal(await text(page, '#toast'), 'Não deu para abrir a janela do palco: sem tela');
    assert.equal(await text(page, '#stageWinBtn'), 'Abrir janela do palco');

    // Open at the last start: it comes back with the stored on-top value.
    await page.evaluate(() => { globalThis.__fake.fail = {}; });
    await page.click('#stageWinBtn');
    await page.waitForFunction(() => document.getElementById('stageWinStatus').textContent === 'Aberta.');
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
    assert.deepEqual((await callsOf(page, 'stage_open')).map((c) => c.args), [{ onTop: true }]);
    assert.equal(await text(page, '#stageWinBtn'), 'Fechar janela do palco');
  } finally {
    await browser.close();
  }
});

test('in the app: images then project after saves, levels every 16 ms while a broadcast page is connected', async () => {
  const browser = await launch({ audio: tone.path });
  try {
    const { page } = browser;
    await open(page);
    // An own avatar with one stored image, on the microphone.
    await page.evaluate(async (key) => {
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = 8;
      const blob = await new Promise((ok) => canvas.toBlob(ok, 'image/png'));
      await new Promise((ok, fail) => {
        const req = indexedDB.open('vozimbra', 1);
        req.onsuccess = () => {
          const tx = req.result.transaction('images', 'readwrite');
          tx.objectStore('images').put(blob, 'img1');
          tx.oncomplete = () => { req.result.close(); ok(); };
          tx.onerror = fail;
        };
        req.onerror = fail;
      });
      const p = JSON.parse(localStorage.getItem(key));
      p.template = 'custom';
      p.expressions[0].layers.base = ['img1'];
      p.settings.source = 'mic';
      p.settings.noiseSup = false;
      localStorage.setItem(key, JSON.stringify(p));
    }, PROJECT_KEY);
    await installBridge(page, { url: 'http://127.0.0.1:7654/obs', clients: 0 });
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
    await page.waitForFunction(() => globalThis.__fake.calls.some((c) => c.name === 'obs_set_project'));
    const names = (await page.evaluate(() => globalThis.__fake.calls))
      .map((c) => c.name).filter((n) => n.startsWith('obs_put') || n === 'obs_set_project');
    // Start-up saves more than once (first save, voice source); pushes follow them.
    assert.equal(names[0], 'obs_put_image', 'the image goes before the project');
    assert.deepEqual(new Set(names.slice(1)), new Set(['obs_set_project']));
    assert.deepEqual((await callsOf(page, 'obs_put_image'))[0].args, { 'x-id': 'img1', 'x-mime': 'image/png', size: (await callsOf(page, 'obs_put_image'))[0].args.size });
    const sent = JSON.parse((await callsOf(page, 'obs_set_project'))[0].args.project);
    assert.deepEqual(sent.expressions[0].layers.base, ['img1']);

    // A burst of slider steps: one more project push, 120 ms after the last. A
    // further step afterwards must be the next push: no second push of the burst.
    const gainOf = (call) => JSON.parse(call.args.project).settings.gain;
    const before = (await callsOf(page, 'obs_set_project')).length;
    await page.click('#t-voz');
    const steps = await page.evaluate(async () => {
      const el = document.getElementById('gain');
      const at = [];
      for (const v of [1.1, 1.2, 1.3, 1.4, 1.5]) {
        if (at.length) await new Promise((ok) => setTimeout(ok, 30));
        el.value = String(v);
        el.dispatchEvent(new Event('input', { bubbles: true }));
        at.push({ v, t: performance.now() });
      }
      return at;
    });
    // A step followed by a pause longer than the push delay (a slow machine) is pushed too.
    const expected = steps.filter((s, i) => i === steps.length - 1 || steps[i + 1].t - s.t >= 120).map((s) => s.v);
    const burstEnd = steps.at(-1).t;
    const pushedGain = (g) => globalThis.__fake.calls.some((c) => c.name === 'obs_set_project' && JSON.parse(c.args.project).settings.gain === g);
    await page.waitForFunction(pushedGain, 1.5);
    await page.evaluate(() => {
      const el = document.getElementById('gain');
      el.value = '1.6';
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await page.waitForFunction(pushedGain, 1.6);
    const pushes = (await callsOf(page, 'obs_set_project')).slice(before);
    // Start-up's own saves may still push the gain from before the burst (1).
    const burst = pushes.filter((c) => gainOf(c) !== 1);
    assert.deepEqual(burst.map(gainOf), [...expected, 1.6], 'one push for the burst, then one for the next step');
    assert.ok(burst.at(-2).t - burstEnd >= 80, `pushed ${burst.at(-2).t - burstEnd} ms after the burst`);
    assert.equal((await callsOf(page, 'obs_put_image')).length, 1, 'the image is not sent twice');
    assert.deepEqual(await callsOf(page, 'obs_levels'), [], 'no levels while nobody watches');

    // A broadcast page connects: the project goes again and levels flow every 16 ms.
    const projects = (await callsOf(page, 'obs_set_project')).length;
    await page.evaluate(() => { globalThis.__fake.info = { url: 'http://127.0.0.1:7654/obs', clients: 1 }; });
    await page.waitForFunction(() => globalThis.__fake.calls.filter((c) => c.name === 'obs_levels').length > 40);
    assert.equal(await text(page, '#obsStatus'), 'Conectado no OBS ✓');
    assert.equal((await callsOf(page, 'obs_set_project')).length, projects + 1);
    const levels = await callsOf(page, 'obs_levels');
    const gaps = levels.slice(1).map((c, i) => c.t - levels[i].t).sort((a, b) => a - b);
    const median = gaps[Math.floor(gaps.length / 2)];
    // Never faster than the relay's 16 ms; how exactly it keeps them is tested on a
    // stepped clock (tests/node/main-feed.test.mjs), so a busy machine's late timers
    // only meet a ceiling that catches levels gone slow for good.
    assert.ok(median > 10 && median < ceiling(200), `median gap ${median} ms`);
    assert.ok(levels.at(-1).args.level > 0.5, 'the microphone level travels');

    // Simulated voice: the broadcast page simulates its own.
    await page.click('#srcSeg [data-src="sim"]');
    const count = (await callsOf(page, 'obs_levels')).length;
    // A project push 120 ms later: levels every 16 ms would have gone meanwhile.
    await page.evaluate(() => {
      const el = document.getElementById('gain');
      el.value = '1.7';
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await page.waitForFunction(pushedGain, 1.7);
    assert.ok((await callsOf(page, 'obs_levels')).length <= count + 1);
  } finally {
    await browser.close();
  }
});

test('in the app: the capture help, the microphone hint and the blocked-microphone text of this system', async () => {
  const browser = await launch();
  try {
    const cases = [
      ['linux', {
        capture: 'No OBS, adicione Captura de janela e escolha “Vozimbra — palco”. Se ela não aparecer na lista, use Captura de tela e recorte só o palco.',
        micHint: MIC_FIELD_HINTS.linux, status: MIC_BLOCKED_LINUX,
      }],
      ['windows', {
        capture: 'No OBS, adicione Captura de janela, escolha “Vozimbra — palco” e o método Windows 10 (1903 e superior).',
        micHint: MIC_FIELD_HINTS.windows, status: MIC_ERROR_TEXTS.blocked,
      }],
    ];
    for (const [os, want] of cases) {
      const page = await browser.context.newPage();
      await installBridge(page, { url: null, clients: 0 });
      await page.addInitScript((os) => {
        const bridge = globalThis.__VOZIMBRA_BRIDGE__;
        const answer = bridge.invokeCommand;
        bridge.invokeCommand = async (name, ...rest) => {
          if (name !== 'app_info') return answer(name, ...rest);
          globalThis.__fake.calls.push({ name });
          return { version: '0.2.11', os };
        };
        // The system refuses the microphone, as when it is blocked.
        navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('negado', 'NotAllowedError'));
      }, os);
      await open(page);
      await page.waitForFunction(() => globalThis.__fake.calls.some((c) => c.name === 'app_info'));
      await page.click('#t-voz');
      await page.click('#srcSeg [data-src="mic"]');
      await statusTurns(page, null, os + ': a warning about the blocked microphone');
      const shown = () => page.evaluate(() => ({
        capture: document.getElementById('captureStep').textContent,
        micHint: document.getElementById('micHint').textContent,
        status: document.getElementById('srcStatus').textContent,
      }));
      await page.waitForFunction((want) => document.getElementById('captureStep').textContent === want.capture
        && document.getElementById('micHint').textContent === want.micHint, want, { timeout: 10000 })
        .catch(async () => assert.fail(os + ': waited for ' + JSON.stringify(want) + ', saw ' + JSON.stringify(await shown())));
      assert.deepEqual(await shown(), want, os);
      await page.close();
    }
  } finally {
    await browser.close();
  }
});
