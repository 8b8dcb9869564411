// The broadcast page as built, in Chromium, against a small stand-in for the local
// server: the project, images and event stream over HTTP, nothing else.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { serveDist, launch, BUILD, closeServer, openAll, closeAll } from './harness.mjs';
import { ceiling } from '../wait.mjs';

const SVG = (fill) => `<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40"><rect width="40" height="40" fill="${fill}"/></svg>`;

/** The server's API: routes for serveDist, a log of requests, and the event stream. */
function fakeApi({ allowOrigin = null } = {}) {
  const api = { project: 'null', images: new Map(), log: [], clients: new Set(), held: null };
  const cors = () => (allowOrigin ? { 'access-control-allow-origin': allowOrigin() } : {});
  api.routes = {
    '/api/project': (req, res) => {
      api.log.push(req.url);
      const body = api.project;
      const answer = () => res.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'no-store', ...cors() }).end(body);
      if (api.held) api.held.push(answer);  // answered by the test
      else answer();
    },
    '/api/events': (req, res) => {
      api.log.push(req.url);
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-store', ...cors() });
      res.write('event: project\ndata: 1\n\n');
      api.clients.add(res);
      req.on('close', () => api.clients.delete(res));
    },
  };
  // The static server matches the decoded path; the log keeps the path as requested.
  api.image = (id, svg) => {
    if (svg !== undefined) api.images.set(id, svg);
    api.routes['/api/img/' + id] = (req, res) => {
      api.log.push(req.url);
      const body = api.images.get(id);
      if (body === undefined) res.writeHead(404, cors()).end();
      else res.writeHead(200, { 'content-type': 'image/svg+xml', ...cors() }).end(body);
    };
  };
  api.send = (event, data) => { for (const c of api.clients) c.write(`event: ${event}\ndata: ${data}\n\n`); };
  api.count = (path) => api.log.filter((u) => u === path).length;
  return api;
}

const custom = (settings, base) => JSON.stringify({
  template: 'custom',
  expressions: [{ id: 'e1', name: 'Normal', layers: { base } }],
  settings: { v: 4, source: 'mic', bg: '#00ff00', ...settings },
});

let browser;
before(async () => { browser = await launch({ args: ['--autoplay-policy=no-user-gesture-required'] }); });
after(() => closeAll(browser));

async function waitUntil(check, what, ms = 5000) {
  const until = Date.now() + ceiling(ms);
  while (!check()) {
    if (Date.now() > until) throw new Error('timed out: ' + what);
    await new Promise((r) => setTimeout(r, 20));
  }
}

test('same origin: the parrot first, then the pushed project and its images, each fetched once', async () => {
  const api = fakeApi();
  api.image('img1', SVG('#e33'));
  api.image('a/b'); // not pushed yet
  const [server, page] = await openAll(() => serveDist({ routes: api.routes }), () => browser.context.newPage());
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  try {
    await page.goto(server.url + '/obs.html');
    // Nothing pushed yet: the server's "null" gives the built-in parrot.
    await page.waitForFunction(() => document.querySelector('#lBase').src.startsWith('data:image/svg+xml') && !document.querySelector('#lBase').hidden);
    assert.equal(api.count('/api/events'), 1);
    assert.equal(api.count('/api/project'), 1);
    const look = await page.evaluate(() => ({
      body: document.body.className, bg: getComputedStyle(document.body).backgroundColor,
      cursor: getComputedStyle(document.body).cursor, hint: document.querySelector('.hint'), title: document.title,
    }));
    assert.deepEqual(look, { body: 'obs', bg: 'rgba(0, 0, 0, 0)', cursor: 'default', hint: null, title: 'Vozimbra — OBS' });

    // The main window pushes a project: its images come by their encoded ids; one
    // that the server lacks is skipped until a later reload finds it.
    api.project = custom({}, ['img1', 'a/b']);
    api.send('project', '1');
    await page.waitForFunction(() => document.querySelector('#lBase').src.startsWith('blob:'));
    await waitUntil(() => api.count('/api/img/a%2Fb') === 1, 'the missing image was asked for');
    assert.equal(api.count('/api/img/img1'), 1);
    api.images.set('a/b', SVG('#33e'));
    api.send('project', '1');
    // Images are fetched one after another in the project's order: img1 before a/b.
    await waitUntil(() => api.count('/api/img/a%2Fb') === 2, 'the missing image asked again');
    assert.equal(api.count('/api/img/img1'), 1, 'an image it holds is never fetched again');

    // The project's background is ignored: the page stays transparent.
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgba(0, 0, 0, 0)');
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await server.close();
  }
});

test('three "project" events during one slow reload cause exactly one more', async () => {
  const api = fakeApi();
  const [server, page] = await openAll(() => serveDist({ routes: api.routes }), () => browser.context.newPage());
  try {
    // The page's count of "project" events it got, and of project answers it read.
    await page.addInitScript(() => {
      const add = EventSource.prototype.addEventListener;
      globalThis.__events = 0;
      EventSource.prototype.addEventListener = function (type, fn, ...rest) {
        return add.call(this, type, type === 'project' ? (e) => { globalThis.__events++; fn(e); } : fn, ...rest);
      };
      const real = fetch;
      globalThis.__answers = 0;
      globalThis.fetch = async (url, ...rest) => {
        const answer = await real(url, ...rest);
        if (String(url).endsWith('/api/project')) globalThis.__answers++;
        return answer;
      };
    });
    await page.goto(server.url + '/obs.html');
    await waitUntil(() => api.count('/api/project') === 1, 'first reload');
    api.held = [];
    api.project = JSON.stringify({ template: 'ghost' });
    api.send('project', '1');
    await waitUntil(() => api.count('/api/project') === 2, 'second reload began');
    api.send('project', '1');
    api.send('project', '1');
    api.send('project', '1');
    // All three reached the page while the second reload waits for its answer.
    await page.waitForFunction(() => globalThis.__events === 5, null, { seen: () => `${globalThis.__events} "project" events` });
    api.held.splice(0).forEach((answer) => answer());
    await waitUntil(() => api.count('/api/project') === 3, 'one more reload');
    const third = api.held;
    api.held = null;
    third.forEach((answer) => answer());
    // The third reload read its answer and the page drew twice since: a fourth would
    // have asked by then.
    await page.waitForFunction(() => globalThis.__answers === 3);
    await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
    assert.equal(api.count('/api/project'), 3);
  } finally {
    await page.close();
    await server.close();
  }
});

test('levels open the mouth; malformed levels and poses are handled as the stream says', async () => {
  const api = fakeApi();
  api.project = JSON.stringify({ template: 'parrot', settings: { v: 4, source: 'mic' } });
  const [server, page] = await openAll(() => serveDist({ routes: api.routes }), () => browser.context.newPage());
  const stream = (event, data, ms) => {
    const t = setInterval(() => api.send(event, data), 16);
    return new Promise((r) => setTimeout(() => { clearInterval(t); r(); }, ms));
  };
  const mouth = () => page.evaluate(() => document.querySelector('#lMouth').src);
  try {
    await page.goto(server.url + '/obs.html');
    await waitUntil(() => api.count('/api/project') === 1 && api.clients.size === 1, 'connected');
    // The parrot drawn, its mouth at rest.
    await page.waitForFunction(() => {
      const [base, m] = ['#lBase', '#lMouth'].map((s) => document.querySelector(s));
      return !base.hidden && base.complete && base.naturalWidth > 0 && m.src !== '' && m.complete;
    });
    const closed = await mouth();
    await stream('levels', 'x,0.5', 300); // no level: dropped
    assert.equal(await mouth(), closed);
    // No centroid: the middle. Streamed until the mouth has opened.
    const loud = setInterval(() => api.send('levels', '0.950,abc'), 16);
    try {
      await page.waitForFunction((c) => document.querySelector('#lMouth').src !== c, closed);
    } finally {
      clearInterval(loud);
    }
    await page.waitForFunction((c) => document.querySelector('#lMouth').src === c, closed);

    const rig = () => page.evaluate(() => document.querySelector('#rig').style.transform);
    api.send('camera', JSON.stringify({ active: true, face: true, x: 4, y: 0, roll: 6, mouth: 0, closed: false }));
    await page.waitForFunction(() => document.querySelector('#rig').style.transform.includes('rotate(6deg)'));
    api.send('camera', '{}'); // parses, not active: the neutral pose ends camera mode
    await page.waitForFunction(() => ['', 'none'].includes(document.querySelector('#rig').style.transform));
    api.send('camera', JSON.stringify({ active: true, face: true, x: 4, y: 0, roll: 6, mouth: 0, closed: false }));
    await page.waitForFunction(() => document.querySelector('#rig').style.transform.includes('rotate(6deg)'));
    api.send('camera', 'not json');
    await page.waitForFunction(() => ['', 'none'].includes(document.querySelector('#rig').style.transform));
    api.send('input', '{"keys":["KeyA"],"buttons":[],"moving":false}'); // hand input is off: ignored
    api.send('input', 'not json');
    assert.ok(['', 'none'].includes(await rig()));
  } finally {
    await page.close();
    await server.close();
  }
});

test('served elsewhere with srv: every request goes to that loopback server; other srv values are ignored', async () => {
  // The development copy of the page is served without the app's policy.
  const html = readFileSync(join(BUILD, 'web-dist', 'obs.html'));
  let pageOrigin = '';
  const dev = await serveDist({ routes: { '/dev-obs': (req, res) => res.writeHead(200, { 'content-type': 'text/html' }).end(html) } });
  pageOrigin = dev.url;
  const api = fakeApi({ allowOrigin: () => pageOrigin });
  api.project = custom({}, ['img1']);
  api.image('img1', SVG('#e33'));
  const app = createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    if (api.routes[path]) {
      api.log.push('origin ' + req.headers.origin);
      return api.routes[path](req, res);
    }
    res.writeHead(404).end();
  });
  let page, ownServer, other;
  try {
    await new Promise((ok) => app.listen(0, '127.0.0.1', ok));
    const appBase = `http://127.0.0.1:${app.address().port}`;
    page = await browser.context.newPage();
    await page.goto(`${dev.url}/dev-obs?srv=${encodeURIComponent(appBase)}`);
    await page.waitForFunction(() => document.querySelector('#lBase').src.startsWith('blob:'));
    assert.deepEqual(api.log.filter((l) => l.startsWith('/')), ['/api/events', '/api/project', '/api/img/img1']);
    assert.ok(api.log.filter((l) => l.startsWith('origin')).every((l) => l === 'origin ' + pageOrigin), api.log.join());
    await page.close();

    // A srv that is not this machine: the page keeps to its own origin.
    const own = fakeApi();
    [ownServer, other] = await openAll(() => serveDist({ routes: own.routes }), () => browser.context.newPage());
    await other.goto(`${ownServer.url}/obs.html?srv=${encodeURIComponent('http://192.0.2.1:7654')}`);
    await waitUntil(() => own.count('/api/project') === 1, 'own origin used');
  } finally {
    await closeAll(other, ownServer, page, dev, () => closeServer(app));
  }
});
