// The broadcast link across a restart of the real app: a broadcasting program keeps the
// address it was given and only reconnects to it, so the app that starts again must
// serve the same port, although the connections of the run that ended still linger
// there, and although a port below it that was held at the first start is free again.
// A second app running beside it still moves to the next port.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BIN, Display, ROOT, closeWithKeyboard, startApp, windowByTitle, closeAll } from './app.mjs';
import { waitUntil } from '../wait.mjs';

let display;
before(async () => { display = await Display.start({ wm: true }); });
after(() => closeAll(display));

// The avatar in use carries a marker in its expression's name, stored before the main
// page reads it; the page pushes it to the broadcast server once it has started.
const probe = (marker) => {
  const project = { template: 'parrot', expressions: [{ name: marker, layers: {} }] };
  return `addEventListener('load', async () => {
    const b = window.__VOZIMBRA_BRIDGE__;
    if (b.windowLabel !== 'main') return;
    const stored = localStorage.getItem('vozimbra.project.v2.local') || '';
    if (!stored.includes(${JSON.stringify(marker)})) {
      localStorage.setItem('vozimbra.project.v2.local', ${JSON.stringify(JSON.stringify(project))});
      location.reload();
      return;
    }
    for (;;) {
      const info = await b.invokeCommand('obs_info');
      if (info.url) { report('obs_info', info); break; }
      await new Promise((r) => setTimeout(r, 100));
    }
  });`;
};

const portOf = (url) => Number(new URL(url).port);

/**
 * A client of the event stream that behaves as a browser's does: when the stream ends
 * or cannot be had, it tries the same address again, forever, until stopped.
 */
function streamClient(url) {
  const c = { connections: 0, events: [], stopped: false, req: null };
  const connect = () => {
    if (c.stopped) return;
    c.req = http.get(url, (res) => {
      if (res.statusCode !== 200) { res.resume(); res.on('end', retry); return; }
      const connection = ++c.connections;
      let buf = '';
      res.setEncoding('utf8');
      res.on('data', (d) => {
        buf += d;
        let i;
        while ((i = buf.indexOf('\n\n')) >= 0) {
          const block = buf.slice(0, i);
          buf = buf.slice(i + 2);
          const name = block.match(/^event: ?(.*)$/m);
          if (name) c.events.push({ connection, name: name[1] });
        }
      });
      res.on('end', retry);
      res.on('error', retry);
    });
    c.req.on('error', retry);
  };
  let pending = null;
  const retry = () => {
    if (c.stopped || pending) return;
    pending = setTimeout(() => { pending = null; connect(); }, 100);
  };
  c.stop = () => { c.stopped = true; clearTimeout(pending); c.req?.destroy(); };
  connect();
  return c;
}

async function projectText(port) {
  const res = await fetch(`http://127.0.0.1:${port}/api/project`, { cache: 'no-store' });
  return res.ok ? res.text() : '';
}

// Another program listening on the port: a run that lost the port to it proves nothing.
function someoneListensOn(port) {
  const hex = port.toString(16).toUpperCase().padStart(4, '0');
  return readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)
    .some((line) => { const f = line.trim().split(/\s+/); return f[1]?.endsWith(':' + hex) && f[3] === '0A'; });
}

test('after a quit and a restart the broadcast link comes back on the same port, with the new project', async (t) => {
  const home = mkdtempSync(join(tmpdir(), 'vz-home-'));
  t.after(() => rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 }));
  // Other test runs on this machine start apps too; one that takes the port between
  // the quit and the restart leaves nothing to judge, and the round is tried again.
  for (let round = 1; ; round++) {
    const first = await startApp(display, { script: probe(`Antes ${round}`), home });
    let port, client;
    try {
      port = portOf((await first.waitFor('obs_info')).value.url);
      client = streamClient(`http://127.0.0.1:${port}/api/events`);
      await waitUntil('the stream connected, its first event heard', () => client.events, (e) => e.length > 0);
      await waitUntil('the first run\'s project on the server', () => projectText(port), (p) => p.includes(`Antes ${round}`));
      const id = await windowByTitle(display, 'Vozimbra');
      await closeWithKeyboard(display, id, 'Vozimbra');
      assert.equal((await first.exit()).code, 0);
    } catch (e) {
      client?.stop();
      throw e;
    } finally {
      await first.kill();
    }
    const heard = client.connections;
    const second = await startApp(display, { script: probe(`Depois ${round}`), home });
    try {
      const again = portOf((await second.waitFor('obs_info')).value.url);
      if (again !== port && round < 3 && someoneListensOn(port)) {
        client.stop();
        continue;
      }
      assert.equal(again, port, 'the restarted app moved to another port');
      await waitUntil('the client reconnected and heard "project"', () => client.events,
        (e) => e.some((ev) => ev.connection > heard && ev.name === 'project'));
      await waitUntil('the new project behind the old address', () => projectText(port), (p) => p.includes(`Depois ${round}`));

      // A second app running beside it is a port of its own; the first keeps serving.
      const other = await startApp(display, { script: probe('Outro') });
      try {
        const otherPort = portOf((await other.waitFor('obs_info')).value.url);
        assert.notEqual(otherPort, port);
        await waitUntil('each app serving its own project', async () => [await projectText(port), await projectText(otherPort)],
          ([mine, theirs]) => mine.includes(`Depois ${round}`) && theirs.includes('Outro'));
      } finally {
        await other.cleanup();
      }
    } finally {
      client.stop();
      await second.kill();
    }
    break;
  }
});

// Holds 7654 as another program would; resolves to a release function, or to null when
// another program (another test's app) already holds it, which serves the test as well.
async function hold7654() {
  const holder = http.createServer();
  const held = await new Promise((ok) => {
    holder.once('error', () => ok(false));
    holder.listen(7654, '127.0.0.1', () => ok(true));
  });
  return held ? () => new Promise((ok) => holder.close(ok)) : null;
}

test('a port taken because 7654 was held is the one the app comes back on once 7654 is free', async (t) => {
  const home = mkdtempSync(join(tmpdir(), 'vz-home-'));
  t.after(() => rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 }));
  for (let round = 1; ; round++) {
    const release = await hold7654();
    let port, client;
    const first = await startApp(display, { script: probe(`Primeira ${round}`), home });
    try {
      port = portOf((await first.waitFor('obs_info')).value.url);
      // Only when another program let 7654 go just as the app started.
      if (port === 7654 && !release && round < 3) continue;
      assert.notEqual(port, 7654, 'the app took the port held for the test');
      client = streamClient(`http://127.0.0.1:${port}/api/events`);
      await waitUntil('the stream connected, its first event heard', () => client.events, (e) => e.length > 0);
      const id = await windowByTitle(display, 'Vozimbra');
      await closeWithKeyboard(display, id, 'Vozimbra');
      assert.equal((await first.exit()).code, 0);
    } catch (e) {
      client?.stop();
      throw e;
    } finally {
      await first.kill();
      await release?.();
    }
    const heard = client.connections;
    const second = await startApp(display, { script: probe(`Segunda ${round}`), home });
    try {
      const again = portOf((await second.waitFor('obs_info')).value.url);
      // Another test's app took the port between the runs: nothing to judge, go again.
      if (again !== port && round < 3 && someoneListensOn(port)) {
        client.stop();
        continue;
      }
      assert.equal(again, port, 'the restarted app left the port the broadcast page knows');
      await waitUntil('the client reconnected and heard "project"', () => client.events,
        (e) => e.some((ev) => ev.connection > heard && ev.name === 'project'));
      await waitUntil('the new project behind the old address', () => projectText(port), (p) => p.includes(`Segunda ${round}`));
    } finally {
      client.stop();
      await second.kill();
    }
    break;
  }
});

test('`make run` names the address the app took, not the first of the range', async (t) => {
  // Someone else holds 7654 (this test, unless another program already does).
  const holder = http.createServer();
  await new Promise((ok) => holder.once('error', ok).listen(7654, '127.0.0.1', ok));
  t.after(() => holder.close());
  const home = mkdtempSync(join(tmpdir(), 'vz-home-'));
  t.after(() => rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 }));
  const run = spawn(join(ROOT, 'tools/run-app.sh'), [BIN], {
    env: display.env({ HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_DATA_HOME: join(home, '.local/share') }),
    stdio: ['ignore', 'pipe', 'ignore'],
    detached: true,
  });
  t.after(() => { try { process.kill(-run.pid, 'SIGKILL'); } catch { /* gone */ } });
  let out = '';
  run.stdout.on('data', (d) => { out += d; });
  const said = await waitUntil('the address on standard output', () => out,
    (text) => /http:\/\/127\.0\.0\.1:\d+\/obs/.test(text));
  const port = Number(said.match(/127\.0\.0\.1:(\d+)\/obs/)[1]);
  assert.notEqual(port, 7654);
  assert.ok(port > 7654 && port <= 7663, said);
  // It is the app's: its broadcast page answers there.
  const res = await fetch(`http://127.0.0.1:${port}/obs`);
  assert.equal(res.status, 200);
  assert.match(await res.text(), /<html/i);
});
