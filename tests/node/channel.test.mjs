// Cross-window sync in node: two pages are two instances of the module (imported
// under different URLs) sharing one fake application-event bus, or node's own
// BroadcastChannel for the plain-browser road.
import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { waitUntil } from '../wait.mjs';

const load = (tag) => import(`../../web/src/channel.js?${tag}`);
const tick = () => new Promise((r) => setTimeout(r, 20));

// Like the framework: every emit reaches every listener of every window, the
// sender's own included.
let bus;
function installBus({ emitFails = false } = {}) {
  bus = { listeners: [], emits: [] };
  globalThis.__VOZIMBRA_BRIDGE__ = {
    async listenAppEvent(event, fn) {
      bus.listeners.push({ event, fn });
      return () => {};
    },
    async emitAppEvent(event, payload) {
      if (emitFails) throw 'emit refused';
      bus.emits.push({ event, payload });
      for (const l of bus.listeners) if (l.event === event) l.fn({ event, payload, id: 1 });
    },
  };
}

beforeEach(() => installBus());
afterEach(() => { delete globalThis.__VOZIMBRA_BRIDGE__; });

test('page ids: base-36 digits, different per page', async () => {
  const a = await load('id-a');
  const b = await load('id-b');
  for (const id of [a.pageId, b.pageId]) assert.match(id, /^[0-9a-z]{4,}$/);
  assert.notEqual(a.pageId, b.pageId);
});

test('in the app: one envelope on "vozimbra-sync"; a page never hears its own messages', async () => {
  const main = await load('app-main');
  const stage = await load('app-stage');
  const settings = await load('app-settings');
  const heard = { main: [], stage: [], settings: [], stage2: [] };
  main.onSync((m) => heard.main.push(m));
  stage.onSync((m) => heard.stage.push(m));
  stage.onSync((m) => heard.stage2.push(m)); // every subscription hears every message
  settings.onSync((m) => heard.settings.push(m));
  await tick();

  main.sendSync({ t: 'project' });
  stage.sendSync({ t: 'perf', fps: 60, avgMs: 1.5, maxMs: 4 });
  settings.sendSync({ t: 'config', key: 'stageOnTop', value: true });
  await tick();

  assert.deepEqual(bus.emits[0], { event: 'vozimbra-sync', payload: { from: main.pageId, msg: { t: 'project' } } });
  assert.deepEqual(heard.main, [{ t: 'perf', fps: 60, avgMs: 1.5, maxMs: 4 }, { t: 'config', key: 'stageOnTop', value: true }]);
  assert.deepEqual(heard.stage, [{ t: 'project' }, { t: 'config', key: 'stageOnTop', value: true }]);
  assert.deepEqual(heard.stage2, heard.stage);
  assert.deepEqual(heard.settings, [{ t: 'project' }, { t: 'perf', fps: 60, avgMs: 1.5, maxMs: 4 }]);
});

test('in the app: malformed envelopes are dropped, a refused emit is swallowed', async () => {
  const page = await load('app-bad');
  const heard = [];
  page.onSync((m) => heard.push(m));
  await tick();
  const [{ fn }] = bus.listeners;
  for (const payload of [null, 'x', [], { from: 'other' }, { from: 'other', msg: null }, { from: 'other', msg: [1] },
    { from: page.pageId, msg: { t: 'project' } }]) {
    fn({ event: 'vozimbra-sync', payload, id: 1 });
  }
  fn({ event: 'vozimbra-sync', payload: { from: 'other', msg: { t: 'whatever' } }, id: 1 });
  assert.deepEqual(heard, [{ t: 'whatever' }]);

  installBus({ emitFails: true });
  assert.equal(page.sendSync({ t: 'hello' }), undefined);
  await tick(); // no unhandled rejection
});

test('plain browser: the "vozimbra" broadcast channel carries the bare message', async () => {
  delete globalThis.__VOZIMBRA_BRIDGE__;
  // Node keeps running while a channel is open: keep hold of the module's channels.
  const Real = globalThis.BroadcastChannel;
  const opened = [];
  globalThis.BroadcastChannel = class extends Real {
    constructor(name) { super(name); opened.push(this); }
  };
  const a = await load('web-a');
  const b = await load('web-b');
  const heardA = [];
  const heardB = [];
  a.onSync((m) => heardA.push(m));
  b.onSync((m) => heardB.push(m));
  const raw = [];
  const probe = new BroadcastChannel('vozimbra');
  probe.onmessage = (e) => raw.push(e.data);
  try {
    a.sendSync({ t: 'perf', fps: 30, avgMs: 2, maxMs: 9 });
    b.sendSync({ t: 'hello' });
    a.sendSync({ t: 'bad', fn: () => {} }); // not cloneable: dropped, no throw
    // The channel delivers on a later turn of the event loop; the quiet tick after it
    // is for a third message that must not come.
    await waitUntil('both messages on every channel', () => [raw.length, heardA.length, heardB.length],
      (n) => n.every((k) => k >= 2));
    await tick();
    assert.deepEqual(raw, [{ t: 'perf', fps: 30, avgMs: 2, maxMs: 9 }, { t: 'hello' }]);
    // Without a sender id a page hears its own sends too.
    assert.deepEqual(heardA, raw);
    assert.deepEqual(heardB, raw);
  } finally {
    probe.close();
    for (const c of opened) c.close();
    globalThis.BroadcastChannel = Real;
  }
});

test('plain browser without BroadcastChannel: sends and subscriptions do nothing', async () => {
  delete globalThis.__VOZIMBRA_BRIDGE__;
  const saved = globalThis.BroadcastChannel;
  globalThis.BroadcastChannel = undefined;
  try {
    const page = await load('web-none');
    page.onSync(() => assert.fail('nothing to hear'));
    page.sendSync({ t: 'hello' });
  } finally {
    globalThis.BroadcastChannel = saved;
  }
});
