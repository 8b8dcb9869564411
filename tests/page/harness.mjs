// Page-test harness: serves the pages with the app's real content security policy
// and drives Debian's Chromium through playwright-core.
//
//   serveDist()  the built pages (build/web-dist), exactly as the app ships them;
//   serveDev()   the sources through Vite's dev server with the repository as root,
//                so test fixtures under tests/page/fixtures/ can import /web/src/...;
//   launch()     a fresh headless Chromium profile, optionally with fake media;
//   openAll(), closeAll()  set-up and tear-down that a failure cannot strand
//                (tests/lifecycle.mjs): a `before` that starts several things opens
//                them with openAll, and its `after` closes them with closeAll.
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { inspect } from 'node:util';
import { chromium } from 'playwright-core';
import { ceiling } from '../wait.mjs';

export { openAll, closeAll } from '../lifecycle.mjs';

export const ROOT = resolve(import.meta.dirname, '../..');
export const BUILD = resolve(ROOT, process.env.VZ_BUILD || 'build');
const config = JSON.parse(readFileSync(join(ROOT, 'config/app.json'), 'utf8'));
export const CSP = config.csp.join('; ');

const TYPES = {
  '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css',
  '.json': 'application/json', '.png': 'image/png', '.svg': 'image/svg+xml', '.wasm': 'application/wasm',
  '.woff': 'application/font-woff', '.woff2': 'application/font-woff', '.wav': 'audio/wav',
};

function listen(server) {
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server.address().port)));
}

/**
 * Stops a server without waiting on the browser: Chromium opens spare connections that
 * never carry a request, and a plain close() waits for the server to time them out.
 */
export function closeServer(server) {
  const closed = new Promise((ok) => server.close(ok));
  server.closeAllConnections();
  return closed;
}

/** Static server over a folder; `routes` maps exact paths to handlers (req, res). */
export async function serveDist({ root = join(BUILD, 'web-dist'), routes = {} } = {}) {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (routes[path]) return routes[path](req, res);
    let file = normalize(join(root, path === '/' ? 'index.html' : path));
    if (!file.startsWith(root)) { res.writeHead(403).end(); return; }
    try {
      if (statSync(file).isDirectory()) file = join(file, 'index.html');
      const body = readFileSync(file);
      const headers = { 'content-type': TYPES[extname(file)] || 'application/octet-stream' };
      if (file.endsWith('.html')) headers['content-security-policy'] = CSP;
      res.writeHead(200, headers).end(body);
    } catch {
      res.writeHead(404).end('not found');
    }
  });
  const port = await listen(server);
  return { url: `http://127.0.0.1:${port}`, close: () => closeServer(server) };
}

/**
 * Vite dev server over the repository, with the page policy on every HTML answer. The
 * art the sources import is rendered first, as the build does, so that dev pages need
 * no earlier build and never show stale art.
 */
export async function serveDev() {
  const { createServer: createVite } = await import('vite');
  const { renderArt } = await import('../../vite.config.js');
  const vite = await createVite({
    root: ROOT,
    configFile: false,
    logLevel: 'error',
    server: { port: 0, host: '127.0.0.1', hmr: false, watch: null },
    appType: 'mpa',
    define: { __APP_VERSION__: JSON.stringify('test') },
    plugins: [{ name: 'vozimbra-art', buildStart: renderArt }, {
      name: 'vozimbra-csp',
      configureServer(server) {
        server.middlewares.use((req, res, next) => {
          if (/\.html(\?|$)/.test(req.url) || req.url.endsWith('/')) res.setHeader('content-security-policy', CSP);
          next();
        });
      },
    }],
  });
  try {
    await vite.listen();
  } catch (error) {
    await vite.close().catch(() => {});
    throw error;
  }
  const { port } = vite.httpServer.address();
  return { url: `http://127.0.0.1:${port}`, close: () => vite.close() };
}

/** A mono 48 kHz WAV of a 1600 Hz sine (amplitude 0.1 gives a level of about 0.67), for the fake microphone. */
export function toneWav(path, seconds, { freq = 1600, vol = 0.1 } = {}) {
  execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', path, 'synth', String(seconds), 'sine', String(freq), 'vol', String(vol)]);
  return path;
}

/** A tone file in a temporary folder of its own: { path, remove }. */
export function tempTone(seconds, options) {
  const dir = mkdtempSync(join(tmpdir(), 'vz-tone-'));
  const path = toneWav(join(dir, 'tone.wav'), seconds, options);
  return { path, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

/** Route for an empty page of the served origin (a stand-in for another window). */
export const BLANK_ROUTE = (req, res) => res.writeHead(200, { 'content-type': 'text/html' }).end('<!doctype html><title>x</title>');

/** Where the pages keep the project. */
export const PROJECT_KEY = 'vozimbra.project.v2.local';

/**
 * A tab on the pages' origin (served with BLANK_ROUTE at "/blank") playing the main
 * window: it stores the project and, when `images` is given, puts them (id → SVG text)
 * in the image store; it keeps what it hears on the sync channel in `window.heard`.
 */
export async function mainStandIn(context, url, stored, images) {
  const main = await context.newPage();
  await main.goto(url + '/blank');
  await main.evaluate(async ({ key, stored, images }) => {
    localStorage.setItem(key, JSON.stringify(stored));
    if (images) {
      await new Promise((ok, fail) => {
        const req = indexedDB.open('vozimbra', 1);
        req.onupgradeneeded = () => req.result.createObjectStore('images');
        req.onerror = () => fail(req.error);
        req.onsuccess = () => {
          const tx = req.result.transaction('images', 'readwrite');
          for (const [id, text] of Object.entries(images)) tx.objectStore('images').put(new Blob([text], { type: 'image/svg+xml' }), id);
          tx.oncomplete = () => { req.result.close(); ok(); };
        };
      });
    }
    window.heard = [];
    window.sync = new BroadcastChannel('vozimbra');
    window.sync.onmessage = (e) => window.heard.push(e.data);
  }, { key: PROJECT_KEY, stored, images });
  return main;
}

/**
 * The stand-in's project replaced in storage (the pages are told with a "project"
 * message). In a plain browser a storage change reaches other tabs on a road of its own,
 * which a later message can overtake: each of `readers` is awaited until it reads the
 * new project, so that the message the test sends next finds it there.
 */
export async function storeProject(main, stored, ...readers) {
  const arg = { key: PROJECT_KEY, text: JSON.stringify(stored) };
  await main.evaluate(({ key, text }) => localStorage.setItem(key, text), arg);
  for (const page of readers) await page.waitForFunction(({ key, text }) => localStorage.getItem(key) === text, arg);
}

/** A message from the stand-in on the sync channel. */
export const sendSync = (main, msg) => main.evaluate((msg) => window.sync.postMessage(msg), msg);

// What a page shows when a wait fails and the test gave no `seen` of its own.
const PAGE_SUMMARY = () => ({
  url: location.href,
  title: document.title,
  text: (document.body ? document.body.innerText : '').replace(/\s+/g, ' ').slice(0, 400),
});

/**
 * Every page's waitForFunction and waitForSelector take ceilings scaled to the machine
 * (30 s on a quiet one by default), and a wait that fails says what it waited for and
 * what the page showed then: `seen` (a page function given the same argument) or a
 * summary of the page.
 */
function explainWaits(proto) {
  if (proto.__vzWaits) return;
  proto.__vzWaits = true;
  const explain = (name, plain) => async function (what, arg, options = {}) {
    const { seen, ...rest } = options || {};
    const timeout = ceiling(rest.timeout ?? 30000);
    try {
      return await plain.call(this, what, arg, { ...rest, timeout });
    } catch (error) {
      if (error?.name !== 'TimeoutError') throw error;
      let saw;
      try {
        saw = await this.evaluate(seen || PAGE_SUMMARY, arg);
      } catch (e) {
        saw = 'nothing: ' + e.message.split('\n')[0];
      }
      throw new Error(`${name} waited ${timeout} ms for ${String(what)}${arg === undefined || arg === null ? '' : ' with ' + inspect(arg)}\n  and saw ${inspect(saw, { depth: 4, breakLength: Infinity })}`, { cause: error });
    }
  };
  const waitForFunction = proto.waitForFunction;
  proto.waitForFunction = explain('waitForFunction', waitForFunction);
  const waitForSelector = proto.waitForSelector;
  const selectorWait = explain('waitForSelector', function (selector, _arg, options) { return waitForSelector.call(this, selector, options); });
  proto.waitForSelector = function (selector, options) { return selectorWait.call(this, selector, undefined, options); };
}

const BASE_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

/**
 * A fresh Chromium. `audio`/`video`: files for the fake capture devices. `timeout`: the
 * launch's ceiling on a quiet machine (scaled with `ceiling()`); a launch that fails
 * leaves nothing running and no profile behind.
 * Returns { context, page, close }.
 */
export async function launch({ audio, video, args = [], webgl = false, timeout = 60000 } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'vz-chromium-'));
  const extra = [...args];
  if (audio || video) {
    extra.push('--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream');
    if (audio) extra.push(`--use-file-for-fake-audio-capture=${audio}`);
    if (video) extra.push(`--use-file-for-fake-video-capture=${video}`);
  }
  if (webgl) extra.push('--use-angle=swiftshader', '--enable-unsafe-swiftshader');
  const removeDir = () => rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
  let context;
  try {
    context = await chromium.launchPersistentContext(dir, {
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      headless: true,
      timeout: ceiling(timeout),
      args: [...BASE_ARGS.filter((a) => !(webgl && a === '--disable-gpu')), ...extra],
    });
    context.setDefaultTimeout(ceiling(30000));
    const page = context.pages()[0] || (await context.newPage());
    explainWaits(Object.getPrototypeOf(page));
    return { context, page, dir, close: async () => { await context.close(); removeDir(); } };
  } catch (error) {
    await context?.close().catch(() => {});
    removeDir();
    throw error;
  }
}
