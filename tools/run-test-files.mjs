#!/usr/bin/env node
// Runs test files with node's test runner, a few at once, each in a process group of
// its own and with a ceiling: a file still running at its ceiling fails under its own
// name, everything it started is ended (browsers, displays, the app and its web
// processes), and the run goes on with the next file.
//
//   node tools/run-test-files.mjs --concurrency N --ceiling SECONDS FILE...
//
// SECONDS is a file's ceiling on a quiet 4-core machine; it is scaled with the
// machine's shortage as each file starts (tests/wait.mjs), and VZ_TEST_FILE_CEILING
// (seconds) replaces it. Each file's report is printed whole when the file ends. The
// last line adds them up: "tests: P passed, F failed", where a file that never ended,
// or failed without counting a test, counts as one failed test.
//
// What a file started is found by a mark in its environment (VZ_TEST_RUN), which every
// process inherits: the browsers that the harness starts lead process groups of their
// own, and the app's web processes are its own children, so the file's process group
// alone does not hold them.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { relative } from 'node:path';
import { machineSlack } from '../tests/wait.mjs';
import { processesWith } from '../tests/lifecycle.mjs';

const MARK = 'VZ_TEST_RUN';

function parseArgs(argv) {
  const opts = { concurrency: 1, ceiling: 300, files: [] };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--concurrency') opts.concurrency = Math.max(1, Number(argv[++i]) || 1);
    else if (a === '--ceiling') opts.ceiling = Number(argv[++i]);
    else opts.files.push(a);
  }
  const forced = Number(process.env.VZ_TEST_FILE_CEILING);
  if (forced > 0) opts.ceiling = forced;
  if (!(opts.ceiling > 0)) throw new Error('--ceiling needs a number of seconds');
  return opts;
}

/** Ends every process of this mark; a few rounds, for those forked meanwhile. Answers how many. */
async function endMarked(token) {
  const ended = new Set();
  for (let round = 0; round < 20; round++) {
    const left = processesWith(MARK, token);
    if (left.length === 0) break;
    for (const pid of left) {
      try { process.kill(pid, 'SIGKILL'); ended.add(pid); } catch { /* already gone */ }
    }
    await new Promise((ok) => setTimeout(ok, 50));
  }
  return ended.size;
}

const running = new Map(); // token → child

/** One file under `node --test`: its counts, its report and how it ended. */
async function runFile(file, ceilingSeconds) {
  const token = `${process.pid}-${randomBytes(6).toString('hex')}`;
  const limit = Math.round(ceilingSeconds * machineSlack() * 1000);
  const started = Date.now();
  const env = { ...process.env, [MARK]: token };
  delete env.NODE_TEST_CONTEXT; // set when this runs inside a test: the file would run no tests
  const child = spawn(process.execPath, ['--test', '--test-reporter=spec', file], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true, // its own process group, ended as a whole
  });
  running.set(token, child);
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const exited = new Promise((ok) => child.on('exit', (code, signal) => ok({ code, signal })));
  const closed = new Promise((ok) => child.on('close', ok));
  let overran = false;
  const timer = setTimeout(() => {
    overran = true;
    try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
  }, limit);
  const { code, signal } = await exited;
  clearTimeout(timer);
  // What it left running may hold its output open: end that first, then read the rest.
  const leftOver = await endMarked(token);
  await Promise.race([closed, new Promise((ok) => setTimeout(ok, 5000).unref())]);
  child.stdout.destroy();
  child.stderr.destroy();
  running.delete(token);

  const seconds = (Date.now() - started) / 1000;
  const count = (name) => Number(out.match(new RegExp(`^ℹ ${name} (\\d+)$`, 'm'))?.[1] ?? 0);
  let passed = count('pass');
  let failed = count('fail') + count('cancelled');
  const notes = [];
  if (overran) {
    notes.push(`✖ ${file}: still running after its ceiling of ${Math.round(limit / 1000)} s; ended it and what it started`);
    passed = 0; // its report never came: nothing of it counts as passed
    failed = 1;
  } else if ((code !== 0 || signal) && failed === 0) {
    notes.push(`✖ ${file}: ended with ${signal || `status ${code}`} and no failed test`);
    failed = 1;
  }
  if (leftOver > 0) notes.push(`note: ${leftOver} process(es) that ${file} started were still running after it; ended them`);
  return { file, passed, failed, seconds, out, notes, overran };
}

function report(r) {
  // The per-file totals are added up at the end; the rest of the report is kept.
  const body = r.out.split('\n').filter((line) => !/^ℹ \w+ [\d.]+$/.test(line)).join('\n').replace(/\n+$/, '');
  const mark = r.failed > 0 ? '✖' : '✔';
  const parts = [`${r.passed} passed`, ...(r.failed ? [`${r.failed} failed`] : []), `${r.seconds.toFixed(1)} s`];
  const lines = [`${mark} ${r.file} (${parts.join(', ')})`];
  if (body) lines.push(body);
  lines.push(...r.notes);
  console.log(lines.join('\n') + '\n');
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const files = opts.files.map((f) => relative(process.cwd(), f) || f);
  const queue = [...files];
  const results = [];
  const worker = async () => {
    while (queue.length) {
      const r = await runFile(queue.shift(), opts.ceiling);
      report(r);
      results.push(r);
    }
  };
  await Promise.all(Array.from({ length: Math.min(opts.concurrency, files.length) }, worker));
  const passed = results.reduce((n, r) => n + r.passed, 0);
  const failed = results.reduce((n, r) => n + r.failed, 0);
  const overran = results.filter((r) => r.overran).map((r) => r.file);
  if (overran.length) console.log(`past their ceiling: ${overran.join(', ')}`);
  console.log(`tests: ${passed} passed, ${failed} failed`);
  process.exitCode = failed > 0 ? 1 : 0;
}

// Stopped itself (Ctrl-C, a CI limit): nothing that a file started may outlive the run.
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, async () => {
    for (const [token, child] of running) {
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
      await endMarked(token);
    }
    process.exit(signal === 'SIGINT' ? 130 : 143);
  });
}

await main();
