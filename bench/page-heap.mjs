// Do the app's pages hold more memory the longer they are on air? (make page-heap MINUTES=N)
// The main and stage pages as they ship, in headless Chromium, where the script heap can
// be read exactly after a forced collection. The app's own page bridge runs over a
// stand-in for the native side: commands answer at once (obs_info says one broadcast
// page is connected, so the main page relays levels every 16 ms), and application
// events reach every page, the sender's own included, as the native side delivers them.
// The fake microphone plays a tone; the project is the soak's (parrot, microphone).
// Every EVERY_S seconds: a forced collection, then per page the heap in use, the DOM
// counters (documents, nodes, listeners), the live promises and the commands sent.
// With VZ_HEAP_SNAPSHOTS=1 it also diffs two heap snapshots (after the first sample and
// at the end) by constructor. Printed, never asserted.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { serveDist, launch, tempTone, ROOT, PROJECT_KEY } from '../tests/page/harness.mjs';
import { slope } from './proc.mjs';

const MINUTES = Math.max(1, Number(process.env.MINUTES || process.argv[2] || 10));
const EVERY_S = Math.max(5, Number(process.env.EVERY_S || 30));
const SNAPSHOTS = process.env.VZ_HEAP_SNAPSHOTS === '1';
const PROJECT = { template: 'parrot', settings: { v: 4, source: 'mic', bg: 'transparent' } };

// The native side, as far as the pages can tell: each script message answers at once
// with a JSON text; events go to every window over a channel shared by the pages.
function nativeStandIn() {
  const label = location.pathname.endsWith('/palco.html') ? 'palco' : 'main';
  const bus = new BroadcastChannel('vz-bench-events');
  const deliver = (event, payload) => globalThis.__VOZIMBRA_BRIDGE__?.__dispatch(event, payload, 0);
  bus.onmessage = (e) => deliver(e.data.event, e.data.payload);
  const sent = {};
  globalThis.__vzBench = { label, sent };
  const answer = (cmd, args) => {
    switch (cmd) {
      case 'obs_info': return JSON.stringify({ url: 'http://127.0.0.1:7654/obs', clients: 1 });
      case 'plugin:event|listen': return JSON.stringify(args.handler ?? 0);
      case 'plugin:event|emit': {
        const payload = JSON.stringify(args.payload ?? null);
        bus.postMessage({ event: args.event, payload });
        setTimeout(() => deliver(args.event, payload));
        return 'null';
      }
      case 'app_info': return JSON.stringify({ version: 'bench', os: 'linux' });
      default: return 'null';
    }
  };
  globalThis.webkit = {
    messageHandlers: {
      vozimbra: {
        postMessage(msg) {
          sent[msg.cmd] = (sent[msg.cmd] || 0) + 1;
          return Promise.resolve(answer(msg.cmd, JSON.parse(msg.args)));
        },
      },
    },
  };
}

const bridge = readFileSync(join(ROOT, 'src/framework/page_bridge.js'), 'utf8')
  .replace('__VZ_WINDOW_LABEL__', 'globalThis.__vzBench.label');
const INIT = `(${nativeStandIn})();\n${bridge}`;

/** What one page holds after a forced collection. */
async function measure(cdp, page) {
  await cdp.send('HeapProfiler.collectGarbage');
  const heap = await cdp.send('Runtime.getHeapUsage');
  const dom = await cdp.send('Memory.getDOMCounters');
  const proto = await cdp.send('Runtime.evaluate', { expression: 'Promise.prototype', objectGroup: 'vz-bench' });
  const found = await cdp.send('Runtime.queryObjects', { prototypeObjectId: proto.result.objectId, objectGroup: 'vz-bench' });
  const promises = await cdp.send('Runtime.callFunctionOn', {
    functionDeclaration: 'function () { return this.length; }', objectId: found.objects.objectId, returnByValue: true,
  });
  await cdp.send('Runtime.releaseObjectGroup', { objectGroup: 'vz-bench' });
  const sent = await page.evaluate(() => ({ ...globalThis.__vzBench.sent }));
  return {
    used: heap.usedSize / 2 ** 20, documents: dom.documents, nodes: dom.nodes, listeners: dom.jsEventListeners,
    promises: promises.result.value, levels: sent.obs_levels || 0, emits: sent['plugin:event|emit'] || 0,
    listens: sent['plugin:event|listen'] || 0,
  };
}

/** A heap snapshot summed up by node type and name: Map key → {count, size}. */
async function snapshotSummary(cdp) {
  let text = '';
  const take = (e) => { text += e.chunk; };
  cdp.on('HeapProfiler.addHeapSnapshotChunk', take);
  await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
  cdp.off('HeapProfiler.addHeapSnapshotChunk', take);
  const snap = JSON.parse(text);
  const fields = snap.snapshot.meta.node_fields;
  const types = snap.snapshot.meta.node_types[0];
  const [iType, iName, iSize] = ['type', 'name', 'self_size'].map((f) => fields.indexOf(f));
  const out = new Map();
  for (let i = 0; i < snap.nodes.length; i += fields.length) {
    const type = types[snap.nodes[i + iType]];
    const name = type === 'string' || type === 'number' || type === 'concatenated string' || type === 'sliced string'
      ? '' : String(snap.strings[snap.nodes[i + iName]]).slice(0, 60);
    const key = `${type} ${name}`.trim();
    const entry = out.get(key) || { count: 0, size: 0 };
    entry.count += 1;
    entry.size += snap.nodes[i + iSize];
    out.set(key, entry);
  }
  return out;
}

function printDiff(label, first, last) {
  const rows = [];
  for (const [key, b] of last) {
    const a = first.get(key) || { count: 0, size: 0 };
    if (b.count !== a.count || b.size !== a.size) rows.push({ key, count: b.count - a.count, size: b.size - a.size });
  }
  for (const [key, a] of first) if (!last.has(key)) rows.push({ key, count: -a.count, size: -a.size });
  rows.sort((x, y) => y.size - x.size);
  console.log(`${label}: heap snapshot growth by type and constructor (largest first)`);
  for (const r of rows.slice(0, 15)) console.log(`  ${String(r.size).padStart(9)} B ${String(r.count).padStart(7)} objects  ${r.key}`);
}


const tone = tempTone(20);
const server = await serveDist();
const browser = await launch({ audio: tone.path, args: ['--autoplay-policy=no-user-gesture-required'] });
try {
  const { context, page: main } = browser;
  await context.addInitScript({ content: INIT });
  await main.goto(server.url + '/obs.html');
  await main.evaluate(({ key, project }) => {
    localStorage.clear();
    localStorage.setItem(key, JSON.stringify(project));
  }, { key: PROJECT_KEY, project: PROJECT });
  await main.goto(server.url + '/index.html');
  await main.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  const stage = await context.newPage();
  await stage.goto(server.url + '/palco.html');
  // The native side says that the stage window opened.
  await main.evaluate(() => globalThis.__VOZIMBRA_BRIDGE__.__dispatch('palco-estado', 'true', 0));
  await main.waitForFunction(() => (globalThis.__vzBench.sent.obs_levels || 0) > 20);
  const pages = [['main', main], ['stage', stage]];
  const sessions = [];
  for (const [label, page] of pages) {
    const cdp = await context.newCDPSession(page);
    await cdp.send('HeapProfiler.enable');
    sessions.push({ label, page, cdp, samples: [], first: null });
  }
  console.log(`Main and stage pages on air for ${MINUTES} min in Chromium, a forced collection every ${EVERY_S} s`);
  console.log('minute  per page: heap in use after collection MiB, documents, DOM nodes, listeners, live promises, app-event subscriptions made; levels and events sent per second');
  const start = Date.now();
  const last = new Map();
  for (let n = 0; ; n++) {
    const at = start + n * EVERY_S * 1000;
    await new Promise((ok) => setTimeout(ok, Math.max(0, at - Date.now())));
    const minute = (Date.now() - start) / 60000;
    const parts = [];
    for (const s of sessions) {
      const m = await measure(s.cdp, s.page);
      s.samples.push([minute, m.used]);
      const prev = last.get(s.label);
      const secs = prev ? (Date.now() - prev.at) / 1000 : NaN;
      const rate = (k) => (prev ? ((m[k] - prev[k]) / secs).toFixed(1) : '-');
      last.set(s.label, { ...m, at: Date.now() });
      parts.push(`${s.label} ${m.used.toFixed(2)} MiB, ${m.documents} docs, ${m.nodes} nodes, ${m.listeners} listeners, ${m.promises} promises, ${m.listens} event subscriptions; levels ${rate('levels')}/s, events ${rate('emits')}/s`);
      if (SNAPSHOTS && n === 1) s.first = await snapshotSummary(s.cdp);
    }
    console.log(`${minute.toFixed(1).padStart(6)}  ${parts.join(' | ')}`);
    if (minute >= MINUTES) break;
  }
  for (const s of sessions) {
    // The first two minutes hold start-up's caches when there are enough samples.
    const settled = s.samples.filter(([m]) => m >= 2).length >= 4 ? s.samples.filter(([m]) => m >= 2) : s.samples;
    console.log(`summary: page heap growth ${s.label} ${(slope(settled) * 60).toFixed(2)} MiB/hour after collection, over minutes `
      + `${settled[0][0].toFixed(1)}–${settled.at(-1)[0].toFixed(1)} (${s.samples[0][1].toFixed(2)} → ${s.samples.at(-1)[1].toFixed(2)} MiB)`);
    if (s.first) printDiff(s.label, s.first, await snapshotSummary(s.cdp));
  }
} finally {
  await browser.close();
  await server.close();
  tone.remove();
}
