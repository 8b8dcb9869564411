// An avatar switch as captures see it: every frame across several switches, while the
// voice moves the mouth, must show one avatar whole, never parts of two. The images of
// the incoming avatar are held back by the test (served late, or the image store kept
// busy), so that a layer that switched before the others would be on screen.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  serveDev, serveDist, launch, openAll, closeAll, BLANK_ROUTE, mainStandIn, storeProject, sendSync,
} from './harness.mjs';
import { waitUntil } from '../wait.mjs';

// Each avatar's layers in colours of its own, on one 100 x 100 canvas. Every mouth
// covers the point MOUTH; only the open ones (m2, m3) reach OPEN.
const COLOURS = {
  A: { base: [200, 40, 40], eyes: [40, 200, 40], mouth: [40, 40, 200] },
  B: { base: [240, 200, 0], eyes: [0, 200, 200], mouth: [200, 0, 200] },
  C: { base: [120, 120, 120], eyes: [255, 140, 0], mouth: [0, 90, 40] },
};
const hex = (rgb) => '#' + rgb.map((v) => v.toString(16).padStart(2, '0')).join('');
const rect = (x, y, w, h, rgb) => `<rect x="${x}" y="${y}" width="${w}" height="${h}" fill="${hex(rgb)}"/>`;
const svg = (body) => `<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox="0 0 100 100">${body}</svg>`;
function art(name) {
  const c = COLOURS[name];
  return {
    base: svg(rect(10, 20, 80, 75, c.base)),
    eyesOpen: svg(rect(25, 30, 15, 10, c.eyes) + rect(60, 30, 15, 10, c.eyes)),
    m0: svg(rect(40, 62, 20, 4, c.mouth)),
    m1: svg(rect(40, 60, 20, 8, c.mouth)),
    m2: svg(rect(38, 58, 24, 15, c.mouth)),
    m3: svg(rect(35, 55, 30, 23, c.mouth)),
  };
}
const SLOTS = ['base', 'eyesOpen', 'm0', 'm1', 'm2', 'm3'];
// Where each layer shows, in the canvas's units.
const POINTS = { base: [50, 88], eyes: [32, 35], mouth: [50, 64], open: [50, 70] };

const imageId = (name, slot) => `${name}-${slot}`;
const projectOf = (name, settings) => ({
  template: 'custom',
  expressions: [{ id: 'e1', name: 'Normal', layers: Object.fromEntries(SLOTS.map((s) => [s, [imageId(name, s)]])) }],
  settings: { v: 4, bg: 'transparent', animate: false, ...settings },
});

const near = (a, b) => a && b && a.every((v, i) => Math.abs(v - b[i]) <= 24);

/**
 * What one captured frame shows: the avatar whose colours every point has ("A", ...),
 * "other" when no point has a colour of ours (a built-in character), else "mixed" (or
 * "partial": an avatar without some of its layers). `open`: the mouth is open wide.
 */
function classify(px, names) {
  const owners = (rgb) => names.filter((n) => Object.values(COLOURS[n]).some((c) => near(rgb, c)));
  if (Object.values(px).every((rgb) => owners(rgb).length === 0)) return { label: 'other', px };
  for (const name of names) {
    const c = COLOURS[name];
    const whole = near(px.base, c.base) && near(px.eyes, c.eyes) && near(px.mouth, c.mouth)
      && (near(px.open, c.mouth) || near(px.open, c.base));
    if (whole) return { label: name, open: near(px.open, c.mouth) };
  }
  const seen = new Set(Object.values(px).flatMap(owners));
  return { label: seen.size > 1 ? 'mixed' : 'partial', px };
}

/**
 * Captures what the page shows now at the points, over the box the base image is drawn
 * in, and tells which of the avatars `names` it shows.
 */
async function capture(page, names = Object.keys(COLOURS)) {
  const box = await page.evaluate(() => {
    const r = document.querySelector('#rig').getBoundingClientRect();
    const side = Math.min(r.width, r.height);
    return { x: r.x + (r.width - side) / 2, y: r.y + (r.height - side) / 2, side };
  });
  const at = Object.fromEntries(Object.entries(POINTS).map(([k, [u, v]]) => [k, [box.x + (u / 100) * box.side, box.y + (v / 100) * box.side]]));
  const xs = Object.values(at).map((p) => p[0]);
  const ys = Object.values(at).map((p) => p[1]);
  const clip = { x: Math.floor(Math.min(...xs)), y: Math.floor(Math.min(...ys)) };
  clip.width = Math.ceil(Math.max(...xs)) - clip.x + 1;
  clip.height = Math.ceil(Math.max(...ys)) - clip.y + 1;
  const png = await page.screenshot({ clip });
  const px = await page.evaluate(async ({ b64, at, clip }) => {
    const bytes = Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const g = canvas.getContext('2d');
    g.drawImage(bitmap, 0, 0);
    const out = {};
    for (const [k, [x, y]] of Object.entries(at)) {
      out[k] = [...g.getImageData(Math.round(x - clip.x), Math.round(y - clip.y), 1, 1).data.slice(0, 3)];
    }
    return out;
  }, { b64: png.toString('base64'), at, clip });
  return classify(px, names);
}

/**
 * Checks a run of captured frames: each shows one avatar whole, and the avatars come
 * in the order given (each switch happens once, with no way back).
 */
function assertWhole(frames, order) {
  const bad = frames.map((f, i) => `frame ${i}: ${f.label} ${JSON.stringify(f.px)}`)
    .filter((_, i) => !['A', 'B', 'C', 'other'].includes(frames[i].label));
  assert.deepEqual(bad, [], `frames that show parts of two avatars or a part of one (of ${frames.length})`);
  const runs = frames.map((f) => f.label).filter((l, i, all) => i === 0 || all[i - 1] !== l);
  assert.deepEqual(runs, order, 'the avatars shown, in order');
}

let dev;
let browser;
before(async () => {
  [dev, browser] = await openAll(() => serveDev(), () => launch({ args: ['--autoplay-policy=no-user-gesture-required'] }));
});
after(() => closeAll(browser, dev));

// Images served late: each path waits until the test lets it go.
function heldImages(page) {
  const gates = new Map();
  const gate = (path) => {
    if (!gates.has(path)) {
      let open;
      let answered;
      const opened = new Promise((ok) => { open = ok; });
      const done = new Promise((ok) => { answered = ok; });
      gates.set(path, { opened, open, done, answered, asked: false });
    }
    return gates.get(path);
  };
  const served = {};
  for (const name of ['B', 'C']) for (const [slot, text] of Object.entries(art(name))) served[`/held/${imageId(name, slot)}.svg`] = text;
  const ready = page.route('**/held/*', async (route) => {
    const path = new URL(route.request().url()).pathname;
    const g = gate(path);
    g.asked = true;
    await g.opened;
    // A request the page gave up meanwhile (a layer that moved on) fails here.
    await route.fulfill({ status: 200, contentType: 'image/svg+xml', body: served[path] ?? '' }).catch(() => {});
    g.answered();
  });
  return {
    ready,
    // Lets the image go; once asked for, resolves when it has been answered.
    release: async (name, slot) => {
      const g = gate(`/held/${imageId(name, slot)}.svg`);
      g.open();
      if (g.asked) await g.done;
    },
  };
}

test('engine: every frame across switches shows one avatar whole, however late the new images load', async () => {
  const page = await browser.context.newPage();
  try {
    const held = heldImages(page);
    await held.ready;
    await page.goto(dev.url + '/tests/page/fixtures/engine.html?clock=step');
    await page.waitForFunction(() => document.body.dataset.ready === '1', null, { polling: 50 });
    // A's images are registered as the pages register them; B's and C's are served
    // over HTTP so that the test decides when each one arrives.
    await page.evaluate(({ art, slots, settings }) => {
      const { engine, input } = window.__vz;
      const projects = {};
      for (const name of ['A', 'B', 'C']) {
        const layers = {};
        for (const slot of slots) {
          const id = `${name}-${slot}`;
          if (name === 'A') engine.registerImage(id, new Blob([art[slot]], { type: 'image/svg+xml' }));
          else engine.imageRegistry.images.set(id, { url: `${location.origin}/held/${id}.svg`, blob: null });
          layers[slot] = [id];
        }
        projects[name] = input.normalizeProject({ template: 'custom', expressions: [{ name: 'Normal', layers }], settings });
      }
      window.__use = (name) => {
        input.setProject(projects[name]);
        engine.recomputeUsingBuiltin();
      };
      input.setExternalLevelMode('all');
      window.__use('A');
    }, { art: art('A'), slots: SLOTS, settings: { source: 'mic', attackMs: 0, holdMs: 0, animate: false } });

    // The voice: loud, soft, silent in turn, so the mouth opens and closes all along.
    const LEVELS = [0.95, 0.95, 0.5, 0, 0, 0.7, 0.95, 0.3, 0];
    const frames = [];
    let n = 0;
    const frame = async () => {
      await page.evaluate((level) => {
        window.__vz.input.setExternalLevels(level, 0.5);
        window.__clock.step(16);
      }, LEVELS[n++ % LEVELS.length]);
      frames.push(await capture(page));
      return frames.at(-1);
    };
    const framesUntil = async (label) => waitUntil(`a frame of ${label}`, frame, (f) => f.label === label, { every: 0 });

    // A first appears as its images load; from its first whole frame on, every frame counts.
    await framesUntil('A');
    frames.splice(0, frames.length - 1);
    for (let i = 0; i < 8; i++) await frame();

    // A to B, B's images arriving one by one, the mouths last.
    await page.evaluate(() => window.__use('B'));
    for (const slot of SLOTS) {
      await frame();
      await held.release('B', slot);
      for (let i = 0; i < 3; i++) await frame();
    }
    await framesUntil('B');
    for (let i = 0; i < 8; i++) await frame();

    // Back to A, whose images come from blobs, then on to C, its mouths first.
    await page.evaluate(() => window.__use('A'));
    await framesUntil('A');
    await page.evaluate(() => window.__use('C'));
    for (const slot of [...SLOTS].reverse()) {
      await frame();
      await held.release('C', slot);
      for (let i = 0; i < 3; i++) await frame();
    }
    await framesUntil('C');
    // And to B again, its images long loaded.
    await page.evaluate(() => window.__use('B'));
    await framesUntil('B');
    for (let i = 0; i < 8; i++) await frame();

    assertWhole(frames, ['A', 'B', 'A', 'C', 'B']);
    const open = frames.filter((f) => f.open).length;
    assert.ok(open > 5 && open < frames.length - 5, `the mouth opened and closed (${open} of ${frames.length} frames open)`);
  } finally {
    await page.close();
  }
});

// A stand-in for the main window's server: project, images (B's held back until the
// test lets them go) and the event stream.
function fakeServer() {
  const api = { project: 'null', clients: new Set(), asked: [], gates: new Map() };
  const images = { ...Object.fromEntries(Object.entries(art('A')).map(([slot, text]) => [imageId('A', slot), text])) };
  for (const [slot, text] of Object.entries(art('B'))) images[imageId('B', slot)] = text;
  const gate = (id) => {
    if (!api.gates.has(id)) {
      let open;
      api.gates.set(id, { opened: new Promise((ok) => { open = ok; }), open });
    }
    return api.gates.get(id);
  };
  api.hold = (name) => { for (const slot of SLOTS) gate(imageId(name, slot)); };
  api.release = (id) => gate(id).open();
  api.routes = {
    '/blank': BLANK_ROUTE,
    '/api/project': (req, res) => res.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'no-store' }).end(api.project),
    '/api/events': (req, res) => {
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-store' });
      res.write('event: project\ndata: 1\n\n');
      api.clients.add(res);
      req.on('close', () => api.clients.delete(res));
    },
  };
  for (const [id, text] of Object.entries(images)) {
    api.routes['/api/img/' + id] = async (req, res) => {
      api.asked.push(id);
      if (api.gates.has(id)) await api.gates.get(id).opened;
      res.writeHead(200, { 'content-type': 'image/svg+xml' }).end(text);
    };
  }
  api.push = (project) => {
    api.project = JSON.stringify(project);
    for (const c of api.clients) c.write('event: project\ndata: 1\n\n');
  };
  return api;
}

test('broadcast page: every frame across switches shows one avatar whole, the new images served late', async () => {
  const api = fakeServer();
  const server = await serveDist({ routes: api.routes });
  const page = await browser.context.newPage();
  const settings = { source: 'sim' }; // the page's own voice moves the mouth all along
  const names = ['A', 'B'];
  const frames = [];
  const frame = async () => { frames.push(await capture(page, names)); return frames.at(-1); };
  const framesUntil = (label) => waitUntil(`a frame of ${label}`, frame, (f) => f.label === label, { every: 0 });
  try {
    api.project = JSON.stringify(projectOf('A', settings));
    await page.goto(server.url + '/obs.html');
    await framesUntil('A');
    frames.splice(0, frames.length - 1);
    for (let i = 0; i < 6; i++) await frame();

    // To B, whose images the server holds back, then lets go one by one.
    api.hold('B');
    api.push(projectOf('B', settings));
    await waitUntil("B's first image asked for", () => api.asked.some((id) => id.startsWith('B-')), Boolean, { every: 10 });
    for (let i = 0; i < 6; i++) await frame();
    for (const slot of SLOTS) {
      api.release(imageId('B', slot));
      for (let i = 0; i < 3; i++) await frame();
    }
    await framesUntil('B');
    for (let i = 0; i < 6; i++) await frame();

    // To a built-in character, and back to A.
    api.push({ template: 'ghost', settings: { v: 4, ...settings } });
    await framesUntil('other');
    for (let i = 0; i < 6; i++) await frame();
    api.push(projectOf('A', settings));
    await framesUntil('A');
    for (let i = 0; i < 6; i++) await frame();

    assertWhole(frames, ['A', 'B', 'other', 'A']);
    const open = frames.filter((f) => f.open).length;
    assert.ok(open > 0, `the mouth opened (${open} of ${frames.length} frames open)`);
  } finally {
    for (const c of api.clients) c.end();
    await page.close();
    await server.close();
  }
});

test('stage page: every frame across switches shows one avatar whole, while the image store is busy', async () => {
  const api = fakeServer();
  const server = await serveDist({ routes: api.routes });
  const settings = { source: 'sim' };
  const names = ['A', 'B'];
  const all = Object.fromEntries(['A', 'B'].flatMap((n) => Object.entries(art(n)).map(([slot, text]) => [imageId(n, slot), text])));
  const main = await mainStandIn(browser.context, server.url, projectOf('A', settings), all);
  const stage = await browser.context.newPage();
  const frames = [];
  const frame = async () => { frames.push(await capture(stage, names)); return frames.at(-1); };
  const framesUntil = (label) => waitUntil(`a frame of ${label}`, frame, (f) => f.label === label, { every: 0 });
  try {
    // How often the stage has asked the image store for an image.
    await stage.addInitScript(() => {
      const get = IDBObjectStore.prototype.get;
      window.__gets = 0;
      IDBObjectStore.prototype.get = function (...args) { window.__gets++; return get.apply(this, args); };
    });
    await stage.goto(server.url + '/palco.html');
    await framesUntil('A');
    frames.splice(0, frames.length - 1);
    for (let i = 0; i < 6; i++) await frame();

    // The main window keeps the image store busy (a long write), then switches to B:
    // the stage's reads of B's images wait meanwhile.
    await main.evaluate(() => new Promise((started, failed) => {
      const req = indexedDB.open('vozimbra', 1);
      req.onerror = () => failed(req.error);
      req.onsuccess = () => {
        const db = req.result;
        const store = db.transaction('images', 'readwrite').objectStore('images');
        window.__busy = true;
        const spin = () => { store.get('-').onsuccess = () => { if (window.__busy) spin(); else db.close(); }; };
        spin();
        started();
      };
    }));
    const gets = await stage.evaluate(() => window.__gets);
    await storeProject(main, projectOf('B', settings), stage);
    await sendSync(main, { t: 'project' });
    await stage.waitForFunction((n) => window.__gets > n, gets, { polling: 10 });
    for (let i = 0; i < 6; i++) await frame();
    await main.evaluate(() => { window.__busy = false; });
    await framesUntil('B');
    for (let i = 0; i < 6; i++) await frame();

    // To a built-in character, and back to A.
    await storeProject(main, { template: 'ghost', settings: { v: 4, ...settings } }, stage);
    await sendSync(main, { t: 'project' });
    await framesUntil('other');
    for (let i = 0; i < 6; i++) await frame();
    await storeProject(main, projectOf('A', settings), stage);
    await sendSync(main, { t: 'project' });
    await framesUntil('A');
    for (let i = 0; i < 6; i++) await frame();

    assertWhole(frames, ['A', 'B', 'other', 'A']);
    assert.ok(frames.some((f) => f.open), 'the mouth opened');
  } finally {
    await main.evaluate(() => { window.__busy = false; }).catch(() => {});
    await stage.close();
    await main.close();
    await server.close();
  }
});
