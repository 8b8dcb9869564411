// The updater's page side without a DOM: the calls to the framework's services, the
// update handle's resources, the state machine and the status texts.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  UpdateController, UpdateHandle, checkForUpdate, restartApp, getAppVersion, statusText,
  updatesButtonMarkup, updatesDialogMarkup, CHECK_FAILED, SAVE_FAILED, UPDATE_FAILED,
} from '../../web/src/updater.js';

let calls;
let answers;

// The framework's bridge: records each call as the native side would read it (JSON),
// answers from `answers` (a function, a value, or an Error to reject with its text).
beforeEach(() => {
  calls = [];
  answers = {};
  let nextId = 1;
  globalThis.__VOZIMBRA_BRIDGE__ = {
    Channel: class {
      constructor(onmessage) { this.id = nextId++; this.onmessage = onmessage; }
      toJSON() { return `__CHANNEL__:${this.id}`; }
    },
    async invokeCommand(name, args) {
      calls.push([name, args === undefined ? undefined : JSON.parse(JSON.stringify(args))]);
      let a = answers[name];
      if (typeof a === 'function') a = await a(args);
      if (a instanceof Error) throw a.message;
      return a === undefined ? null : a;
    },
  };
});

const META = { rid: 4, currentVersion: '0.2.11', version: '0.3.0', date: '2026-12-01T10:00:00Z', body: 'Notas', rawJson: { version: '0.3.0' } };

test('check, download, install and close call the services with their options', async () => {
  answers['plugin:updater|check'] = null;
  assert.equal(await checkForUpdate({ timeout: 15000, headers: { 'Cache-Control': 'no-cache' } }), null);
  assert.deepEqual(calls[0], ['plugin:updater|check', { timeout: 15000, headers: [['cache-control', 'no-cache']] }]);

  answers['plugin:updater|check'] = META;
  const h = await checkForUpdate({});
  assert.ok(h instanceof UpdateHandle);
  assert.deepEqual({ ...h }, { ...META, available: true, bytesRid: null });

  await assert.rejects(h.install(), { message: 'Update.install called before Update.download' });

  // Progress messages go to the callback; the channel travels as its text form.
  const events = [];
  let bytes = 10;
  answers['plugin:updater|download'] = (args) => {
    args.onEvent.onmessage({ event: 'Started', data: { contentLength: 3 } });
    args.onEvent.onmessage({ event: 'Progress', data: { chunkLength: 3 } });
    return bytes++;
  };
  await h.download((e) => events.push(e.event), { timeout: 120000 });
  assert.deepEqual(calls.at(-1), ['plugin:updater|download', { onEvent: '__CHANNEL__:1', rid: 4, timeout: 120000 }]);
  assert.deepEqual(events, ['Started', 'Progress']);
  assert.equal(h.bytesRid, 10);

  // A second download releases the earlier bytes; a failing release is ignored.
  answers['plugin:resources|close'] = new Error('resource id 10 is invalid');
  await h.download(() => {});
  assert.deepEqual(calls.slice(-2).map(([n, a]) => [n, a.rid]), [['plugin:updater|download', 4], ['plugin:resources|close', 10]]);
  assert.equal(h.bytesRid, 11);

  await h.install({ restartAfterInstall: true });
  assert.deepEqual(calls.at(-1), ['plugin:updater|install', { updateRid: 4, bytesRid: 11, restartAfterInstall: true }]);
  assert.equal(h.bytesRid, null, 'installed bytes are forgotten');

  // close: the bytes first (when held), then the update, even when the first fails.
  answers['plugin:resources|close'] = undefined;
  await h.download(() => {});
  calls = [];
  answers['plugin:resources|close'] = (args) => (args.rid === 12 ? new Error('gone') : null);
  await assert.rejects(h.close());
  assert.deepEqual(calls, [['plugin:resources|close', { rid: 12 }], ['plugin:resources|close', { rid: 4 }]]);

  calls = [];
  answers['plugin:app|version'] = '0.2.12';
  assert.equal(await getAppVersion(), '0.2.12');
  await restartApp();
  assert.deepEqual(calls.map(([n]) => n), ['plugin:app|version', 'plugin:process|restart']);
});

// An offer whose steps a test controls.
function offer(version, { download, install, close } = {}) {
  const o = {
    version, body: `Notas de ${version}`, closed: 0, installed: 0,
    download: download || (async () => {}),
    install: install || (async () => { o.installed++; }),
    close: close || (async () => { o.closed++; }),
  };
  return o;
}

function controller(checkRemote, beforeInstall = async () => true) {
  const seen = [];
  const c = new UpdateController({ checkRemote, beforeInstall, changed: (s) => seen.push({ ...s }) });
  return { c, seen };
}

test('check publishes checking, then the offer or none; failures keep the last offer', async () => {
  const first = offer('0.3.0');
  let next = first;
  const { c, seen } = controller(async () => next);
  await c.check();
  assert.deepEqual(seen.map((s) => s.status), ['checking', 'available']);
  assert.deepEqual(seen[1], { status: 'available', version: '0.3.0', notes: 'Notas de 0.3.0', received: 0, total: undefined, message: undefined });
  assert.equal(c.update, first);
  assert.ok(c.canInstall());

  // The same offer again is not closed; a different one replaces and closes it.
  await c.check();
  assert.equal(first.closed, 0);
  let closeTried = false;
  next = offer('0.3.1', { close: async () => { closeTried = true; throw new Error('gone'); } });
  await c.check();
  assert.equal(first.closed, 1);
  next = null;
  await c.check();
  assert.deepEqual([c.state.status, c.state.version, c.state.notes, c.update], ['current', undefined, undefined, null]);
  await new Promise((r) => setImmediate(r));
  assert.ok(closeTried, 'the failing close was tried, and its failure swallowed');

  // A failure after an offer keeps the offer and its version.
  next = offer('0.4.0');
  await c.check();
  const kept = c.update;
  c.checkRemote = async () => { throw new Error('offline'); };
  await c.check();
  assert.deepEqual([c.state.status, c.state.message, c.state.version], ['error', CHECK_FAILED, '0.4.0']);
  assert.equal(c.update, kept);
  assert.ok(c.canInstall());
});

test('a check or an installation asked while one runs is dropped', async () => {
  let release;
  let asked = 0;
  const { c } = controller(() => { asked++; return new Promise((r) => { release = r; }); });
  const running = c.check();
  assert.equal(c.busy, true);
  assert.equal(c.canInstall(), false);
  await c.check();
  await c.install();
  assert.equal(asked, 1);
  release(offer('0.3.0'));
  await running;
  assert.equal(c.busy, false);
});

test('install: download progress, save, install, done', async () => {
  const o = offer('0.3.0', {
    download: async (onEvent) => {
      onEvent({ event: 'Started', data: { contentLength: 1000 } });
      onEvent({ event: 'Progress', data: { chunkLength: 400 } });
      onEvent({ event: 'Progress', data: { chunkLength: 600 } });
      onEvent({ event: 'Finished' });
    },
  });
  let savedAt = -1;
  const { c, seen } = controller(async () => o, async () => { savedAt = seen.length; return true; });
  await c.check();
  seen.length = 0;
  await c.install();
  assert.deepEqual(seen.map((s) => [s.status, s.received, s.total]), [
    ['downloading', 0, undefined], ['downloading', 0, 1000], ['downloading', 400, 1000], ['downloading', 1000, 1000],
    ['installing', 1000, 1000], ['done', 1000, 1000],
  ]);
  assert.equal(savedAt, 4, 'saved after the download, before installing');
  assert.equal(o.installed, 1);
  assert.equal(c.busy, false);
});

test('install failures: each ends in its message, and the offer stays for another try', async () => {
  const cases = [
    ['save refused', {}, async () => false, SAVE_FAILED, 0],
    ['save threw', {}, async () => { throw new Error('quota'); }, SAVE_FAILED, 0],
    ['download failed', { download: async () => { throw 'signature refused'; } }, async () => true, UPDATE_FAILED, 0],
    ['install failed', { install: async () => { throw 'not writable'; } }, async () => true, UPDATE_FAILED, 0],
  ];
  for (const [name, steps, beforeInstall, message, installs] of cases) {
    const o = offer('0.3.0', steps);
    const { c } = controller(async () => o, beforeInstall);
    await c.check();
    await c.install();
    assert.equal(c.state.status, 'error', name);
    assert.equal(c.state.message, message, name);
    assert.equal(c.state.version, '0.3.0', name);
    assert.equal(o.installed, installs, name);
    assert.ok(c.canInstall(), name);
  }
  // Without an offer, install does nothing.
  const { c, seen } = controller(async () => null);
  await c.install();
  assert.deepEqual(seen, []);
});

test('a build without update settings says so plainly and never checks again', async () => {
  let asked = 0;
  // The bridge rejects with the native text, as a string.
  const { c, seen } = controller(async () => { asked += 1; throw 'updates are not configured in this build'; });
  await c.check();
  assert.deepEqual(seen.map((s) => s.status), ['checking', 'unsupported']);
  assert.equal(statusText(c.state), 'Esta versão do Vozimbra não se atualiza sozinha. Para ter uma versão nova, instale-a pelo mesmo lugar de onde veio esta.');
  assert.notEqual(statusText(c.state), CHECK_FAILED);
  await c.check();
  assert.equal(asked, 1);
});

test('status texts', () => {
  const cases = [
    [{ status: 'idle' }, 'Confira se há uma versão nova do Vozimbra.'],
    [{ status: 'checking' }, 'Procurando atualizações…'],
    [{ status: 'current' }, 'Seu Vozimbra está atualizado.'],
    [{ status: 'available', version: '0.3.0' }, 'Versão 0.3.0 disponível.'],
    [{ status: 'downloading', received: 0 }, 'Baixando atualização…'],
    [{ status: 'downloading', received: 50, total: 0 }, 'Baixando atualização…'],
    [{ status: 'downloading', received: 999, total: 1000 }, 'Baixando atualização… 99%'],
    [{ status: 'downloading', received: 1500, total: 1000 }, 'Baixando atualização… 100%'],
    [{ status: 'installing' }, 'Instalando… O Vozimbra será reiniciado.'],
    [{ status: 'done' }, 'Atualização instalada. Reiniciando…'],
    [{ status: 'error', message: SAVE_FAILED }, SAVE_FAILED],
    [{ status: 'error' }, 'Não foi possível atualizar.'],
  ];
  for (const [state, text] of cases) assert.equal(statusText(state), text, JSON.stringify(state));
});

test('markup holds the dialog parts in order', () => {
  assert.match(updatesButtonMarkup(), /id="updatesBtn" class="btn updates-trigger" title="Verificar atualizações"/);
  const html = updatesDialogMarkup();
  const order = ['updatesDialog', 'updatesTitle', 'updatesClose', 'updatesCurrent', 'updatesStatus', 'updatesNotes',
    'updatesProgress', 'Ao instalar, o Vozimbra será fechado e reiniciado.', 'updatesCheck', 'updatesInstall'];
  const at = order.map((s) => html.indexOf(s));
  assert.ok(at.every((i) => i >= 0), JSON.stringify(at));
  assert.deepEqual([...at].sort((a, b) => a - b), at);
});
