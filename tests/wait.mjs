// Waiting in tests on a shared, noisy machine. A test waits for the event, message or
// state it needs; a ceiling only ends a real hang. Ceilings grow with the machine's
// shortage: fewer cores than a typical developer machine, or cores already busy with
// other work when this test file starts. VZ_TEST_SLACK overrides the factor.
import { availableParallelism, cpus, loadavg } from 'node:os';
import { inspect } from 'node:util';

/**
 * How much slower this machine is now than a quiet 4-core one: from the cores this
 * process may use and the load per core at this moment. The test runner asks again for
 * each file it starts; a test file keeps the figure of its start (SLACK).
 */
export function machineSlack() {
  const forced = Number(process.env.VZ_TEST_SLACK);
  if (forced > 0) return forced;
  const usable = availableParallelism();          // honours taskset
  const perCore = loadavg()[0] / cpus().length;   // the load average is the whole machine's
  const few = Math.max(1, 4 / usable);
  const busy = Math.max(1, perCore);
  return Math.min(8, Math.round(few * busy * 10) / 10);
}

/** How much longer than on a quiet 4-core machine a hang-catching ceiling may be. */
export const SLACK = machineSlack();

/** A ceiling for a wait that takes `ms` on a quiet machine at most, scaled to this one. */
export const ceiling = (ms) => Math.round(ms * SLACK);

const show = (value) => (typeof value === 'string' ? value : inspect(value, { depth: 4, breakLength: Infinity }));

// How long past the ceiling a look that is under way may still answer.
const GRACE = ceiling(1000);

/**
 * Polls `look()` (sync or async) until `done(value)` holds, then resolves with that
 * value. `look` returns what there is to see; on timeout the error names `what` was
 * awaited and the last value seen. The ceiling is scaled with `ceiling()`, and it holds
 * also when a look itself never answers (a request to a server that hangs).
 */
export async function waitUntil(what, look, done = Boolean, { timeout = 15000, every = 50 } = {}) {
  const limit = ceiling(timeout);
  const until = Date.now() + limit;
  let last;
  let timer;
  for (;;) {
    const late = new Promise((_, fail) => {
      timer = setTimeout(() => fail(new Error(`waited ${limit} ms for ${what}; the last look did not answer; before it saw: ${show(last)}`)),
        Math.max(0, until - Date.now()) + GRACE);
    });
    try {
      last = await Promise.race([look(), late]);
    } finally {
      clearTimeout(timer);
    }
    if (done(last)) return last;
    if (Date.now() >= until) throw new Error(`waited ${limit} ms for ${what}; last saw: ${show(last)}`);
    await new Promise((ok) => setTimeout(ok, every));
  }
}
