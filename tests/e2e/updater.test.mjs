// The update road in the real app: the main page checks a local update server, the
// download reports progress on a channel, the signed program replaces a copy of the
// app's own file, and the restart starts the new file. The key pair is made here.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { createHash, generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import { copyFileSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BIN as RELEASE_BIN, TEST_BIN as BIN, Display, startApp, closeAll } from './app.mjs';
import { waitUntil } from '../wait.mjs';

let display;
before(async () => { display = await Display.start(); });
after(() => closeAll(display));

// A minisign key pair: the public key as the configuration holds it, and a signer
// whose output is what a manifest carries (Base64 of the signature file).
function minisignKey() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const id = randomBytes(8);
  const pk = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  const keyLine = Buffer.concat([Buffer.from('Ed'), id, pk]).toString('base64');
  const pubkey = Buffer.from(`untrusted comment: minisign public key\n${keyLine}\n`).toString('base64');
  const signFile = (data) => {
    const sig = sign(null, createHash('blake2b512').update(data).digest(), privateKey);
    const trusted = 'timestamp:1767225600\tfile:vozimbra';
    const global = sign(null, Buffer.concat([sig, Buffer.from(trusted)]), privateKey);
    const text = `untrusted comment: signature from minisign secret key\n${Buffer.concat([Buffer.from('ED'), id, sig]).toString('base64')}\n`
      + `trusted comment: ${trusted}\n${global.toString('base64')}\n`;
    return Buffer.from(text).toString('base64');
  };
  return { pubkey, signFile };
}

const PROBE = `addEventListener('load', async () => {
  const b = window.__VOZIMBRA_BRIDGE__;
  if (!b || b.windowLabel !== 'main') return;
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: String(e) }));
  report('close_unknown', await settle(b.invokeCommand('plugin:resources|close', { rid: 987654 })));
  const meta = await settle(b.invokeCommand('plugin:updater|check', { timeout: 15000, headers: [['cache-control', 'no-cache']] }));
  report('check', meta);
  if (!meta.ok) return;
  const events = [];
  const channel = new b.Channel((m) => events.push(m));
  const bytes = await settle(b.invokeCommand('plugin:updater|download', { onEvent: channel, rid: meta.ok.rid, timeout: 120000 }));
  // The channel's last messages may come after the answer.
  for (let i = 0; bytes.ok !== undefined && !events.some((e) => e.event === 'Finished') && i < 500; i++) {
    await new Promise((r) => setTimeout(r, 20));
  }
  const progress = events.filter((e) => e.event === 'Progress').reduce((n, e) => n + e.data.chunkLength, 0);
  report('download', { bytes, first: events[0], last: events.at(-1), progress });
  report('install', await settle(b.invokeCommand('plugin:updater|install', { updateRid: meta.ok.rid, bytesRid: bytes.ok, restartAfterInstall: true })));
  await b.invokeCommand('plugin:process|restart');
});`;

// The pids of the processes running this file, replaced or not (the restarted app).
function pidsRunning(file) {
  const pids = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const target = readlinkSync(`/proc/${entry}/exe`);
      if (target === file || target === file + ' (deleted)') pids.push(Number(entry));
    } catch { /* gone, or not ours to read */ }
  }
  return pids;
}

test('check, download with progress, install over the program file, restart into the new file', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'vz-update-'));
  const exe = join(dir, 'vozimbra');
  copyFileSync(BIN, exe);
  // The update: the same program with a few bytes more, so the new file is told apart.
  const update = Buffer.concat([readFileSync(BIN), Buffer.from('\nVZ-UPDATE-0.3.0\n')]);
  const { pubkey, signFile } = minisignKey();
  let served = false;
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(req.url);
    if (req.url.startsWith('/updates/latest.json')) {
      if (served) return res.writeHead(204).end(); // the new program finds nothing newer
      const url = `http://127.0.0.1:${server.address().port}/dl/vozimbra`;
      return res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify({
        version: '0.3.0', notes: 'Novidades', pub_date: '2026-12-01T10:00:00Z',
        platforms: { 'linux-x86_64': { url, signature: signFile(update) }, 'linux-aarch64': { url, signature: signFile(update) } },
      }));
    }
    if (req.url === '/dl/vozimbra') {
      served = true;
      return res.writeHead(200, { 'content-length': update.length }).end(update);
    }
    res.writeHead(404).end();
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  let app;
  try {
    app = await startApp(display, {
      script: PROBE,
      bin: exe,
      env: {
        VOZIMBRA_UPDATE_ENDPOINT: `http://127.0.0.1:${server.address().port}/updates/latest.json?current={{current_version}}`,
        VOZIMBRA_UPDATE_PUBKEY: pubkey,
        VOZIMBRA_UPDATE_ALLOW_LOCAL_HTTP: '1',
      },
    });
    assert.deepEqual((await app.waitFor('close_unknown')).value, { err: 'resource id 987654 is invalid' });
    const check = (await app.waitFor('check')).value;
    assert.equal(check.ok.version, '0.3.0', JSON.stringify(check));
    assert.equal(check.ok.currentVersion, '0.2.11');
    assert.equal(requests[0], '/updates/latest.json?current=0.2.11');

    const dl = (await app.waitFor('download', { timeout: 30000 })).value;
    assert.equal(typeof dl.bytes.ok, 'number', JSON.stringify(dl));
    assert.deepEqual(dl.first, { event: 'Started', data: { contentLength: update.length } });
    assert.deepEqual(dl.last, { event: 'Finished' });
    assert.equal(dl.progress, update.length);

    assert.deepEqual((await app.waitFor('install')).value, { ok: null });
    assert.equal((await app.exit()).code, 0, 'the old process ends with status 0');
    assert.ok(readFileSync(exe).equals(update), 'the program file is the update');

    // The restarted app is the new file; its page runs the probe again and finds nothing newer.
    await waitUntil('the restarted app\'s check', () => ({
      checks: app.reports.filter((r) => r.tag === 'check').length,
      pids: pidsRunning(exe),
      requests,
      lastReports: app.reports.slice(-4),
      stderr: app.stderr.slice(-1500),
    }), (seen) => seen.checks >= 2, { timeout: 30000, every: 100 });
    assert.equal(pidsRunning(exe).length, 1, 'one process runs the new program file');
    assert.deepEqual(app.reports.filter((r) => r.tag === 'check')[1]?.value, { ok: null });
    assert.doesNotMatch(app.stderr, /Vozimbra: updater:/);
  } finally {
    // The restarted app is not our child: end it by its pid. It shares our pipes, so
    // let go of them too, or this file would wait for its web processes to go.
    for (const pid of pidsRunning(exe)) process.kill(pid, 'SIGKILL');
    if (app) {
      await app.cleanup();
      app.proc.stdout.destroy();
      app.proc.stderr.destroy();
    }
    server.closeAllConnections();
    server.close();
    rmSync(dir, { recursive: true, force: true });
  }
});

test('only the test build lets the environment change the update server and key', () => {
  // What users run has no code that reads these names: its configuration is fixed.
  for (const name of ['VOZIMBRA_UPDATE_ENDPOINT', 'VOZIMBRA_UPDATE_PUBKEY', 'VOZIMBRA_UPDATE_ALLOW_LOCAL_HTTP']) {
    assert.equal(readFileSync(RELEASE_BIN).includes(name), false, `${name} in the program users run`);
    assert.equal(readFileSync(BIN).includes(name), true, `${name} missing from the test build`);
  }
});
