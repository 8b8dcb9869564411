// The stage page as built, under the app's policy, in Chromium. A plain browser's
// broadcast channel carries the sync (a second tab plays the main window); a fake
// framework bridge stands in for the app where the app's road differs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  serveDist, launch, tempTone, BLANK_ROUTE, PROJECT_KEY as KEY, mainStandIn, sendSync as send, storeProject as store, closeAll,
} from './harness.mjs';

const AUTOPLAY = ['--autoplay-policy=no-user-gesture-required'];
const SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40"><rect width="40" height="40" fill="#e33"/></svg>';

let server;
let tone;
before(async () => {
  server = await serveDist({ routes: { '/blank': BLANK_ROUTE } });
  tone = tempTone(4);
});
after(() => closeAll(server, tone?.remove));

const project = (settings, extra = {}) => ({ template: 'parrot', settings: { v: 4, ...settings }, ...extra });

const mainTab = (context, stored, images = {}) => mainStandIn(context, server.url, stored, images);
const heard = (main, t) => main.evaluate((t) => window.heard.filter((m) => m.t === t), t);
async function audioTexts(main, n) {
  await main.waitForFunction((n) => window.heard.filter((m) => m.t === 'palco-audio').length >= n, n,
    { seen: () => window.heard.filter((m) => m.t !== 'levels') });
  return (await heard(main, 'palco-audio')).map(({ text, warn }) => [text, warn]);
}

async function openStage(context) {
  const stage = await context.newPage();
  await stage.goto(server.url + '/palco.html');
  return stage;
}

test('plain browser: background, images, levels, camera and reports follow the main window', async () => {
  const browser = await launch({ args: AUTOPLAY });
  try {
    const errors = [];
    const main = await mainTab(browser.context,
      project({ source: 'file', bg: '#0047ff' }, { template: 'custom', expressions: [{ id: 'e', name: 'N', layers: { base: ['img1'] } }] }),
      { img1: SVG });
    const stage = await openStage(browser.context);
    stage.on('pageerror', (e) => errors.push(String(e)));
    stage.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });

    assert.deepEqual(await audioTexts(main, 1), [['O palco segue o áudio tocando no painel.', false]]);
    assert.equal(await stage.title(), 'Vozimbra — palco');
    assert.equal(await stage.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(0, 71, 255)');
    assert.equal(await stage.evaluate(() => document.getElementById('hint').classList.contains('show')), true);
    await stage.waitForFunction(() => document.querySelector('#lBase').src.startsWith('blob:') && !document.querySelector('#lBase').hidden);

    // The audio-file road: levels from the main window open the mouth; without them
    // for 250 ms it closes again.
    await store(main, project({ source: 'file', bg: 'transparent' }), stage);
    await send(main, { t: 'project' });
    await stage.waitForFunction(() => getComputedStyle(document.body).backgroundColor === 'rgba(0, 0, 0, 0)');
    // No levels yet: the parrot's first mouth is the closed one.
    const quiet = await (await stage.waitForFunction(() => {
      const mouth = document.querySelector('#lMouth');
      return !mouth.hidden && mouth.src ? mouth.src : null;
    }, null, { seen: () => document.querySelector('#lMouth').outerHTML.slice(0, 200) })).jsonValue();
    await main.evaluate(() => { window.loud = setInterval(() => window.sync.postMessage({ t: 'levels', level: 0.95, centroid: 0.5 }), 16); });
    await stage.waitForFunction((q) => document.querySelector('#lMouth').src !== q, quiet);
    await main.evaluate(() => clearInterval(window.loud));
    await stage.waitForFunction((q) => document.querySelector('#lMouth').src === q, quiet);
    // The same source, microphone and filter: no new audio report.
    assert.equal((await heard(main, 'palco-audio')).length, 1);

    // A face pose moves the whole parrot; an inactive pose ends camera mode.
    const rig = () => stage.evaluate(() => document.querySelector('#rig').style.transform);
    await send(main, { t: 'camera', frame: { active: true, face: true, x: 8, y: 0, roll: 12, mouth: 0, closed: false } });
    await stage.waitForFunction(() => document.querySelector('#rig').style.transform.includes('rotate(12deg)'));
    await send(main, { t: 'camera', frame: { active: false } });
    await stage.waitForFunction(() => ['', 'none'].includes(document.querySelector('#rig').style.transform));
    assert.ok(['', 'none'].includes(await rig()));

    // Simulated voice: the stage says so; perf reports come every 2 s.
    await store(main, project({ source: 'sim', bg: 'theme' }), stage);
    await send(main, { t: 'project' });
    assert.deepEqual((await audioTexts(main, 2))[1], ['O palco está usando a voz simulada.', false]);
    await main.waitForFunction(() => window.heard.some((m) => m.t === 'perf'));
    const [perf] = await heard(main, 'perf');
    assert.deepEqual(Object.keys(perf).sort(), ['avgMs', 'fps', 'maxMs', 't']);
    assert.ok(perf.fps > 0, JSON.stringify(perf));
    await stage.waitForFunction(() => !document.getElementById('hint').classList.contains('show'));

    // The stage never writes storage.
    assert.equal(JSON.parse(await main.evaluate((k) => localStorage.getItem(k), KEY)).settings.source, 'sim');
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
  }
});

test('microphone: opened once per setting change, retried after a failure', async () => {
  const browser = await launch({ audio: tone.path, args: AUTOPLAY });
  try {
    const main = await mainTab(browser.context, project({ source: 'mic', noiseSup: false }));
    const stage = await openStage(browser.context);
    const [[first, warn]] = await audioTexts(main, 1);
    assert.match(first, /^O palco está ouvindo: .+\.$/);
    assert.equal(warn, false);

    await send(main, { t: 'project' }); // nothing changed
    await store(main, project({ source: 'mic', noiseSup: true }), stage);
    await send(main, { t: 'project' });
    const texts = await audioTexts(main, 2);
    assert.match(texts[1][0], /^O palco está ouvindo: /);

    // From microphone to audio file while nothing else changes. The stage reports in
    // the order it acts, so a report for the unchanged project would come before this.
    await store(main, project({ source: 'file', noiseSup: true }), stage);
    await send(main, { t: 'project' });
    const all = await audioTexts(main, 3);
    assert.equal(all.length, 3, JSON.stringify(all));
    assert.deepEqual(all[2], ['O palco segue o áudio tocando no painel.', false]);
  } finally {
    await browser.close();
  }

  // No microphone at all: a warning with the error's name, and the next project
  // message tries again although nothing changed.
  const bare = await launch({ args: AUTOPLAY });
  try {
    const main = await mainTab(bare.context, project({ source: 'mic' }));
    await openStage(bare.context);
    const [[text, warn]] = await audioTexts(main, 1);
    assert.match(text, /^A janela do palco não conseguiu abrir o microfone: [A-Za-z]+Error$/);
    assert.equal(warn, true);
    await send(main, { t: 'project' });
    assert.deepEqual((await audioTexts(main, 2))[1], [text, true]);
  } finally {
    await bare.close();
  }
});

// The app's road over a fake framework bridge: the envelope, dropping the page's own
// messages, native input frames and the drag region.
const FAKE_BRIDGE = `(() => {
  const listeners = [];
  window.__calls = [];
  window.__emit = (event, payload) => { for (const l of listeners) if (l.event === event) l.fn({ event, payload, id: 1 }); };
  window.__VOZIMBRA_BRIDGE__ = {
    windowLabel: 'palco',
    async invokeCommand(name, args) { window.__calls.push([name, args === undefined ? null : args]); return null; },
    async listenAppEvent(event, fn) { listeners.push({ event, fn }); window.__calls.push(['listen', event]); return () => {}; },
    async emitAppEvent(event, payload) { window.__calls.push(['emit', event, payload]); window.__emit(event, payload); },
  };
})();`;

test('in the app: sync in envelopes, own messages dropped, drag region starts a window drag', async () => {
  const browser = await launch({ args: AUTOPLAY });
  try {
    await mainTab(browser.context, project({ source: 'file', bg: '#00ff00' }));
    await browser.context.addInitScript(FAKE_BRIDGE);
    const stage = await openStage(browser.context);
    await stage.waitForFunction(() => window.__calls.some((c) => c[0] === 'emit'));
    const calls = await stage.evaluate(() => window.__calls);
    assert.deepEqual(calls.filter((c) => c[0] === 'listen').map((c) => c[1]).sort(), ['input-frame', 'vozimbra-sync']);
    const [, event, { from, msg }] = calls.find((c) => c[0] === 'emit');
    assert.equal(event, 'vozimbra-sync');
    assert.match(from, /^[0-9a-z]+$/);
    assert.deepEqual(msg, { t: 'palco-audio', text: 'O palco segue o áudio tocando no painel.', warn: false });

    // A camera pose from another page moves the avatar; the same pose under the
    // page's own id is its own message coming back, and is dropped.
    const pose = { active: true, face: true, x: -8, y: 0, roll: -12, mouth: 0, closed: false };
    await stage.evaluate(({ from, pose }) => window.__emit('vozimbra-sync', { from, msg: { t: 'camera', frame: pose } }), { from, pose });
    // Two frames drawn after it: a pose taken would show by then.
    await stage.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
    assert.ok(!(await stage.evaluate(() => document.querySelector('#rig').style.transform)).includes('rotate'));
    await stage.evaluate((pose) => window.__emit('vozimbra-sync', { from: 'main1', msg: { t: 'camera', frame: pose } }), pose);
    await stage.waitForFunction(() => document.querySelector('#rig').style.transform.includes('rotate(-12deg)'));

    // Input frames are ignored while hand input is off (always, after normalising).
    await stage.evaluate(() => window.__emit('input-frame', { keys: ['KeyA'], buttons: [], moving: false }));

    // Pressing anywhere in the window drags it; another button does not.
    await stage.evaluate(() => { window.__calls.length = 0; });
    await stage.mouse.click(270, 300, { button: 'right' });
    await stage.mouse.click(270, 300);
    assert.deepEqual(await stage.evaluate(() => window.__calls), [['plugin:window|start_dragging', null]]);
  } finally {
    await browser.close();
  }
});
