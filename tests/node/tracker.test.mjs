// The camera worker's stand-in in the main page and the hidden tracker page that runs
// the real worker, over node's own BroadcastChannel (delivery across instances, each
// message a structured clone, as between the app's web processes).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createTrackerWorker, serveTracker } from '../../web/src/main/tracker.js';

let names = 0;

// A tracker page with a scripted worker: answers "init" with "ready" and each frame
// with a result that tells what it got.
function trackerPage(name, log, id = 'page-' + name) {
  const workers = [];
  const channel = serveTracker({
    channel: () => new BroadcastChannel(name),
    id,
    createWorker: () => {
      const w = {
        terminated: false,
        postMessage(m) {
          log.push(m.type === 'frame' ? { frame: m.bitmap.bytes, time: m.time } : m);
          if (m.type === 'init') queueMicrotask(() => w.onmessage({ data: { type: 'ready' } }));
          if (m.type === 'frame') {
            m.bitmap.close();
            queueMicrotask(() => w.onmessage({ data: { type: 'result', sample: { x: m.bitmap.bytes[0] } } }));
          }
        },
        terminate() { w.terminated = true; },
      };
      workers.push(w);
      return w;
    },
    bitmap: async (width, height, pixels) => ({ width, height, bytes: [...pixels], close() {} }),
  });
  return { channel, workers };
}

function standIn(name, extra = {}) {
  const calls = { open: 0, close: 0, closedBitmaps: 0 };
  const proxy = createTrackerWorker({
    channel: () => new BroadcastChannel(name),
    open: async () => { calls.open++; },
    close: () => { calls.close++; },
    pixels: (bitmap) => ({ width: 2, height: 1, data: new Uint8ClampedArray(bitmap.fill) }),
    session: 's' + names,
    ...extra,
  });
  const got = [];
  proxy.onmessage = (e) => got.push(e.data);
  return { proxy, calls, got };
}

const bitmap = (fill, calls) => ({ width: 2, height: 1, fill, close() { calls.closedBitmaps++; } });
const until = async (done) => { while (!done()) await new Promise((ok) => setTimeout(ok, 5)); };

test('messages sent before the tracker page loads wait for it; frames cross as pixels and come back as results', async () => {
  const name = 'tracker-' + ++names;
  const { proxy, calls, got } = standIn(name);
  proxy.postMessage({ type: 'init', root: 'vozimbra://localhost/camera/' });
  proxy.postMessage({ type: 'frame', bitmap: bitmap([1, 2, 3, 4, 5, 6, 7, 8], calls), time: 12 });
  assert.equal(calls.closedBitmaps, 1, 'the bitmap is closed once its pixels are taken');
  const log = [];
  const page = trackerPage(name, log); // loads after the page has spoken
  await until(() => got.length === 2);
  assert.deepEqual(got, [{ type: 'ready' }, { type: 'result', sample: { x: 1 } }]);
  assert.deepEqual(log, [{ type: 'init', root: 'vozimbra://localhost/camera/' }, { frame: [1, 2, 3, 4, 5, 6, 7, 8], time: 12 }]);
  assert.equal(calls.open, 1);
  proxy.terminate();
  await until(() => page.workers[0].terminated);
  assert.equal(calls.close, 1);
  page.channel.close();
});

test('a page that said hello and went away: the stand-in speaks again to the next one; a page serves one session', async () => {
  const name = 'tracker-' + ++names;
  const first = standIn(name, { session: 'first' });
  first.proxy.postMessage({ type: 'init', root: 'r/' });
  // An earlier start's page says hello just before it is dropped: what it was sent is lost.
  const gone = new BroadcastChannel(name);
  gone.postMessage({ to: 'page', hello: 'gone' });
  gone.close();
  await new Promise((ok) => setTimeout(ok, 20));
  const log = [];
  const page = trackerPage(name, log, 'live');
  await until(() => first.got.length === 1);
  assert.deepEqual(first.got, [{ type: 'ready' }]);
  // Another stand-in (another session) is not served by the page already taken.
  const second = standIn(name, { session: 'second' });
  page.channel.postMessage({ to: 'page', hello: 'live' }); // as if the page said hello again
  second.proxy.postMessage({ type: 'init', root: 'other/' });
  first.proxy.postMessage({ type: 'frame', bitmap: bitmap([9, 0, 0, 0, 0, 0, 0, 0], first.calls), time: 1 });
  await until(() => first.got.length === 2);
  assert.deepEqual(first.got, [{ type: 'ready' }, { type: 'result', sample: { x: 9 } }]);
  assert.deepEqual(log.map((m) => m.root ?? m.frame?.[0]), ['r/', 9]);
  assert.deepEqual(second.got, []);
  first.proxy.terminate();
  second.proxy.terminate();
  page.channel.close();
});

test('a tracker that cannot be opened, or whose worker fails, is the stand-in\'s error event', async () => {
  const name = 'tracker-' + ++names;
  const refused = standIn(name, { open: async () => { throw new Error('no'); } });
  let errors = 0;
  refused.proxy.onerror = (e) => { errors++; e.preventDefault(); };
  await until(() => errors === 1);
  refused.proxy.terminate();

  const failing = standIn(name, { session: 'failing' });
  failing.proxy.onerror = () => { errors++; };
  const channel = serveTracker({
    channel: () => new BroadcastChannel(name),
    id: 'failing-page',
    createWorker: () => {
      const w = { postMessage() { queueMicrotask(() => w.onerror({ preventDefault() {} })); }, terminate() {} };
      return w;
    },
    bitmap: async () => ({}),
  });
  failing.proxy.postMessage({ type: 'init', root: 'r/' });
  await until(() => errors === 2);
  // After terminate nothing more reaches it.
  failing.proxy.terminate();
  failing.proxy.postMessage({ type: 'init', root: 'r/' });
  await new Promise((ok) => setTimeout(ok, 30));
  assert.equal(errors, 2);
  channel.close();
});

test('the app\'s notice that a tracker page\'s process ended is the error event of the stand-in that opened it, and of no other', async () => {
  const name = 'tracker-' + ++names;
  // The app's side: the numbers its opens answer, and its listeners for the notice.
  const listeners = new Set();
  let stopped = 0;
  const ended = (fn) => {
    listeners.add(fn);
    return Promise.resolve(() => { stopped++; listeners.delete(fn); });
  };
  const notice = (which) => { for (const fn of [...listeners]) fn(which); };
  const settled = () => new Promise((ok) => setImmediate(ok)); // every answer given so far has arrived
  let number = 0;
  const made = [];
  const make = (session, answer = () => ++number) => {
    const s = standIn(name, { session, ended, open: async () => answer() });
    s.errors = 0;
    s.proxy.onerror = (e) => { s.errors++; e.preventDefault(); };
    made.push(s);
    return s;
  };
  let page = null;
  try {
    const first = make('first');
    page = trackerPage(name, []); // loads once opened, and says hello
    first.proxy.postMessage({ type: 'init', root: 'r/' });
    await until(() => first.got.length === 1);
    // Another tracker's end (an earlier start's, late) and a notice without a number: not this one's.
    notice(7);
    notice(undefined);
    assert.equal(first.errors, 0);
    notice(1);
    assert.equal(first.errors, 1);
    // Once it is terminated, no notice reaches it, and it listens no more.
    first.proxy.terminate();
    await settled();
    notice(1);
    assert.equal(first.errors, 1);
    assert.equal(stopped, 1);
    assert.equal(listeners.size, 0);

    // An app that answers no number (a stand-in in a plain test page): notices never match.
    const unnumbered = make('unnumbered', () => null);
    await settled();
    notice(null);
    notice(undefined);
    assert.equal(unnumbered.errors, 0);
  } finally {
    for (const s of made) s.proxy.terminate();
    page?.channel.close();
  }
});
