// The broadcast feed on a fake clock and a fake native bridge: one push 120 ms after
// the last save, images before the project, re-sends after an image comes back, the
// poll, and the 16 ms level relay only while a broadcast page is connected.
import { test, before, after, mock } from 'node:test';
import assert from 'node:assert/strict';
import { normalizeProject, setProject, getProject } from '../../web/src/core/model.js';
import { setExternalLevelMode, setExternalLevels } from '../../web/src/core/audio.js';
import { registerImage } from '../../web/src/engine/layers.js';

const flush = () => new Promise((ok) => setImmediate(ok));

function fakeElement() {
  const classes = new Set();
  return {
    value: '',
    textContent: '',
    classList: {
      toggle: (c, on) => (on ? classes.add(c) : classes.delete(c)),
      add: (c) => classes.add(c),
      remove: (c) => classes.delete(c),
      contains: (c) => classes.has(c),
    },
    listeners: {},
    addEventListener(type, fn) { this.listeners[type] = fn; },
    selected: false,
    select() { this.selected = true; },
    focus() {},
  };
}

const elements = { '#obsUrl': fakeElement(), '#obsStatus': fakeElement(), '#obsCopy': fakeElement() };
// No toast element: toasts go to console.warn.
globalThis.document = { querySelector: (s) => elements[s] ?? null, getElementById: () => null };

// The native side: records calls; obs_info answers `info`; a command may be held.
let info = { url: 'http://127.0.0.1:7654/obs', clients: 0 };
let calls = [];
let hold = null; // {name, promise} to delay one command
let failing = null;
globalThis.__VOZIMBRA_BRIDGE__ = {
  async invokeCommand(name, args, options) {
    if (name === 'obs_info') {
      if (info instanceof Error) throw info;
      return info;
    }
    calls.push(name === 'obs_put_image' ? `${name} ${options.headers['x-id']} ${options.headers['x-mime']}` : name);
    if (hold && hold.name === name) await hold.promise;
    if (failing === name) throw new Error('no');
    return null;
  },
  async listenAppEvent() { return () => {}; },
  async emitAppEvent() {},
};

const png = (n) => new Blob([new Uint8Array([n])], { type: 'image/png' });
function projectWith(ids) {
  return normalizeProject({ template: 'custom', expressions: [{ name: 'A', layers: { base: ids.slice(0, 1), m1: ids.slice(1) } }] });
}

let feed;
before(async () => {
  mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'] });
  // The relay keeps its steps by the page clock: it runs on the fake one too.
  mock.method(performance, 'now', () => Date.now());
  await registerImage('a', png(1));
  await registerImage('b', png(2));
  feed = await import('../../web/src/main/feed.js');
});
after(() => mock.timers.reset());

test('status texts', () => {
  const cases = [
    [true, 0, null, 'Iniciando…', 'Esperando o OBS. Cole o link numa Fonte de navegador.', false],
    [true, 1, 'http://x/obs', 'http://x/obs', 'Conectado no OBS ✓', true],
    [true, 2, 'http://x/obs', 'http://x/obs', 'Conectado no OBS ✓ (2 fontes)', true],
    [false, 3, 'http://x/obs', 'Disponível no app (não no navegador)', 'Rode o Vozimbra pelo rodar.bat para usar no OBS.', false],
  ];
  for (const [app, n, url, shown, status, ok] of cases) {
    assert.deepEqual(feed.obsStatusView(app, n, url), { url: shown, status, ok });
  }
});

test('in a plain browser nothing is pushed', async () => {
  const bridge = globalThis.__VOZIMBRA_BRIDGE__;
  delete globalThis.__VOZIMBRA_BRIDGE__;
  feed.schedulePushToObs();
  // Had a push been scheduled, it would reach the bridge once it is back.
  globalThis.__VOZIMBRA_BRIDGE__ = bridge;
  calls = [];
  mock.timers.tick(500);
  await flush();
  assert.deepEqual(calls, []);
});

test('a burst of saves gives one push, 120 ms after the last; images go first', async () => {
  setProject(projectWith(['a', 'b', 'missing']));
  calls = [];
  for (let i = 0; i < 5; i++) {
    feed.schedulePushToObs();
    mock.timers.tick(50);
    await flush();
  }
  assert.deepEqual(calls, [], 'nothing while saves keep coming');
  mock.timers.tick(69);
  await flush();
  assert.deepEqual(calls, []);
  mock.timers.tick(1);
  await flush();
  assert.deepEqual(calls, ['obs_put_image a image/png', 'obs_put_image b image/png', 'obs_set_project']);

  // Sent images are not sent again.
  calls = [];
  await feed.pushToObs();
  assert.deepEqual(calls, ['obs_set_project']);

  // An image dropped from every expression and later added back goes again.
  setProject(projectWith(['a']));
  await feed.pushToObs();
  assert.deepEqual([...feed.sentImageIds], ['a']);
  setProject(projectWith(['a', 'b']));
  calls = [];
  await feed.pushToObs();
  assert.deepEqual(calls, ['obs_put_image b image/png', 'obs_set_project']);
});

test('a project replaced during the upload is not sent; a failure is retried by the next push', async () => {
  feed.sentImageIds.clear();
  setProject(projectWith(['a', 'b']));
  let release;
  hold = { name: 'obs_put_image', promise: new Promise((ok) => { release = ok; }) };
  calls = [];
  const pushing = feed.pushToObs();
  await flush();
  setProject(projectWith(['a', 'b'])); // another avatar loaded
  hold = null;
  release();
  await pushing;
  assert.deepEqual(calls, ['obs_put_image a image/png', 'obs_put_image b image/png']);

  feed.sentImageIds.clear();
  const warn = mock.method(console, 'warn', () => {});
  failing = 'obs_put_image';
  calls = [];
  await feed.pushToObs();
  assert.deepEqual(calls, ['obs_put_image a image/png'], 'the push stops at the failure');
  assert.equal(warn.mock.calls[0].arguments[0], 'Vozimbra: não deu para atualizar a página do OBS');
  failing = 'obs_set_project';
  calls = [];
  await feed.pushToObs();
  assert.deepEqual(calls, ['obs_put_image a image/png', 'obs_put_image b image/png', 'obs_set_project']);
  failing = null;
  calls = [];
  await feed.pushToObs();
  assert.deepEqual(calls, ['obs_set_project'], 'images of a failed push stay sent');
  warn.mock.restore();
});

test('an image whose upload a newer push overtook is sent again when it comes back', async () => {
  feed.sentImageIds.clear();
  setProject(projectWith(['a']));
  let release;
  hold = { name: 'obs_put_image', promise: new Promise((ok) => { release = ok; }) };
  calls = [];
  const older = feed.pushToObs();
  await flush();
  // The image leaves the project while its upload runs; the native side drops it
  // when the newer project arrives.
  setProject(projectWith([]));
  await feed.pushToObs();
  hold = null;
  release();
  await older;
  assert.deepEqual(calls, ['obs_put_image a image/png', 'obs_set_project']);
  assert.deepEqual([...feed.sentImageIds], [], 'not counted as sent');

  setProject(projectWith(['a']));
  calls = [];
  await feed.pushToObs();
  assert.deepEqual(calls, ['obs_put_image a image/png', 'obs_set_project']);
});

test('poll and level relay', async () => {
  setExternalLevelMode('all'); // levels without an audio graph
  getProject().settings.source = 'mic';
  info = { url: 'http://127.0.0.1:7654/obs', clients: 0 };
  calls = [];
  feed.startObsFeed();
  await flush();
  assert.equal(elements['#obsUrl'].value, 'http://127.0.0.1:7654/obs');
  assert.equal(elements['#obsStatus'].textContent, 'Esperando o OBS. Cole o link numa Fonte de navegador.');
  mock.timers.tick(120);
  await flush();
  assert.deepEqual(calls, ['obs_set_project'], 'one push at start');

  // Nobody connected: no levels.
  calls = [];
  for (let t = 0; t < 1000; t += 16) { setExternalLevels(0.5, 0.4); mock.timers.tick(16); }
  await flush();
  assert.deepEqual(calls, []);

  // A broadcast page connects: the next poll sees it, pushes once and relays levels.
  info = { url: 'http://127.0.0.1:7654/obs', clients: 2 };
  mock.timers.tick(1500 - 1008);
  await flush();
  assert.equal(elements['#obsStatus'].textContent, 'Conectado no OBS ✓ (2 fontes)');
  assert.ok(elements['#obsStatus'].classList.contains('ok'));
  calls = [];
  for (let t = 0; t < 160; t += 16) { setExternalLevels(0.5, 0.4); mock.timers.tick(16); }
  await flush();
  assert.deepEqual(calls.filter((c) => c === 'obs_levels').length, 10);
  assert.ok(calls.includes('obs_set_project'), 'the new page gets the project');

  // Simulated voice: nothing to relay.
  getProject().settings.source = 'sim';
  calls = [];
  mock.timers.tick(160);
  await flush();
  assert.deepEqual(calls, []);

  // obs_info failing keeps the last state; the relay goes on.
  getProject().settings.source = 'file';
  info = new Error('down');
  mock.timers.tick(1500);
  await flush();
  assert.equal(elements['#obsStatus'].textContent, 'Conectado no OBS ✓ (2 fontes)');
  calls = [];
  mock.timers.tick(32);
  await flush();
  assert.deepEqual(calls, ['obs_levels', 'obs_levels']);

  // The page disconnects: the relay stops.
  info = { url: 'http://127.0.0.1:7654/obs', clients: 0 };
  mock.timers.tick(1500);
  await flush();
  calls = [];
  mock.timers.tick(160);
  await flush();
  assert.deepEqual(calls, []);
  assert.equal(elements['#obsStatus'].classList.contains('ok'), false);
  setExternalLevelMode(false);
});

test('copying the link: the clipboard, else the copy command, else by hand with the link selected', async () => {
  // The poll above left a link to copy.
  assert.ok(feed.obsFeedState().link);
  const toasts = [];
  const warn = mock.method(console, 'warn', (t) => toasts.push(t));
  const copied = 'Link copiado. No OBS: + › Fonte de navegador › cole o link.';
  const byHand = 'Não foi possível copiar o link. Ele está selecionado: copie com Ctrl+C e cole no OBS.';
  const refused = async () => { throw new Error('refused'); };
  const cases = [
    [async () => {}, () => { throw new Error('not called'); }, copied, false],
    [refused, () => true, copied, true],
    [refused, () => false, byHand, true],
    [refused, () => { throw new Error('no copy command'); }, byHand, true],
  ];
  for (const [writeText, execCommand, toast, selected] of cases) {
    globalThis.navigator = { clipboard: { writeText } };
    globalThis.document.execCommand = execCommand;
    elements['#obsUrl'].selected = false;
    toasts.length = 0;
    await feed.copyObsLink();
    assert.deepEqual(toasts, [toast], String(execCommand));
    assert.equal(elements['#obsUrl'].selected, selected, String(execCommand));
  }
  warn.mock.restore();
  delete globalThis.navigator;
  delete globalThis.document.execCommand;
});

test('no free port: the panel says the output could not start and why, and Copiar explains', async () => {
  let copied = null;
  const toasts = [];
  const warn = mock.method(console, 'warn', (t) => toasts.push(t));
  Object.defineProperty(globalThis, 'navigator', { value: { clipboard: { writeText: async (t) => { copied = t; } } }, configurable: true });
  info = { url: null, clients: 0, error: 'no_free_port', ports: [7654, 7663] };
  mock.timers.tick(1500);
  await flush();
  assert.equal(elements['#obsUrl'].value, 'Sem link: a saída para o OBS não começou');
  assert.equal(elements['#obsStatus'].textContent,
    'A saída para o OBS não pôde começar: as portas 7654 a 7663 estão todas ocupadas por outros programas. Feche o programa que as usa e abra o Vozimbra de novo.');
  assert.doesNotMatch(elements['#obsStatus'].textContent, /Cole o link/);
  assert.equal(elements['#obsStatus'].classList.contains('ok'), false);
  await elements['#obsCopy'].listeners.click();
  await flush();
  assert.equal(copied, null, 'nothing to copy');
  assert.deepEqual(toasts, ['Não há link para copiar: a saída para o OBS não começou porque as portas 7654 a 7663 estão ocupadas.']);
  warn.mock.restore();
  delete globalThis.navigator;

  // While the server is still starting there is no failure to report.
  assert.deepEqual(feed.obsStatusView(true, 0, null, null).url, 'Iniciando…');
});
