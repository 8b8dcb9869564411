// A test file whose set-up never ends, as one waiting on a launch that never answers.
// What it started must end with it: a process in its own process group, and one that
// leads a group of its own, as the browsers do.
import { test, before } from 'node:test';
import { spawn } from 'node:child_process';

before(async () => {
  spawn('sleep', ['600'], { stdio: 'ignore' });
  spawn('sleep', ['600'], { stdio: 'ignore', detached: true });
  await new Promise(() => setInterval(() => {}, 1000));
});

test('never reached', () => {});
