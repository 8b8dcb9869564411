// The test gate's runner: a file that never ends fails under its own name at its
// ceiling, what it started is ended, and the run goes on and counts it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { join, resolve } from 'node:path';
import { processesWith } from '../lifecycle.mjs';
import { ceiling } from '../wait.mjs';

const ROOT = resolve(import.meta.dirname, '../..');
const RUNNER = join(ROOT, 'tools/run-test-files.mjs');

/** Runs `argv` under node with `env` added, until it ends or `limit` ms pass (then it is ended and this fails). */
function run(argv, env, limit) {
  return new Promise((ok, fail) => {
    const child = spawn(process.execPath, argv, { cwd: ROOT, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    const timer = setTimeout(() => {
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
      fail(new Error(`still running after ${limit} ms; it wrote:\n${out}`));
    }, limit);
    child.on('close', (code) => { clearTimeout(timer); ok({ code, out }); });
  });
}

test('a file that hangs in its set-up fails under its name at its ceiling, what it started ends, the run goes on', async () => {
  const mark = randomUUID();
  const { code, out } = await run(
    [RUNNER, '--concurrency', '2', '--ceiling', '600', 'tests/runner/hangs-in-before.mjs', 'tests/runner/passes.mjs'],
    { VZ_TEST_FILE_CEILING: '2', VZ_FIXTURE_MARK: mark },
    ceiling(60000),
  );
  const left = processesWith('VZ_FIXTURE_MARK', mark);
  for (const pid of left) try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  assert.deepEqual(left, [], 'nothing that the hung file started is left running');
  assert.equal(code, 1, out);
  const named = out.match(/^✖ tests\/runner\/hangs-in-before\.mjs: still running after its ceiling of (\d+) s/m);
  assert.ok(named, out);
  // Within its ceiling: the overriding 2 s, scaled with the machine's shortage as the runner saw it.
  const took = Number(out.match(/^✖ tests\/runner\/hangs-in-before\.mjs \(0 passed, 1 failed, ([\d.]+) s\)$/m)?.[1]);
  assert.ok(took >= 2 && took < Number(named[1]) + ceiling(5), `${took} s against a ceiling of ${named[1]} s`);
  assert.match(out, /^✔ tests\/runner\/passes\.mjs \(1 passed, [\d.]+ s\)$/m);
  assert.match(out, /^past their ceiling: tests\/runner\/hangs-in-before\.mjs$/m);
  assert.match(out, /\ntests: 1 passed, 1 failed\n$/);
});

test('files that pass or fail are counted from their own reports', async () => {
  const { code, out } = await run([RUNNER, '--concurrency', '1', '--ceiling', '600', 'tests/runner/passes.mjs', 'tests/node/lifecycle.test.mjs'],
    {}, ceiling(60000));
  assert.equal(code, 0, out);
  assert.match(out, /\ntests: \d+ passed, 0 failed\n$/);
  assert.doesNotMatch(out, /^ℹ /m, 'the per-file totals are added up, not repeated');
});
