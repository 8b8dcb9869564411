// A test file's set-up that fails half way: two browsers launched at once, one of which
// fails, must end the file at once with the other closed, never leave it running.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { join, resolve } from 'node:path';
import { processesWith } from '../lifecycle.mjs';
import { ceiling } from '../wait.mjs';

const ROOT = resolve(import.meta.dirname, '../..');

test('a set-up whose second browser fails to launch ends at once, with the first one closed', async () => {
  // Run as a test file of its own, not through the runner, which would end leftovers itself.
  const mark = randomUUID();
  const env = { ...process.env, VZ_FIXTURE_MARK: mark };
  delete env.NODE_TEST_CONTEXT;
  const child = spawn(process.execPath, ['--test', '--test-reporter=spec', join(ROOT, 'tests/runner/one-browser-fails.mjs')],
    { cwd: ROOT, env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const limit = ceiling(60000);
  let timer;
  const ended = await Promise.race([
    new Promise((ok) => child.on('close', (code) => ok({ code }))),
    new Promise((ok) => { timer = setTimeout(() => ok(null), limit); }),
  ]);
  clearTimeout(timer);
  const left = processesWith('VZ_FIXTURE_MARK', mark);
  for (const pid of left) try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  assert.ok(ended, `the file was still running after ${limit} ms (${left.length} processes of it); it wrote:\n${out}`);
  assert.deepEqual(left, [], `nothing it started is left running; it wrote:\n${out}`);
  assert.equal(ended.code, 1, out);
  assert.match(out, /^ℹ fail 1$/m, out);
  assert.match(out, /Timeout \d+ms exceeded/, 'the failure is the launch\'s own');
});
