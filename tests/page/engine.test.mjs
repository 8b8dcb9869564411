// The engine's frame loop in Chromium, on the test page, with a stepped clock: the
// page's animation frames and performance clock advance only when a test steps them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serveDev, launch, openAll, closeAll } from './harness.mjs';
import { ceiling } from '../wait.mjs';

let server;
let browser;
let webgl;
before(async () => { [server, browser, webgl] = await openAll(() => serveDev(), () => launch(), () => launch({ webgl: true })); });
after(() => closeAll(browser, webgl, server));

async function open(b, kind, settings = {}, { warm = true, size } = {}) {
  const { page } = b;
  await page.goto(server.url + '/tests/page/fixtures/engine.html?clock=step');
  await page.waitForFunction(() => document.body.dataset.ready === '1', null, { polling: 50 });
  await page.evaluate(({ kind, settings, size }) => window.__vz.useAvatar(kind, { settings, size }), { kind, settings, size });
  if (!warm) return page;
  await step(page, 16, 3);
  await page.evaluate(() => window.__vz.imagesLoaded());
  await step(page, 16, 2);
  return page;
}

const step = (page, ms, n = 1) => page.evaluate(({ ms, n }) => { for (let i = 0; i < n; i++) window.__clock.step(ms); }, { ms, n });
const rigTransform = (page) => page.evaluate(() => document.querySelector('#rig').style.transform);

test('render gate: ten seconds closed write nothing; reopened, the first step is one frame', async () => {
  const page = await open(browser, 'user', { source: 'mic', animate: true, motion: 'pulo' });
  // A still avatar writes nothing from frame to frame.
  await page.evaluate(() => { window.__w = window.__vz.watchMutations(); });
  await step(page, 16, 10);
  assert.deepEqual(await page.evaluate(() => window.__w.stop()), []);

  const before = await page.evaluate(() => {
    const { engine } = window.__vz;
    engine.setRenderGate(() => false);
    engine.engineState.vy = -70; // a kicked hop shows how long the next step is
    window.__w = window.__vz.watchMutations();
    return { perf: engine.getPerf(), frames: window.__vz.frames.length };
  });
  await step(page, 16, 625);
  const during = await page.evaluate(() => ({
    writes: window.__w.stop(), perf: window.__vz.engine.getPerf(), frames: window.__vz.frames.length,
  }));
  assert.deepEqual(during, { writes: [], perf: before.perf, frames: before.frames });

  await page.evaluate(() => window.__vz.engine.setRenderGate(() => true));
  await step(page, 16);
  const oneFrame = await page.evaluate(() => window.__vz.engine.engineState.y);
  // dt 0.016: vy = -70 + 16 × 70 × 0.016, y = vy × 0.016.
  assert.ok(Math.abs(oneFrame - (-70 + 16 * 70 * 0.016) * 0.016) < 1e-9, String(oneFrame));
  assert.equal(await page.evaluate(() => window.__vz.frames.length), before.frames + 1);

  // A frame 300 ms late is integrated as 0.05 s.
  await page.evaluate(() => Object.assign(window.__vz.engine.engineState, { y: 0, vy: -70 }));
  await step(page, 300);
  const late = await page.evaluate(() => window.__vz.engine.engineState.y);
  assert.ok(Math.abs(late - (-70 + 16 * 70 * 0.05) * 0.05) < 1e-9, String(late));
});

test('camera intake: a pose goes stale after 600 ms, camera mode stays until a neutral pose', async () => {
  const page = await open(browser, 'user', { source: 'mic', idle: { enabled: true, breathe: true } });
  const breathing = /^translate\(0%, 0%\) rotate\(0deg\) scale\(/; // as the browser reads it back
  assert.match(await rigTransform(page), breathing, 'no pose yet: camera mode off');
  await page.evaluate(() => window.__vz.engine.setCameraPose({
    active: true, face: true, x: 5, y: -2, roll: 40, mouth: 0, closed: false,
  }));
  await step(page, 16);
  assert.equal(await rigTransform(page), 'translate(5%, -2%) rotate(12deg)');
  await step(page, 584); // 600 ms after it arrived: still fresh
  assert.equal(await rigTransform(page), 'translate(5%, -2%) rotate(12deg)');
  await step(page, 1);
  assert.equal(await rigTransform(page), 'none', 'stale: no face, and still camera mode (no idle life)');
  await page.evaluate(() => window.__vz.engine.setCameraPose(null));
  await step(page, 16);
  assert.match(await rigTransform(page), breathing);
});

test('performance windows: about 61 fps in the first, 60 in the next', async () => {
  const page = await open(browser, 'parrot', {}, { warm: false });
  const published = await page.evaluate(async () => {
    const { engine } = window.__vz;
    const out = [];
    let last = engine.getPerf();
    for (let i = 0; i < 200; i++) {
      window.__clock.step(1000 / 60);
      await null; // a frame is counted once its microtasks have run
      const p = engine.getPerf();
      if (p !== last) { out.push(p.fps); last = p; }
    }
    return out;
  });
  assert.equal(published.length, 3);
  assert.ok(Math.abs(published[0] - 61) < 0.01 && Math.abs(published[1] - 60) < 0.01, published.join());
});

test('performance windows count the whole frame: the microtasks it queues, and a frame that throws', async () => {
  const page = await open(browser, 'user', { source: 'mic' });
  const windows = await page.evaluate(async () => {
    const { engine, input } = window.__vz;
    let last = engine.getPerf();
    const run = async (n) => {
      const out = [];
      for (let i = 0; i < n; i++) {
        window.__clock.step(16);
        await null;
        const p = engine.getPerf();
        if (p !== last) { out.push(p); last = p; }
      }
      return out;
    };
    // Work that the frame leaves to a microtask, as an image's src change does.
    window.__onFrame = () => queueMicrotask(() => window.__clock.advance(5));
    const deferred = await run(150);
    window.__onFrame = null;
    const project = input.getProject();
    input.setProject(Object.assign(input.normalizeProject(project), { settings: null })); // every frame throws
    const throwing = await run(150);
    input.setProject(project);
    return { deferred, throwing };
  });
  // The first window may still hold frames from before.
  const full = windows.deferred.slice(1);
  assert.ok(full.length >= 1 && full.every((w) => w.maxMs === 5 && w.avgMs === 5), JSON.stringify(windows.deferred));
  assert.ok(windows.throwing.length >= 2 && windows.throwing.at(-1).fps > 50, JSON.stringify(windows.throwing));
  assert.equal(windows.throwing.at(-1).maxNotes, 'threw', 'the worst frame says what it did');
});

test('layers: built-in character, then own images; a head layer moves eyes and mouth into the head rig', async () => {
  const page = await open(browser, 'parrot');
  const state = () => page.evaluate(() => {
    const rig = document.querySelector('#rig');
    const hr = document.querySelector('.head-rig');
    const name = (n) => n.id || n.className || n.tagName.toLowerCase();
    return {
      rig: [...rig.children].map(name),
      head: [...hr.children].map(name),
      shown: [...rig.querySelectorAll('img')].filter((i) => !i.hidden && getComputedStyle(i).display !== 'none').map(name),
      base: document.querySelector('#lBase').getAttribute('src').slice(0, 18),
      box: [hr.style.left, hr.style.top, hr.style.width, hr.style.height],
      headRigHidden: hr.hidden,
    };
  });
  let s = await state();
  assert.equal(s.base, 'data:image/svg+xml');
  assert.deepEqual(s.rig, ['lBase', 'head-rig', 'lEyes', 'lMouth', 'lHandL', 'lHandR']);
  assert.deepEqual(s.shown, ['lBase', 'lMouth']); // the parrot has no separate eyes or hands
  assert.equal(s.headRigHidden, true);

  await page.evaluate(() => window.__vz.useAvatar('head'));
  await step(page, 16);
  await page.evaluate(() => window.__vz.imagesLoaded());
  await step(page, 16);
  s = await state();
  assert.match(s.base, /^blob:/);
  assert.deepEqual(s.rig, ['lBase', 'head-rig', 'lHandL', 'lHandR']);
  assert.deepEqual(s.head, ['canvas', 'img', 'lEyes', 'img', 'img', 'lMouth']);
  assert.equal(s.headRigHidden, false);
  // Over the base image's box: a square image contained in the 576 × 432 rig.
  assert.deepEqual(s.box, ['72px', '0px', '432px', '432px']);

  await page.evaluate(() => window.__vz.useAvatar('user'));
  await step(page, 16);
  s = await state();
  assert.deepEqual(s.rig, ['lBase', 'head-rig', 'lEyes', 'lMouth', 'lHandL', 'lHandR']);
  assert.equal(s.headRigHidden, true);
  assert.deepEqual(s.shown, ['lBase', 'lEyes', 'lMouth', 'lHandL', 'lHandR']);
});

test('a built-in character\'s layers are readied ahead: a mouth step first shown is there at once', async () => {
  const page = await open(browser, 'ghost');
  const shownAtOnce = await page.evaluate(async () => {
    const { engine } = window.__vz;
    const { template, done } = engine.templateLayersReady(); // what the frames started
    await done;
    if (template !== 'ghost') return template;
    // An image element given an available image is complete as soon as its src is set.
    return ['m1', 'm2', 'm3', 'eyesClosed'].map((slot) => {
      const img = document.createElement('img');
      img.src = engine.TEMPLATE_LAYERS.ghost[slot][0];
      return img.complete;
    });
  });
  assert.deepEqual(shownAtOnce, [true, true, true, true]);
});

test('eye halves close one eye at a time in camera mode', async () => {
  const page = await open(browser, 'head', { source: 'mic' });
  const halves = async (blinkL, blinkR) => {
    await page.evaluate(({ blinkL, blinkR }) => window.__vz.engine.setCameraPose({
      active: true, face: true, x: 0, y: 0, roll: 0, mouth: 0, closed: false, yaw: 0, pitch: 0, blinkL, blinkR,
    }), { blinkL, blinkR });
    await step(page, 16);
    return page.evaluate(() => [...document.querySelectorAll('.head-rig img:not(#lEyes):not(#lMouth)')].slice(1).map((i) => !i.hidden));
  };
  assert.deepEqual(await halves(0.1, 0.1), [false, false]);
  assert.deepEqual(await halves(0.7, 0.1), [true, false]);
  assert.deepEqual(await halves(0.5, 0.59), [true, true]);
  assert.deepEqual(await halves(0.39, 0.45), [false, true]);
  assert.equal(await page.evaluate(() => document.querySelector('#lEyes').hidden), false);
});

// Steps one frame, after an optional camera pose, and reads what the head shows. A
// WebGL drawing buffer is readable only in the task that drew it: step and read together.
const turn = (page, yaw) => page.evaluate((yaw) => {
  if (yaw !== null) {
    window.__vz.engine.setCameraPose({
      active: true, face: true, x: 0, y: 0, roll: 8, mouth: 0, closed: false, yaw, pitch: 0,
    });
  }
  window.__vz.engine.redrawHead(); // a frame that changes nothing does not draw
  window.__clock.step(16);
  const c = document.querySelector('.head-rig canvas');
  return {
    canvas: !c.hidden,
    kind: c.getContext('2d') ? '2d' : 'webgl',
    canvases: document.querySelectorAll('.head-rig canvas').length,
    headVisibility: document.querySelector('.head-rig img').style.visibility,
    headRig: document.querySelector('.head-rig').style.transform,
    ...window.__vz.meshPixels(),
  };
}, yaw);

// Drawn, turned left and right: the head rig stays put while the mesh's pixels move.
async function assertTurns(page, kind) {
  const rest = await turn(page, null);
  assert.equal(rest.canvas, true, JSON.stringify(rest));
  assert.equal(rest.kind, kind);
  assert.equal(rest.canvases, 1);
  assert.equal(rest.headVisibility, 'hidden');
  assert.ok(rest.covered > 0.1, JSON.stringify(rest));
  const left = await turn(page, -24);
  const right = await turn(page, 24);
  assert.equal(right.headRig, 'none', 'the mesh turns, the head rig does not');
  assert.ok(right.cx - left.cx > 0.03, `${left.cx} → ${right.cx}`);
  return right;
}

test('head mesh through WebGL: turns; a lost context draws in 2-D and WebGL comes back on restore', async () => {
  const page = await open(webgl, 'mesh', { source: 'mic' });
  const right = await assertTurns(page, 'webgl');

  await page.evaluate(() => new Promise((ok) => {
    const c = document.querySelector('.head-rig canvas');
    window.__glCanvas = c;
    c.addEventListener('webglcontextlost', () => setTimeout(ok, 0), { once: true });
    window.__lose = c.getContext('webgl').getExtension('WEBGL_lose_context');
    window.__lose.loseContext();
  }));
  const lost = await turn(page, 24);
  assert.equal(lost.canvas, true, 'the head still turns while the context is lost');
  assert.equal(lost.kind, '2d');
  assert.equal(lost.headRig, 'none');
  assert.ok(Math.abs(lost.cx - right.cx) < 0.01 && lost.covered > 0.1, `${JSON.stringify(lost)} vs ${JSON.stringify(right)}`);
  assert.ok((await turn(page, -24)).cx < lost.cx - 0.03, 'and follows the yaw');

  await page.evaluate(() => new Promise((ok) => {
    window.__glCanvas.addEventListener('webglcontextrestored', () => setTimeout(ok, 0), { once: true });
    window.__lose.restoreContext();
  }));
  const back = await turn(page, 24);
  assert.equal(back.kind, 'webgl');
  assert.ok(Math.abs(back.cx - right.cx) < 0.005 && back.covered > 0.1, JSON.stringify(back));
});

test('head mesh in 2-D where the page gets no WebGL, in a browser and in the app; through WebGL in the app where it gets one', async () => {
  const bridge = () => {
    window.__VOZIMBRA_BRIDGE__ = { windowLabel: 'main', invokeCommand: async () => null, listenAppEvent: async () => () => {} };
  };
  const cases = [
    // A browser that gives this page no WebGL: asked, refused, drawn in 2-D.
    ['no WebGL', () => { window.__refuse = 'webgl'; }, ['webgl'], '2d'],
    ['in the app, no WebGL', () => {
      window.__refuse = 'webgl';
      window.__VOZIMBRA_BRIDGE__ = { windowLabel: 'main', invokeCommand: async () => null, listenAppEvent: async () => () => {} };
    }, ['webgl'], '2d'],
    // The app's windows draw through WebGL too: the camera's tracker lives in a web
    // process of its own.
    ['in the app', bridge, ['webgl'], 'webgl'],
  ];
  for (const [label, init, asked, kind] of cases) {
    const page = await webgl.context.newPage();
    try {
      await page.addInitScript(init);
      await page.addInitScript(() => {
        const get = HTMLCanvasElement.prototype.getContext;
        window.__asked = [];
        HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
          if (kind !== '2d') window.__asked.push(kind);
          return kind === window.__refuse ? null : get.call(this, kind, ...rest);
        };
      });
      await assertTurns(await open({ page }, 'mesh', { source: 'mic' }), kind);
      assert.deepEqual([...new Set(await page.evaluate(() => window.__asked))], asked, label);
    } finally {
      await page.close();
    }
  }
});

test('2-D mesh: triangles that one transform maps are clipped and drawn together, with no seam', async () => {
  const { page } = browser;
  await page.goto(server.url + '/tests/page/fixtures/engine.html?start=no');
  const cases = await page.evaluate(async () => {
    const { drawTriangles } = await import('/web/src/engine/mesh-2d.js');
    const size = 200;
    const source = document.createElement('canvas');
    source.width = size;
    source.height = size;
    const g = source.getContext('2d');
    g.fillStyle = '#c84';
    g.fillRect(0, 0, size, size);
    // A 4 x 4 grid over 0.1..0.9; `shift` moves each point sideways by its x.
    const draw = (shift) => {
      const rest = [];
      for (let y = 0; y <= 4; y++) for (let x = 0; x <= 4; x++) rest.push([0.1 + 0.2 * x, 0.1 + 0.2 * y]);
      const indices = [];
      for (let y = 0; y < 4; y++) {
        for (let x = 0; x < 4; x++) {
          const i = y * 5 + x;
          indices.push([i, i + 1, i + 6], [i, i + 6, i + 5]);
        }
      }
      const vertices = new Float32Array(rest.length * 4);
      rest.forEach(([x, y], i) => vertices.set([x + shift(x), y, x, y], i * 4));
      const canvas = document.createElement('canvas');
      canvas.width = size;
      canvas.height = size;
      const ctx = canvas.getContext('2d');
      let draws = 0;
      const drawImage = ctx.drawImage;
      ctx.drawImage = function (...args) { draws++; return drawImage.apply(this, args); };
      drawTriangles(ctx, source, vertices, indices, size, size);
      // Coverage inside the moved mesh, across every inner edge (grid lines and diagonals).
      const { data } = ctx.getImageData(0, 0, size, size);
      let holes = 0;
      for (let py = 24; py < 176; py++) {
        for (let px = 24; px < 176; px++) {
          const x = px / size;
          if (data[(py * size + Math.round((x + shift(x)) * size)) * 4 + 3] < 250) holes++;
        }
      }
      return { draws, holes };
    };
    return [
      draw(() => 0), // at rest
      draw((x) => (x <= 0.5 ? 0.04 : 0.04 + (x - 0.5) * 0.1)), // left half moved, right half stretched
    ];
  });
  assert.deepEqual(cases, [{ draws: 1, holes: 0 }, { draws: 2, holes: 0 }]);
});

test('2-D mesh whose points each move their own way: no see-through seam along any edge', async () => {
  const { page } = browser;
  await page.goto(server.url + '/tests/page/fixtures/engine.html?start=no');
  const seen = await page.evaluate(async () => {
    const { drawTriangles } = await import('/web/src/engine/mesh-2d.js');
    const size = 400;
    const source = document.createElement('canvas');
    source.width = size;
    source.height = size;
    const g = source.getContext('2d');
    g.fillStyle = '#2a6';
    g.fillRect(0, 0, size, size);
    // A 16 x 16 grid over 0.1..0.9 whose inner points are pushed each its own way
    // (by up to a third of a cell), so no two triangles share a transform; the rim
    // stays on the square.
    let seed = 7;
    const random = () => { seed = (seed * 16807) % 2147483647; return seed / 2147483647 - 0.5; };
    const N = 16;
    const cell = 0.8 / N;
    const vertices = new Float32Array((N + 1) * (N + 1) * 4);
    for (let y = 0; y <= N; y++) {
      for (let x = 0; x <= N; x++) {
        const u = 0.1 + x * cell;
        const v = 0.1 + y * cell;
        const inner = x > 0 && x < N && y > 0 && y < N;
        const jx = inner ? random() * cell * 0.66 : 0;
        const jy = inner ? random() * cell * 0.66 : 0;
        vertices.set([u + jx, v + jy, u, v], (y * (N + 1) + x) * 4);
      }
    }
    const indices = [];
    for (let y = 0; y < N; y++) {
      for (let x = 0; x < N; x++) {
        const i = y * (N + 1) + x;
        indices.push([i, i + 1, i + N + 2], [i, i + N + 2, i + N + 1]);
      }
    }
    const canvas = document.createElement('canvas');
    canvas.width = size;
    canvas.height = size;
    const ctx = canvas.getContext('2d');
    drawTriangles(ctx, source, vertices, indices, size, size);
    // Inside the head (2 px in from its rim), every pixel must hide what is behind it.
    const { data } = ctx.getImageData(0, 0, size, size);
    let partly = 0;
    let inside = 0;
    for (let py = 42; py < 358; py++) {
      for (let px = 42; px < 358; px++) {
        inside++;
        if (data[(py * size + px) * 4 + 3] < 255) partly++;
      }
    }
    // The same head over an opaque background: where it lets the background through.
    const over = document.createElement('canvas');
    over.width = size;
    over.height = size;
    const o = over.getContext('2d');
    o.fillStyle = '#f0f';
    o.fillRect(0, 0, size, size);
    o.drawImage(canvas, 0, 0);
    const shown = o.getImageData(0, 0, size, size).data;
    let tinted = 0;
    for (let py = 42; py < 358; py++) {
      for (let px = 42; px < 358; px++) {
        const i = (py * size + px) * 4;
        if (shown[i] > 40 || shown[i + 2] > 120) tinted++;
      }
    }
    return { inside, partly, tinted };
  });
  assert.equal(seen.inside, 316 * 316);
  assert.deepEqual({ partly: seen.partly, tinted: seen.tinted }, { partly: 0, tinted: 0 }, JSON.stringify(seen));
});

test('2-D mesh over a half-transparent image: no edge painted twice, none let through', async () => {
  const { page } = browser;
  await page.goto(server.url + '/tests/page/fixtures/engine.html?start=no');
  const cases = await page.evaluate(async () => {
    const { drawTriangles } = await import('/web/src/engine/mesh-2d.js');
    const size = 400;
    const ALPHA = 128;
    // A glow, hair: the same colour at half opacity all over.
    const source = document.createElement('canvas');
    source.width = size;
    source.height = size;
    const g = source.getContext('2d');
    g.fillStyle = `rgba(40, 170, 100, ${ALPHA / 255})`;
    g.fillRect(0, 0, size, size);
    // An N x N grid over 0.1..0.9 whose points `move` places; the rim stays on the square.
    const grid = (N, move) => {
      const cell = 0.8 / N;
      const vertices = new Float32Array((N + 1) * (N + 1) * 4);
      for (let y = 0; y <= N; y++) {
        for (let x = 0; x <= N; x++) {
          const u = 0.1 + x * cell;
          const v = 0.1 + y * cell;
          const rim = x === 0 || x === N || y === 0 || y === N;
          const [px, py] = rim ? [u, v] : move(u, v, cell);
          vertices.set([px, py, u, v], (y * (N + 1) + x) * 4);
        }
      }
      const indices = [];
      for (let y = 0; y < N; y++) {
        for (let x = 0; x < N; x++) {
          const i = y * (N + 1) + x;
          indices.push([i, i + 1, i + N + 2], [i, i + N + 2, i + N + 1]);
        }
      }
      return { vertices, indices };
    };
    let seed = 7;
    const random = () => { seed = (seed * 16807) % 2147483647; return seed / 2147483647 - 0.5; };
    const meshes = {
      // The inner columns squeezed to the left as one: a few groups of triangles, each
      // drawn through one transform, meeting along whole columns.
      columns: grid(4, (u, v) => [0.1 + (u - 0.1) * 0.9, v]),
      // Every inner point its own way: no two triangles share a transform.
      points: grid(16, (u, v, cell) => [u + random() * cell * 0.66, v + random() * cell * 0.66]),
    };
    const out = {};
    for (const [name, { vertices, indices }] of Object.entries(meshes)) {
      const canvas = document.createElement('canvas');
      canvas.width = size;
      canvas.height = size;
      const ctx = canvas.getContext('2d');
      drawTriangles(ctx, source, vertices, indices, size, size);
      // Inside the head (2 px in from its rim) every pixel is as opaque as the image.
      const { data } = ctx.getImageData(0, 0, size, size);
      let darker = 0;
      let lighter = 0;
      let most = 0;
      let least = 255;
      for (let py = 42; py < 358; py++) {
        for (let px = 42; px < 358; px++) {
          const a = data[(py * size + px) * 4 + 3];
          if (a > ALPHA + 6) darker++;
          if (a < ALPHA - 6) lighter++;
          most = Math.max(most, a);
          least = Math.min(least, a);
        }
      }
      out[name] = { darker, lighter, most, least };
    }
    return out;
  });
  for (const [name, seen] of Object.entries(cases)) {
    assert.deepEqual({ darker: seen.darker, lighter: seen.lighter }, { darker: 0, lighter: 0 }, `${name}: ${JSON.stringify(seen)}`);
  }
});

test('a renderer gives its WebGL context back when no mesh is drawn, and makes a new one for the next', async () => {
  const page = await open(webgl, 'mesh', { source: 'mic' });
  await assertTurns(page, 'webgl');
  await page.evaluate(() => { window.__gl = document.querySelector('.head-rig canvas').getContext('webgl'); });
  await page.evaluate(() => window.__vz.useAvatar('head', { settings: { source: 'mic' } }));
  const flat = await turn(page, 24);
  assert.equal(flat.canvas, false);
  assert.equal(flat.headRig, 'rotate(2deg)', 'the flat head tilts by a quarter of the roll');
  assert.equal(await page.evaluate(() => window.__gl.isContextLost()), true, 'the old context is given back');
  await page.evaluate(() => window.__vz.useAvatar('mesh', { settings: { source: 'mic' } }));
  await step(page, 16, 2);
  await assertTurns(page, 'webgl');
});

// Holds each of `levels` for 20 stepped frames as the external voice, and gives how many
// different mouth images the mesh drew (a new one is drawn once it has loaded).
const mouthsDrawn = (page, levels) => page.evaluate(async (levels) => {
  window.__vz.input.setExternalLevelMode('all');
  const seen = new Set();
  for (const level of levels) {
    for (let k = 0; k < 20; k++) {
      if (level) window.__vz.input.setExternalLevels(level, level);
      window.__clock.step(16);
    }
    await window.__vz.imagesLoaded();
    window.__clock.step(16);
    if (!document.querySelector('.head-rig canvas').hidden) seen.add(document.querySelector('#lMouth').getAttribute('src'));
  }
  window.__vz.input.setExternalLevelMode(false);
  return seen.size;
}, levels);

test('through WebGL each layer image is uploaded once, however often the mouth changes', async () => {
  const page = await open(webgl, 'mesh', { source: 'mic', attackMs: 0, holdMs: 20 });
  await assertTurns(page, 'webgl');
  const cycle = (n) => mouthsDrawn(page, Array.from({ length: n }, () => [0.95, 0]).flat());
  await page.evaluate(() => {
    window.__uploads = 0;
    const upload = WebGLRenderingContext.prototype.texImage2D;
    WebGLRenderingContext.prototype.texImage2D = function (...args) { window.__uploads++; return upload.apply(this, args); };
  });
  const seen = await cycle(2);
  assert.ok(seen >= 2, `the mesh drew changing mouth images (${seen})`);
  const first = await page.evaluate(() => window.__uploads);
  assert.ok(await cycle(5) >= 2);
  assert.equal(await page.evaluate(() => window.__uploads), first, `no upload for an image already uploaded (${first} at first)`);
});

test('through WebGL the head is drawn at its shown size, and every image a mouth may show goes up outside the frames', async () => {
  const page = await webgl.context.newPage();
  try {
    await page.addInitScript(() => {
      // Uploads made while a stepped frame runs, and outside.
      window.__uploads = { inFrame: 0, outside: 0 };
      window.__inFrame = false;
      const upload = WebGLRenderingContext.prototype.texImage2D;
      WebGLRenderingContext.prototype.texImage2D = function (...args) {
        window.__uploads[window.__inFrame ? 'inFrame' : 'outside']++;
        return upload.apply(this, args);
      };
    });
    await open({ page }, 'mesh', { source: 'mic', attackMs: 0, holdMs: 20 }, { size: 1536 });
    await page.evaluate(() => {
      const step = window.__clock.step;
      window.__clock.step = (ms) => {
        window.__inFrame = true;
        try {
          step(ms);
        } finally {
          window.__inFrame = false;
        }
      };
    });
    await assertTurns(page, 'webgl');
    // 1536-pixel layers in a 432-pixel head box.
    assert.deepEqual(await page.evaluate(() => {
      const c = document.querySelector('.head-rig canvas');
      return [c.width, c.height];
    }), [432, 432]);
    // Head, eyes and closed mouth go up with the first drawing; eyes closed and the
    // three open mouths are readied meanwhile.
    await page.waitForFunction(() => window.__uploads.outside >= 4, null, { polling: 50, seen: () => window.__uploads });
    const first = await page.evaluate(() => window.__uploads.inFrame);
    const mouths = await mouthsDrawn(page, [0.3, 0.6, 0.95, 0]);
    assert.ok(mouths >= 3, `the mesh drew ${mouths} mouth images`);
    assert.equal(await page.evaluate(() => window.__uploads.inFrame), first, 'no frame uploads an image the mouth opens to');
  } finally {
    await page.close();
  }
});

test('through WebGL a frame in which nothing moved or changed draws nothing', async () => {
  const page = await open(webgl, 'mesh', { source: 'mic' });
  await assertTurns(page, 'webgl');
  const draws = await page.evaluate(() => {
    let n = 0;
    const draw = WebGLRenderingContext.prototype.drawElements;
    WebGLRenderingContext.prototype.drawElements = function (...args) { n++; return draw.apply(this, args); };
    const pose = (yaw) => window.__vz.engine.setCameraPose({
      active: true, face: true, x: 0, y: 0, roll: 0, mouth: 0, closed: false, yaw, pitch: 0,
    });
    pose(10);
    window.__clock.step(16);
    const moved = n;
    for (let i = 0; i < 10; i++) window.__clock.step(16);
    const still = n - moved;
    pose(-10);
    window.__clock.step(16);
    WebGLRenderingContext.prototype.drawElements = draw;
    return { moved, still, turned: n - moved - still };
  });
  assert.ok(draws.moved > 0 && draws.turned === draws.moved, JSON.stringify(draws));
  assert.equal(draws.still, 0);
});

test('a WebGL mesh that fails to build warns once and the head is drawn in 2-D', async () => {
  const { page } = webgl;
  const warnings = [];
  const onConsole = (m) => { if (m.type() === 'warning') warnings.push(m.text()); };
  page.on('console', onConsole);
  try {
    await page.goto(server.url + '/tests/page/fixtures/engine.html?clock=step');
    await page.waitForFunction(() => document.body.dataset.ready === '1', null, { polling: 50 });
    await page.evaluate(() => {
      WebGLRenderingContext.prototype.getShaderParameter = () => false; // every stage "fails to compile"
    });
    await page.evaluate(() => window.__vz.useAvatar('mesh', { settings: { source: 'mic' } }));
    await step(page, 16, 3);
    await page.evaluate(() => window.__vz.imagesLoaded());
    await step(page, 16, 10);
    await assertTurns(page, '2d');
    assert.equal(warnings.length, 1);
    assert.match(warnings[0], /^WebGL indisponível para a malha; desenhando em 2D\. Error: Shader de cabeça/);
  } finally {
    page.off('console', onConsole);
  }
});

test('levels from another window drive the mouth and fall silent 250 ms after the last', async () => {
  const page = await open(browser, 'user', { source: 'mic', attackMs: 0, holdMs: 20 });
  const levelAfter = (ms, send) => page.evaluate(({ ms, send }) => {
    if (send) window.__vz.input.setExternalLevels(0.95, 0.5);
    window.__clock.step(ms);
    return window.__vz.engine.engineState.level;
  }, { ms, send });
  await page.evaluate(() => window.__vz.input.setExternalLevelMode('all'));
  // The envelope rises over a few frames of a steady feed.
  assert.equal(await levelAfter(16, true), 1);
  await levelAfter(16, true);
  assert.equal(await levelAfter(16, true), 3);
  assert.equal(await levelAfter(200, false), 3, 'still fresh 216 ms after the last');
  // Silence once 250 ms have passed; the envelope falls and the mouth closes.
  let level = 3;
  for (let i = 0; i < 10 && level > 0; i++) level = await levelAfter(40, false);
  assert.equal(level, 0);
  await page.evaluate(() => window.__vz.input.setExternalLevelMode(false));
  assert.equal(await levelAfter(16, true), 0, 'off: the page measures by itself (no microphone here)');
});

test('a frame that throws is logged once and the avatar goes on with the next frame', async () => {
  const page = await open(browser, 'user', { source: 'mic' });
  const errors = [];
  const onConsole = (m) => { if (m.type() === 'error') errors.push(m.text()); };
  page.on('console', onConsole);
  try {
    // Twenty frames fail inside the frame body (no settings to read), then the project is back.
    const drawn = await page.evaluate(() => {
      const { input, frames } = window.__vz;
      const project = input.getProject();
      const before = frames.length;
      input.setProject(Object.assign(input.normalizeProject(project), { settings: null }));
      for (let i = 0; i < 20; i++) {
        try {
          window.__clock.step(16);
        } catch {
          // a loop that lets the fault out; the frames below tell whether it goes on
        }
      }
      const during = frames.length - before;
      input.setProject(project);
      window.__clock.step(16);
      window.__clock.step(16);
      return { during, after: frames.length - before - during };
    });
    assert.deepEqual(drawn, { during: 0, after: 2 });
    // A page callback that throws on every frame is logged once too, and frames go on.
    const stepsWithFaultyCallback = await page.evaluate(() => {
      const { frames } = window.__vz;
      const before = frames.length;
      window.__onFrame = () => { throw new Error('retorno'); };
      for (let i = 0; i < 10; i++) window.__clock.step(16);
      window.__onFrame = null;
      return frames.length - before;
    });
    assert.equal(stepsWithFaultyCallback, 10);
    // Console messages arrive in order: once a marker logged now is in, the faults are too.
    const marker = page.waitForEvent('console', { predicate: (m) => m.text() === 'marca', timeout: ceiling(10000) });
    await page.evaluate(() => console.error('marca'));
    await marker;
    const faults = errors.filter((t) => t.startsWith('Falha num quadro do avatar'));
    assert.equal(faults.length, 1, JSON.stringify(errors));
    assert.equal(errors.filter((t) => t.startsWith('Falha no retorno de quadro')).length, 1, JSON.stringify(errors));
  } finally {
    page.off('console', onConsole);
  }
});
