// The real app under Xvfb: it starts, shows the main page, keeps window geometry across
// runs, and ends with the right status.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { closeSync, mkdtempSync, openSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BIN, TEST_BIN, Display, closeWithKeyboard, startApp, windowByTitle, closeAll } from './app.mjs';
import { waitUntil } from '../wait.mjs';

let display;
before(async () => { display = await Display.start({ wm: true }); });
after(() => closeAll(display));

/** Whether a GPU render node opens here, as the app checks before its views start. */
function gpuRenderNode() {
  let names = [];
  try { names = readdirSync('/dev/dri'); } catch { return false; }
  return names.filter((n) => n.startsWith('renderD')).some((n) => {
    try { closeSync(openSync(`/dev/dri/${n}`, 'r+')); return true; } catch { return false; }
  });
}

const LOADED = `addEventListener('load', () => report('loaded', {
  version: document.documentElement.dataset.version, href: location.href, w: innerWidth, h: innerHeight }));`;

test('starts on the main page, and closing the main window exits with status 0', async () => {
  const app = await startApp(display, { script: LOADED });
  try {
    const r = await app.waitFor('loaded');
    assert.equal(r.window, 'main');
    assert.equal(r.value.href, 'vozimbra://localhost/index.html');
    assert.equal(r.value.version, '0.2.11');
    // The web process paints its layers with the CPU where no GPU opens, unless the
    // user chose otherwise.
    const [web] = app.webProcesses();
    const env = readFileSync(`/proc/${web.pid}/environ`, 'latin1').split('\0');
    if (process.env.WEBKIT_SKIA_ENABLE_CPU_RENDERING === undefined) {
      assert.equal(env.includes('WEBKIT_SKIA_ENABLE_CPU_RENDERING=1'), !gpuRenderNode(), 'CPU painting');
    }
    const id = await windowByTitle(display, 'Vozimbra');
    await waitUntil('the main window at 1280 × 820', () => geometry(display, id), (g) => String(g.size) === '1280,820');
    // It cannot be made smaller than 720 x 560.
    display.xdotool('windowsize', '--sync', id, '400', '300');
    const { size: small } = await waitUntil('the main window resized', () => geometry(display, id),
      (g) => String(g.size) !== '1280,820');
    assert.ok(small[0] >= 720 && small[1] >= 560, String(small));
    display.screenshot(join(app.home, 'main.png'));
    await closeWithKeyboard(display, id, 'Vozimbra');
    const { code } = await app.exit();
    assert.equal(code, 0);
  } finally {
    await app.cleanup();
  }
});

test('size and position come back after a restart', async (t) => {
  // Both runs share this home, so startApp leaves it to us.
  const home = mkdtempSync(join(tmpdir(), 'vz-home-'));
  t.after(() => rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 }));
  const first = await startApp(display, { script: LOADED, home });
  let before;
  try {
    await first.waitFor('loaded');
    const id = await windowByTitle(display, 'Vozimbra');
    const at = geometry(display, id).pos;
    display.xdotool('windowsize', '--sync', id, '900', '640');
    display.xdotool('windowmove', '--sync', id, '120', '90');
    before = await waitUntil('the main window at 900 x 640, moved', () => geometry(display, id),
      (g) => String(g.size) === '900,640' && String(g.pos) !== String(at));
    await closeWithKeyboard(display, id, 'Vozimbra');
    assert.equal((await first.exit()).code, 0);
    const saved = JSON.parse(readFileSync(join(home, '.config/dev.quib.vozimbra/.window-state.json'), 'utf8'));
    assert.equal(saved.main.width, 900);
    assert.equal(saved.main.height, 640);
  } finally {
    await first.kill();
  }
  const second = await startApp(display, { script: LOADED, home });
  try {
    await second.waitFor('loaded');
    const id = await windowByTitle(display, 'Vozimbra');
    // Placed by the window manager some time after it is mapped.
    await waitUntil(`the main window back at ${JSON.stringify(before)}`, () => geometry(display, id),
      (g) => JSON.stringify(g) === JSON.stringify(before));
  } finally {
    await second.cleanup();
  }
});

test('with no display the app exits 101 with the message', () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const r = spawnSync(BIN, [], { env, encoding: 'utf8', timeout: 10000 });
  assert.equal(r.status, 101);
  assert.match(r.stderr, /^erro ao iniciar o Vozimbra: .*display/m);
});

function geometry(d, id) {
  const out = d.xdotool('getwindowgeometry', '--shell', id);
  const v = Object.fromEntries(out.split('\n').map((l) => l.split('=')));
  return { pos: [Number(v.X), Number(v.Y)], size: [Number(v.WIDTH), Number(v.HEIGHT)] };
}

test('only the test build reads the test hooks from the environment', () => {
  // A script in every page with the whole bridge, automation, developer tools, mock
  // media and level traces: what users run has no code that reads these names.
  for (const name of ['VOZIMBRA_TEST_SCRIPT', 'VOZIMBRA_AUTOMATION', 'VOZIMBRA_DEVTOOLS', 'VOZIMBRA_MOCK_MEDIA',
    'VOZIMBRA_TRACE_LEVELS']) {
    assert.equal(readFileSync(BIN).includes(name), false, `${name} in the program users run`);
    assert.equal(readFileSync(TEST_BIN).includes(name), true, `${name} missing from the test build`);
  }
});
