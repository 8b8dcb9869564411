// Commands and events through the real web view.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Display, startApp, closeAll } from './app.mjs';
import { ceiling, waitUntil } from '../wait.mjs';

let display;
before(async () => { display = await Display.start(); });
after(() => closeAll(display));

// The avatar in use names the uploaded image, so that no push of the main page (it
// drops the images its project does not use, and it pushes whenever it saves) can take
// the upload away before the test reads it back. Stored before start-up reads it.
const PROJECT = { template: 'parrot', expressions: [{ name: 'Normal', layers: { base: ['e2e-img'] } }] };

const PROBE = `addEventListener('load', async () => {
  const b = window.__VOZIMBRA_BRIDGE__;
  if (!sessionStorage.getItem('vz-project')) {
    sessionStorage.setItem('vz-project', '1');
    localStorage.setItem('vozimbra.project.v2.local', ${JSON.stringify(JSON.stringify(PROJECT))});
    location.reload();
    return;
  }
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
  report('app_info', await settle(b.invokeCommand('app_info')));
  report('unknown', await settle(b.invokeCommand('app_infox')));
  report('bad_arg', await settle(b.invokeCommand('open_link', { url: 5 })));
  report('version', await settle(b.invokeCommand('plugin:app|version')));
  report('refused', await settle(b.invokeCommand('plugin:window|close')));
  report('updater_everywhere', await settle(b.invokeCommand('plugin:updater|download_and_install')));
  report('webview_refused', await settle(b.invokeCommand('plugin:webview|create_webview', { label: 'x' })));
  report('emit_bad', [
    await settle(b.invokeCommand('plugin:event|emit', { event: 5 })),
    await settle(b.invokeCommand('plugin:event|emit_to', { event: 'e', target: { label: 7 } })),
  ]);
  const got = new Promise((ok) => b.listenAppEvent('vz-test', (e) => ok(e.payload)));
  await b.emitAppEvent('vz-test', { n: 1, s: 'olá' });
  report('event', await got);
  const t0 = performance.now();
  for (let i = 0; i < 50; i++) await b.invokeCommand('app_info');
  report('roundtrip_ms', (performance.now() - t0) / 50);
  const bytes = new Uint8Array(2 * 1024 * 1024).map((_, i) => (i * 7) & 255);
  report('put', await settle(b.invokeCommand('obs_put_image', bytes, { headers: { 'x-id': 'e2e-img', 'x-mime': 'image/png' } })));
  for (let i = 0; i < 50; i++) {
    const info = await b.invokeCommand('obs_info');
    if (info.url) { report('obs_info', info); break; }
    await new Promise((r) => setTimeout(r, 100));
  }
  const ctx = new AudioContext();
  // A context starts running a moment after it is made, unless it waits for a gesture.
  if (ctx.state !== 'running') await new Promise((r) => ctx.addEventListener('statechange', r, { once: true }));
  report('audio', ctx.state);
  report('fetch_foreign', await settle(fetch('http://127.0.0.1:9/').then(() => 'fetched')).then((r) => r.ok || 'blocked'));
  if (!sessionStorage.navigated) {
    sessionStorage.navigated = '1';
    location.href = 'https://example.com/';
    // Refused or not, the page says where it is until the test has heard it after the refusal.
    setInterval(() => report('still_here', location.href), 100);
  }
});`;

test('pages call commands and plugin services, and hear events', async () => {
  const app = await startApp(display, { script: PROBE });
  try {
    assert.deepEqual((await app.waitFor('app_info')).value, { ok: { os: 'linux', version: '0.2.11' } });
    assert.deepEqual((await app.waitFor('unknown')).value, { err: 'Command app_infox not found' });
    assert.match((await app.waitFor('bad_arg')).value.err, /^invalid args `url` for command `open_link`: invalid type/);
    assert.deepEqual((await app.waitFor('version')).value, { ok: '0.2.11' });
    assert.match((await app.waitFor('refused')).value.err, /not allowed/);
    assert.match((await app.waitFor('updater_everywhere')).value.err, /not allowed/);
    assert.match((await app.waitFor('webview_refused')).value.err, /not allowed/);
    // Wrong-typed arguments are refused; the app keeps answering (the reports below).
    const [emitBad, emitToBad] = (await app.waitFor('emit_bad')).value;
    assert.match(emitBad.err, /invalid args `event`/);
    assert.match(emitToBad.err, /invalid args `target`/);
    assert.deepEqual((await app.waitFor('event')).value, { n: 1, s: 'olá' });
    // 2 MiB of raw bytes with two headers arrive intact, and the broadcast server serves them.
    assert.deepEqual((await app.waitFor('put')).value, { ok: null });
    const info = (await app.waitFor('obs_info')).value;
    assert.match(info.url, /^http:\/\/127\.0\.0\.1:76(5[4-9]|6[0-3])\/obs$/);
    const res = await fetch(info.url.replace(/\/obs$/, '/api/img/e2e-img'));
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'image/png');
    const got = new Uint8Array(await res.arrayBuffer());
    assert.equal(got.length, 2 * 1024 * 1024);
    assert.ok(got.every((v, i) => v === ((i * 7) & 255)));
    // What users run: the development origin reads nothing across origins, and the
    // broadcast page over HTTP carries its policy.
    for (const path of ['/api/project', '/api/img/e2e-img', '/obs']) {
      const head = await new Promise((ok, fail) => {
        http.get(info.url.replace(/\/obs$/, path), { headers: { origin: 'http://localhost:1420' } }, (r) => {
          r.resume();
          ok(r.headers);
        }).on('error', fail);
      });
      assert.equal(head['access-control-allow-origin'], undefined, path);
      if (path === '/obs') assert.match(head['content-security-policy'] ?? '', /connect-src 'self'/);
    }
    // A ceiling for a command that is stuck, not slow: the round trip's speed is a
    // figure of `make bench` (bench/app-bench.mjs).
    const ms = (await app.waitFor('roundtrip_ms')).value;
    assert.ok(ms < ceiling(1000), `round trip ${ms} ms`);
    // Media needs no user gesture; no other origin is reachable or navigable.
    assert.equal((await app.waitFor('audio')).value, 'running');
    assert.equal((await app.waitFor('fetch_foreign')).value, 'blocked');
    await waitUntil('the refused navigation on stderr', () => app.stderr,
      (text) => text.includes('navegação recusada: https://example.com/'));
    const heard = app.reports.length;
    const after = await waitUntil('a report from the page after the refusal',
      () => app.reports.slice(heard).find((r) => r.tag === 'still_here'));
    assert.equal(after.value, 'vozimbra://localhost/index.html');
  } finally {
    await app.cleanup();
  }
});

// Arguments nested 100,000 levels (about 200 KB of text) straight to the message
// handler, as a hostile page script could send them: refused, and the app goes on.
const DEEP = `addEventListener('load', async () => {
  const b = window.__VOZIMBRA_BRIDGE__;
  if (b.windowLabel !== 'main') return;
  const handler = window.webkit.messageHandlers.vozimbra;
  const nest = (n) => '['.repeat(n) + ']'.repeat(n);
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: String(e && e.message || e) }));
  report('deep', [
    await settle(handler.postMessage({ cmd: 'app_info', args: '{"x":' + nest(100000) + '}' })),
    await settle(handler.postMessage({ cmd: 'plugin:event|emit', args: '{"event":"vz-deep","payload":' + nest(100000) + '}' })),
    await settle(handler.postMessage({ cmd: 'app_info', args: '{"x":' + nest(255) + '}' })),
  ]);
  const heard = new Promise((ok) => b.listenAppEvent('vz-after', (e) => ok(e.payload)));
  await b.emitAppEvent('vz-after', 'vivo');
  report('after', { info: await settle(b.invokeCommand('app_info')), heard: await heard });
});`;

test('an argument nested 100,000 levels deep is refused and the app keeps running', async () => {
  const app = await startApp(display, { script: DEEP });
  try {
    const ended = app.exited.then(({ code, signal }) => { throw new Error(`the app ended (${signal || code})`); });
    const [info, emit, fine] = (await Promise.race([app.waitFor('deep', { timeout: 30000 }), ended])).value;
    assert.deepEqual(info, { err: 'invalid args for command `app_info`: nesting deeper than 256 levels' });
    assert.deepEqual(emit, { err: 'invalid args for command `plugin:event|emit`: nesting deeper than 256 levels' });
    assert.equal(JSON.parse(fine.ok).os, 'linux');
    assert.deepEqual((await app.waitFor('after')).value, { info: { ok: { os: 'linux', version: '0.2.11' } }, heard: 'vivo' });
    assert.equal(app.proc.exitCode, null);
    assert.equal(app.proc.signalCode, null);
  } finally {
    await app.cleanup();
  }
});

// A desktop with no file manager: the opener starts, then reports that nothing could
// open the folder. The settings page says so instead of "Pasta aberta".
const OPEN_FOLDER = `addEventListener('load', async () => {
  const b = window.__VOZIMBRA_BRIDGE__;
  if (b.windowLabel === 'main') { await b.invokeCommand('settings_open'); return; }
  if (b.windowLabel !== 'config') return;
  const toast = document.getElementById('toast');
  new MutationObserver(() => { if (toast.classList.contains('show')) report('toast', toast.textContent); })
    .observe(toast, { attributes: true, childList: true, characterData: true, subtree: true });
  document.getElementById('cfgData').click();
});`;

test('the settings page says the data folder did not open when the opener finds no program', async () => {
  const bin = mkdtempSync(join(tmpdir(), 'vz-opener-'));
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\necho "$1" > "${bin}/asked"\necho "xdg-open: no method available for opening '$1'" >&2\nexit 3\n`, { mode: 0o755 });
  const app = await startApp(display, { script: OPEN_FOLDER, env: { PATH: `${bin}:${process.env.PATH}` } });
  try {
    const { value } = await app.waitFor('toast', { window: 'config', timeout: 30000,
      value: (text) => /^(Pasta aberta|não deu para abrir)/.test(text) });
    assert.equal(value, 'não deu para abrir: nenhum programa disponível para abrir isto (xdg-open saiu com o código 3)');
    assert.match(readFileSync(join(bin, 'asked'), 'utf8'), /dev\.quib\.vozimbra\n$/);
  } finally {
    await app.cleanup();
    rmSync(bin, { recursive: true, force: true });
  }
});
