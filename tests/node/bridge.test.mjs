// The command wrappers inside the app, over a fake framework bridge: which command each
// one calls, with what, and what it answers.
import { test, beforeEach, mock } from 'node:test';
import assert from 'node:assert/strict';
import * as b from '../../web/src/core/bridge.js';

let calls;
let results;
let listeners;

beforeEach(() => {
  calls = [];
  results = {};
  listeners = [];
  globalThis.__VOZIMBRA_BRIDGE__ = {
    windowLabel: 'main',
    async invokeCommand(name, args, options) {
      calls.push(options === undefined ? [name, args] : [name, args, options]);
      const r = results[name];
      if (r instanceof Error) throw r.message; // the framework rejects with the text
      return r === undefined ? null : r;
    },
    async listenAppEvent(event, handler) {
      listeners.push({ event, handler });
      return () => {};
    },
  };
});

test('each wrapper calls its command with its arguments', async () => {
  const pose = { active: true, x: 0.25 };
  const cases = [
    [() => b.appInfo(), ['app_info', undefined], { version: '0.2.11', os: 'linux' }],
    [() => b.openDataFolder(), ['open_data_folder', undefined], '/home/ana/.local/share/x'],
    [() => b.openSystemSettings('microfone'), ['open_system_settings', { kind: 'microfone' }], undefined],
    [() => b.openLink('https://example.com/'), ['open_link', { url: 'https://example.com/' }], undefined],
    [() => b.settingsOpen(), ['settings_open', undefined], undefined],
    [() => b.stageOpen(true), ['stage_open', { onTop: true }], undefined],
    [() => b.stageClose(), ['stage_close', undefined], undefined],
    [() => b.stageSetOnTop(false), ['stage_set_on_top', { onTop: false }], undefined],
    [() => b.importAvatar(null), ['import_avatar', undefined], '{"format":"vozimbra"}'],
    [() => b.exportAvatar('{}', 'a.vozimbra.json'), ['export_avatar', { contents: '{}', suggestedName: 'a.vozimbra.json' }],
      { status: 'saved', path: '/tmp/a.vozimbra.json' }],
    [() => b.obsInfo(), ['obs_info', undefined], { url: 'http://127.0.0.1:7654/obs', clients: 2 }],
    [() => b.obsSetProject('{"p":1}'), ['obs_set_project', { project: '{"p":1}' }], undefined],
    [() => b.obsLevels(0.5, 1200), ['obs_levels', { level: 0.5, centroid: 1200 }], undefined],
    [() => b.obsCamera(pose), ['obs_camera', { frame: JSON.stringify(pose) }], undefined],
  ];
  results = {
    app_info: { version: '0.2.11', os: 'linux' },
    open_data_folder: '/home/ana/.local/share/x',
    import_avatar: '{"format":"vozimbra"}',
    export_avatar: '/tmp/a.vozimbra.json',
    obs_info: { url: 'http://127.0.0.1:7654/obs', clients: 2 },
  };
  for (const [run, call, expected] of cases) {
    calls = [];
    assert.deepEqual(await run(), expected, call[0]);
    assert.deepEqual(calls, [call], call[0]);
  }
});

test('command failures pass through unchanged', async () => {
  results.open_data_folder = new Error('não deu para abrir: No such file or directory');
  results.stage_open = new Error('janela falhou');
  await assert.rejects(b.openDataFolder(), (e) => e === 'não deu para abrir: No such file or directory');
  await assert.rejects(b.stageOpen(false), (e) => e === 'janela falhou');
});

test('results that depend on the answer', async () => {
  results.export_avatar = null;
  assert.deepEqual(await b.exportAvatar('{}', 'x.vozimbra.json'), { status: 'cancelled' });
  results.import_avatar = null;
  assert.equal(await b.importAvatar(null), null);
});

test('refusals that never reach the native side', async () => {
  for (const url of ['HTTPS://example.com', 'http://example.com', 'https:/', undefined]) {
    await assert.rejects(b.openLink(url), { message: 'Endereço inválido.' });
  }
  await assert.rejects(b.inputStart({}), { message: 'O módulo de teclado e mouse está desativado nesta versão.' });
  await b.inputStop(); // nothing was started: nothing to stop
  assert.deepEqual(calls, []);
});

test('obsPutImage sends bytes with the id and type headers', async () => {
  await b.obsPutImage('img-1', new Blob([new Uint8Array([1, 2, 3])], { type: 'image/png' }));
  await b.obsPutImage('img-2', new Blob(['abc']));
  assert.equal(calls.length, 2);
  const [[n1, bytes1, o1], [, bytes2, o2]] = calls;
  assert.equal(n1, 'obs_put_image');
  assert.ok(bytes1 instanceof Uint8Array);
  assert.deepEqual([...bytes1], [1, 2, 3]);
  assert.deepEqual(o1, { headers: { 'x-id': 'img-1', 'x-mime': 'image/png' } });
  assert.deepEqual([...bytes2], [97, 98, 99]);
  assert.deepEqual(o2, { headers: { 'x-id': 'img-2', 'x-mime': 'application/octet-stream' } });
});

test('native events reach the subscribers with their payload', () => {
  const stage = [];
  const frames = [];
  b.onStageState((open) => stage.push(open));
  b.onInputFrame((f) => frames.push(f));
  assert.deepEqual(listeners.map((l) => l.event), ['palco-estado', 'input-frame']);
  listeners[0].handler({ event: 'palco-estado', payload: true, id: 1 });
  listeners[1].handler({ event: 'input-frame', payload: { keys: ['KeyA'], buttons: [], moving: false }, id: 2 });
  assert.deepEqual(stage, [true]);
  assert.deepEqual(frames, [{ keys: ['KeyA'], buttons: [], moving: false }]);
});

test('inApp is decided at every call', async () => {
  assert.equal(b.inApp(), true);
  delete globalThis.__VOZIMBRA_BRIDGE__;
  assert.equal(b.inApp(), false);
  // Without the bridge the wrappers take the plain-browser road and stay quiet.
  assert.equal(await b.appInfo(), null);
  assert.equal(await b.openDataFolder(), null);
  assert.equal(await b.obsInfo(), null);
  await b.obsSetProject('{}');
  await b.obsLevels(0, 0);
  await b.obsCamera({});
  await b.obsPutImage('x', new Blob(['a']));
  await b.stageSetOnTop(true);
  b.onInputFrame(() => {});
  await assert.rejects(b.openSystemSettings('microfone'), { message: 'Disponível só no app instalado.' });
  await assert.rejects(b.inputStart({}), { message: 'O módulo de teclado e mouse está desativado nesta versão.' });
  assert.deepEqual(calls, []);
});

test('plain browser: the stage pop-up is looked at every 400 ms, and only its changes are reported', async (t) => {
  delete globalThis.__VOZIMBRA_BRIDGE__;
  mock.timers.enable({ apis: ['setInterval', 'Date'], now: 0 });
  const popups = [];
  globalThis.window = {
    open(...args) {
      const popup = { args, closed: false, focus() {}, close() { this.closed = true; } };
      popups.push(popup);
      return popup;
    },
  };
  t.after(() => {
    mock.timers.reset();
    delete globalThis.window;
  });
  const reports = [];
  b.onStageState((open) => reports.push([open, Date.now()]));
  // Millisecond by millisecond: a callback reads the clock where its tick ends.
  const to = (at) => { while (Date.now() < at) mock.timers.tick(1); };

  // What happens when (ms from the watch's start); the watch looks at 400, 800, ...
  const steps = [
    [1100, () => b.stageOpen(true)],          // between two looks
    [1650, () => { popups[0].closed = true; }], // the user closes it
    [2001, () => b.stageOpen(true)],          // just after a look: the longest wait
    [2500, () => b.stageClose()],
    [2850, () => b.stageOpen(false)],         // opened and closed between two looks
    [2900, () => { popups[2].closed = true; }],
  ];
  to(1000);
  assert.deepEqual(reports, [], 'nothing while it was never opened');
  for (const [at, act] of steps) {
    to(at);
    await act();
  }
  to(4000);
  assert.deepEqual(reports, [[true, 1200], [false, 2000], [true, 2400], [false, 2800]]);
  assert.equal(popups.length, 3);
  assert.deepEqual(popups[0].args, ['palco.html', 'vozimbra-palco', 'popup,width=540,height=810']);
});
