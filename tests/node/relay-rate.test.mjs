// The broadcast level relay on a busy thread. In the app the main window's page shares
// its thread with the stage page, so every timer runs a few ms after it fell due, and
// the web view re-arms a repeating timer from the moment it ran. The relay must still
// deliver a level every 16 ms on average, and never a burst of stale ones when the
// thread is slower than that.
import { test, before, mock } from 'node:test';
import assert from 'node:assert/strict';
import { normalizeProject, setProject, getProject } from '../../web/src/core/model.js';
import { setExternalLevelMode, setExternalLevels } from '../../web/src/core/audio.js';

/** A thread whose every turn starts `lag` ms after the timer it serves fell due. */
function busyThread() {
  let t = 0;
  let seq = 0;
  let lag = 0;
  const timers = new Map();
  const add = (fn, ms, repeat) => {
    const id = ++seq;
    timers.set(id, { fn, at: t + Math.max(0, Number(ms) || 0), repeat });
    return id;
  };
  return {
    now: () => t,
    setTimeout: (fn, ms) => add(fn, ms, 0),
    setInterval: (fn, ms) => add(fn, ms, Math.max(1, Number(ms) || 0)),
    clear: (id) => timers.delete(id),
    /** Runs every timer due before `until`, each `lagMs` late; the clock ends at `until`. */
    runFor(ms, lagMs) {
      lag = lagMs;
      const until = t + ms;
      for (;;) {
        let next = null;
        for (const entry of timers) if (!next || entry[1].at < next[1].at) next = entry;
        if (!next || Math.max(t, next[1].at + lag) > until) break;
        const [id, timer] = next;
        t = Math.max(t, timer.at + lag);
        if (timer.repeat) timer.at = t + timer.repeat;
        else timers.delete(id);
        timer.fn();
      }
      t = until;
    },
  };
}

const thread = busyThread();
const levelTimes = [];
let feed;

before(async () => {
  globalThis.setTimeout = thread.setTimeout;
  globalThis.setInterval = thread.setInterval;
  globalThis.clearTimeout = thread.clear;
  globalThis.clearInterval = thread.clear;
  mock.method(performance, 'now', thread.now);
  const element = () => ({ value: '', textContent: '', classList: { toggle() {} }, addEventListener() {}, select() {}, focus() {} });
  const elements = { '#obsUrl': element(), '#obsStatus': element(), '#obsCopy': element() };
  globalThis.document = { querySelector: (s) => elements[s] ?? null, getElementById: () => null };
  globalThis.__VOZIMBRA_BRIDGE__ = {
    async invokeCommand(name) {
      if (name === 'obs_info') return { url: 'http://127.0.0.1:7654/obs', clients: 1 };
      if (name === 'obs_levels') levelTimes.push(thread.now());
      return null;
    },
    async listenAppEvent() { return () => {}; },
    async emitAppEvent() {},
  };
  setProject(normalizeProject({ template: 'parrot' }));
  getProject().settings.source = 'mic';
  setExternalLevelMode('all'); // levels without an audio graph
  feed = await import('../../web/src/main/feed.js');
  feed.startObsFeed();
  // The first poll's answer: a broadcast page is connected.
  await new Promise((ok) => setImmediate(ok));
});

/** Levels relayed over `ms` of a thread `lag` ms late on every turn, with their times. */
function relayFor(ms, lag) {
  levelTimes.length = 0;
  const voice = thread.setInterval(() => setExternalLevels(0.5, 0.4), 10);
  thread.runFor(ms, lag);
  thread.clear(voice);
  return [...levelTimes];
}

test('a level every 16 ms on average while each turn runs late', () => {
  for (const lag of [0, 3, 8, 14]) {
    const times = relayFor(4000, lag);
    // 250 steps of 16 ms; a setInterval re-armed from each late run gives 4000 / (16 + lag).
    assert.ok(times.length >= 245, `late by ${lag} ms: ${times.length} levels in 4 s`);
    assert.ok(times.length <= 251, `late by ${lag} ms: ${times.length} levels in 4 s`);
  }
});

test('a thread slower than the period gets one level a turn, never a burst', () => {
  for (const lag of [20, 45]) {
    const times = relayFor(4000, lag);
    const gaps = times.slice(1).map((t, i) => t - times[i]);
    assert.ok(Math.min(...gaps) > 0, `late by ${lag} ms: two levels at one instant`);
    // One turn per level at most: a turn takes `lag` ms from the moment its timer fell due.
    assert.ok(times.length >= Math.floor(4000 / (lag + 16)), `late by ${lag} ms: ${times.length} levels`);
  }
  // Back to a thread with room: the rate comes back at once.
  assert.ok(relayFor(2000, 2).length >= 122);
});
