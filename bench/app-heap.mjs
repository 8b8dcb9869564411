// The script heap of the app's own web process on air (make app-heap MINUTES=N): the
// soak's set-up (main + stage windows, its microphone, the main window relaying levels
// to one broadcast page in Chromium), read through the web view's remote inspector
// (WEBKIT_INSPECTOR_HTTP_SERVER, on loopback). Every EVERY_S seconds, per page: a full
// collection, then a heap snapshot (size and objects of every live script object), the
// page's element count, and the web process's anonymous memory beside it, with the
// web view's own split of its memory (script heap and its spare room, decoded images,
// other). The heap
// after collection tells a leak in page code from memory that the web view holds
// natively (anonymous memory rising while the script heap stays flat). The end prints
// the growth per hour and the snapshot difference by class between the second sample
// and the last. Printed, never asserted.
import { spawnSync } from 'node:child_process';
import { createServer } from 'node:net';
import { Display, startApp } from '../tests/e2e/app.mjs';
import { memKiB, processTree, slope } from './proc.mjs';
import { launch } from '../tests/page/harness.mjs';
import { onAirMicrophone } from './sound-server.mjs';
import { mainOnAir } from './page-probes.mjs';

const MINUTES = Math.max(1, Number(process.env.MINUTES || process.argv[2] || 10));
const EVERY_S = Math.max(5, Number(process.env.EVERY_S || 30));
const PROJECT = { template: 'parrot', settings: { v: 4, source: 'mic', bg: 'transparent' } };

// Node 20 has its WebSocket client behind a flag: the bench runs itself again with it.
if (typeof WebSocket !== 'function') {
  const again = spawnSync(process.execPath, ['--experimental-websocket', '--no-warnings', ...process.argv.slice(1)], { stdio: 'inherit' });
  process.exit(again.status ?? 1);
}

const SCRIPT = `
addEventListener('load', async () => {
  const b = window.__VOZIMBRA_BRIDGE__;
  if (b.windowLabel !== 'main') return;
  ${mainOnAir(PROJECT)}
});`;

/** A free loopback port for the inspector. */
function freePort() {
  return new Promise((ok) => {
    const s = createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

/** One page's inspector: commands go to the page target the socket announces. */
class Inspector {
  constructor(url) {
    this.ws = new WebSocket(url);
    this.next = 0;
    this.waiting = new Map();
    this.ready = new Promise((ok, fail) => {
      this.ws.onerror = () => fail(new Error('inspector socket failed: ' + url));
      this.ws.onmessage = (e) => {
        const m = JSON.parse(e.data);
        if (m.method === 'Target.targetCreated' && m.params.targetInfo.type === 'page') {
          this.target = m.params.targetInfo.targetId;
          ok();
        } else if (m.method === 'Target.dispatchMessageFromTarget') {
          const r = JSON.parse(m.params.message);
          if (r.method === 'Memory.trackingUpdate') this.memory = r.params.event;
          if (r.method) return;
          const w = this.waiting.get(r.id);
          if (!w) return;
          this.waiting.delete(r.id);
          if (r.error) w.fail(new Error(JSON.stringify(r.error)));
          else w.ok(r.result);
        }
      };
    });
  }

  send(method, params = {}) {
    const id = ++this.next;
    const message = JSON.stringify({ id, method, params });
    this.ws.send(JSON.stringify({ id, method: 'Target.sendMessageToTarget', params: { targetId: this.target, message } }));
    return new Promise((ok, fail) => this.waiting.set(id, { ok, fail }));
  }

  close() { this.ws.close(); }
}

/** A heap snapshot summed up by class: {total, count, byClass: Map class → {count, size}}. */
function summarise(snapshotData) {
  const s = JSON.parse(snapshotData);
  const byClass = new Map();
  let total = 0;
  let count = 0;
  // Nodes are [id, size, class index, flags] in a flat array.
  for (let i = 0; i < s.nodes.length; i += 4) {
    const name = s.nodeClassNames[s.nodes[i + 2]];
    const entry = byClass.get(name) || { count: 0, size: 0 };
    entry.count += 1;
    entry.size += s.nodes[i + 1];
    byClass.set(name, entry);
    total += s.nodes[i + 1];
    count += 1;
  }
  return { total, count, byClass };
}

function printDiff(label, first, last) {
  const rows = [];
  for (const [key, b] of last.byClass) {
    const a = first.byClass.get(key) || { count: 0, size: 0 };
    if (b.count !== a.count || b.size !== a.size) rows.push({ key, count: b.count - a.count, size: b.size - a.size });
  }
  for (const [key, a] of first.byClass) if (!last.byClass.has(key)) rows.push({ key, count: -a.count, size: -a.size });
  rows.sort((x, y) => y.size - x.size);
  console.log(`${label}: script heap growth by class (largest first)`);
  for (const r of rows.slice(0, 12)) console.log(`  ${String(r.size).padStart(9)} B ${String(r.count).padStart(7)} objects  ${r.key}`);
}

const port = await freePort();
const display = await Display.start();
let app;
let browser;
let mic;
const pages = [];
try {
  mic = await onAirMicrophone();
  app = await startApp(display, { script: SCRIPT, env: { ...mic.env, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}` } });
  const url = (await app.waitFor('url', { timeout: 30000 })).value;
  browser = await launch({ args: ['--autoplay-policy=no-user-gesture-required'] });
  await browser.page.goto(url);
  // The inspector's page lists every inspectable page with its socket.
  let targets = [];
  for (const until = Date.now() + 30000; targets.length < 2 && Date.now() < until;) {
    const html = await (await fetch(`http://127.0.0.1:${port}/`)).text();
    targets = [...html.matchAll(/class="targeturl">[^<]*\/([^/<]+)<\/div>.*?(\/socket\/\d+\/\d+\/WebPage)/g)].map((m) => [m[1], m[2]]);
    if (targets.length < 2) await new Promise((ok) => setTimeout(ok, 250));
  }
  for (const [name, path] of targets) {
    const inspector = new Inspector(`ws://127.0.0.1:${port}${path}`);
    await inspector.ready;
    await inspector.send('Heap.enable');
    pages.push({ name, inspector, samples: [], first: null, last: null });
  }
  // The web process's memory by kind, once a second (where the web view reports it).
  await pages[0].inspector.send('Memory.enable').catch(() => {});
  await pages[0].inspector.send('Memory.startTracking').catch(() => {});
  const web = processTree(app.proc.pid).find((p) => /WebProc/.test(p.name));
  console.log(`The app on air for ${MINUTES} min (main + stage windows, ${mic.label}, levels relayed); a full collection every ${EVERY_S} s`);
  console.log('minute  per page: script heap after collection MiB (objects, elements); the web process\'s anonymous memory MiB');
  const anon = [];
  const start = Date.now();
  for (let n = 0; ; n++) {
    await new Promise((ok) => setTimeout(ok, Math.max(0, start + n * EVERY_S * 1000 - Date.now())));
    const minute = (Date.now() - start) / 60000;
    const parts = [];
    for (const p of pages) {
      await p.inspector.send('Heap.gc');
      const heap = summarise((await p.inspector.send('Heap.snapshot')).snapshotData);
      const elements = await p.inspector.send('Runtime.evaluate', { expression: 'document.getElementsByTagName("*").length', returnByValue: true });
      p.samples.push([minute, heap.total / 2 ** 20]);
      if (n === 1) p.first = heap;
      p.last = heap;
      parts.push(`${p.name} ${(heap.total / 2 ** 20).toFixed(2)} MiB (${heap.count} objects, ${elements.result.value} elements)`);
    }
    const a = web ? memKiB(web.pid).anon / 1024 : NaN;
    anon.push([minute, a]);
    const kinds = (pages[0].inspector.memory?.categories || []).filter((c) => c.size > 0)
      .map((c) => `${c.type} ${(c.size / 2 ** 20).toFixed(1)}`).join(', ');
    console.log(`${minute.toFixed(1).padStart(6)}  ${parts.join(' | ')}; web process ${a.toFixed(1)} MiB${kinds ? ` (${kinds})` : ''}`);
    if (minute >= MINUTES) break;
  }
  // The first two minutes hold start-up's caches when there are enough samples.
  const settled = (points) => (points.filter(([m]) => m >= 2).length >= 4 ? points.filter(([m]) => m >= 2) : points);
  for (const p of pages) {
    console.log(`summary: app script heap growth ${p.name} ${(slope(settled(p.samples)) * 60).toFixed(2)} MiB/hour after collection`
      + ` (${p.samples[0][1].toFixed(2)} → ${p.samples.at(-1)[1].toFixed(2)} MiB over ${p.samples.at(-1)[0].toFixed(1)} min)`);
    if (p.first) printDiff(p.name, p.first, p.last);
  }
  console.log(`web process anonymous memory: ${(slope(settled(anon)) * 60).toFixed(1)} MiB/hour at the samples (a collection just before each)`);
} finally {
  for (const p of pages) p.inspector.close();
  await browser?.close();
  await app?.cleanup();
  await mic?.stop();
  await display.stop();
}
