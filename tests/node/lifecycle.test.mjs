// Set-up and tear-down that a failure cannot strand (tests/lifecycle.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { closeAll, openAll } from '../lifecycle.mjs';

/** A thing that records its closing in `log`, or fails to close with `failClose`. */
const thing = (name, log, { failClose = false } = {}) => ({
  name,
  async close() {
    log.push(name);
    if (failClose) throw new Error(`${name} would not close`);
  },
});

test('openAll: all started, in order; when one fails, the others that started are closed and its failure thrown', async () => {
  const log = [];
  const [a, b] = await openAll(async () => thing('a', log), () => thing('b', log));
  assert.deepEqual([a.name, b.name, log], ['a', 'b', []]);

  const late = new Promise((ok) => setTimeout(() => ok(thing('late', log)), 20));
  await assert.rejects(openAll(
    async () => thing('first', log),
    async () => { throw new Error('launch timed out'); },
    () => late,
    () => { throw new Error('second failure'); }, // one that throws before it is under way
  ), { message: 'launch timed out' });
  assert.deepEqual(log.sort(), ['first', 'late'], 'what started, also later than the failure, is closed');
});

test('closeAll: skips what a failed set-up never made, closes every one in order even when one fails', async () => {
  const log = [];
  let removed = false;
  await assert.rejects(closeAll(
    thing('browser', log, { failClose: true }),
    undefined,
    null,
    thing('server', log),
    () => { removed = true; },
  ), { message: 'browser would not close' });
  assert.deepEqual(log, ['browser', 'server']);
  assert.equal(removed, true);
  await closeAll(undefined, null); // a set-up that made nothing
});
