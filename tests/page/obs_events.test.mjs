// Chromium's EventSource against the native broadcast server: a page served by that
// server receives the "levels" event that the obs_levels command published.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { BUILD, launch, closeAll } from './harness.mjs';

const HARNESS = join(BUILD, 'obs_server_harness');

function startHarness() {
  const child = spawn(HARNESS, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const arrived = [];  // lines that came before anyone asked for them
  lines.on('line', (line) => { const take = waiting.shift(); if (take) take(line); else arrived.push(line); });
  const next = () => new Promise((ok) => { if (arrived.length) ok(arrived.shift()); else waiting.push(ok); });
  const ask = (text) => { const answer = next(); child.stdin.write(text + '\n'); return answer; };
  return { child, next, ask, stop: () => { child.stdin.end(); child.kill(); } };
}

test('EventSource on a page of the broadcast server gets the levels a command published', { skip: !existsSync(HARNESS), timeout: 30000 }, async () => {
  const server = startHarness();
  let browser;
  try {
    browser = await launch();
    const first = await server.next();
    assert.match(first, /^port \d+$/);
    const url = `http://127.0.0.1:${first.split(' ')[1]}`;

    // The page comes with the pages' policy (without the command scheme), and its module
    // and event stream still load from the server's own origin under it.
    const response = await browser.page.goto(url + '/obs');
    const csp = response.headers()['content-security-policy'] ?? '';
    assert.match(csp, /connect-src 'self'(;|$)/, csp);
    assert.doesNotMatch(csp, /ipc:/);
    await browser.page.waitForFunction(() => window.events?.length >= 1);
    assert.deepEqual(await browser.page.evaluate(() => window.events[0]), ['project', '1']);
    assert.equal(await server.ask('clients'), 'clients 1');

    assert.equal(await server.ask('call obs_levels {"level":0.5,"centroid":0.25}'), 'answer ok null');
    await browser.page.waitForFunction(() => window.events.some(([name]) => name === 'levels'));
    assert.deepEqual(await browser.page.evaluate(() => window.events.find(([name]) => name === 'levels')),
      ['levels', '0.500,0.250']);

    // Closing the page ends its stream on the native side.
    await browser.page.goto('about:blank');
    let clients = '';
    for (let i = 0; i < 100 && clients !== 'clients 0'; i++) {
      clients = await server.ask('clients');
      if (clients !== 'clients 0') await new Promise((ok) => setTimeout(ok, 20));
    }
    assert.equal(clients, 'clients 0');
  } finally {
    await closeAll(browser, server.stop);
  }
});
