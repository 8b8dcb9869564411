// Runs the real app under its own Xvfb (and, when asked, a window manager and a
// compositor), reads what the pages log, takes screenshots, and drives windows with
// xdotool. Pages are probed by a test script the app injects into every page
// (VOZIMBRA_TEST_SCRIPT); it reports through console lines "VZTEST <json>". Only the
// test build (`vozimbra-test`) has that hook and the others (automation, developer
// tools, mock media, level traces): tests and benches start it, never `vozimbra`.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync, mkdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { ceiling, waitUntil } from '../wait.mjs';
import { processesWith } from '../lifecycle.mjs';

// A `before` that starts several things opens them with openAll; `after` and `finally`
// close them with closeAll, which skips what a failed set-up never made.
export { openAll, closeAll } from '../lifecycle.mjs';

export const ROOT = resolve(import.meta.dirname, '../..');
/** The program users run. */
export const BIN = resolve(ROOT, process.env.VZ_BUILD || 'build', 'vozimbra');
/** The test build of the app: the same program, with the test hooks and update settings tests may change. */
export const TEST_BIN = resolve(ROOT, process.env.VZ_BUILD || 'build', 'vozimbra-test');

// Seen once with several test files starting at the same moment: an Xvfb that runs
// but never names its display. It is ended and another one started.
// An X server resets when its last client leaves, and a client that connects during
// the reset is refused: an app that restarts itself (its update does) would then
// find no display. `-noreset` keeps the display as it is between clients.
function startXvfb(timeout = 15000) {
  return new Promise((ok, fail) => {
    const x = spawn('Xvfb', ['-displayfd', '1', '-noreset', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    let buf = '';
    const limit = ceiling(timeout);
    const timer = setTimeout(() => {
      x.kill('SIGKILL');
      fail(new Error(`Xvfb named no display within ${limit} ms; it wrote: ${JSON.stringify(buf)}`));
    }, limit);
    x.stdout.on('data', (d) => {
      buf += d;
      const m = buf.match(/^(\d+)\n/);
      if (m) { clearTimeout(timer); ok({ proc: x, display: ':' + m[1] }); }
    });
    x.on('exit', (code) => { clearTimeout(timer); fail(new Error('Xvfb exited ' + code)); });
  });
}

export class Display {
  static async start({ wm = false, compositor = false } = {}) {
    const d = new Display();
    const { proc, display } = await startXvfb().catch((first) => {
      console.error(first.message);
      return startXvfb();
    });
    d.xvfb = proc;
    d.display = display;
    d.extra = [];
    if (wm) {
      // The window manager is up once it answers for the desktops. One that ended
      // before answering (seen on a loaded machine) is started again.
      let wmProc = null;
      const exits = [];
      const startWm = () => {
        wmProc = spawn('openbox', ['--sm-disable'], { env: d.env(), stdio: 'ignore' });
        wmProc.on('exit', (code, signal) => exits.push(signal || code));
        d.extra.push(wmProc);
      };
      startWm();
      // A display that never got its window manager is ended here: the test's own
      // clean-up never sees it, and a live Xvfb would keep the test file from ending.
      await waitUntil('the window manager', () => {
        try {
          execFileSync('xdotool', ['get_desktop'], { env: d.env(), stdio: 'ignore' });
          return true;
        } catch {
          if (wmProc.exitCode !== null || wmProc.signalCode !== null) {
            if (exits.length < 3) startWm();
          }
          return { answered: false, openboxExits: exits };
        }
      }, (v) => v === true, { timeout: 30000 }).catch(async (e) => {
        await d.stop();
        throw e;
      });
    }
    if (compositor) d.extra.push(spawn('xcompmgr', [], { env: d.env(), stdio: 'ignore' }));
    return d;
  }
  env(extra = {}) { return { ...process.env, DISPLAY: this.display, ...extra }; }
  xdotool(...args) {
    return execFileSync('xdotool', args, { env: this.env(), encoding: 'utf8' }).trim();
  }
  screenshot(file) {
    execFileSync('import', ['-display', this.display, '-window', 'root', file]);
    return file;
  }
  async stop() {
    for (const p of this.extra) p.kill();
    this.xvfb.kill();
  }
  close() { return this.stop(); }
}

/**
 * Starts the app. `script`: JS source injected into every page (may call report(...)).
 * `home`: the user's home (fresh temp by default), so storage and window state are isolated.
 * `bin`: the program to run (the build's test build by default).
 */
export async function startApp(display, { script = '', home, env = {}, bin = TEST_BIN } = {}) {
  const dir = home || mkdtempSync(join(tmpdir(), 'vz-home-'));
  mkdirSync(dir, { recursive: true });
  const scriptFile = join(dir, 'probe.js');
  writeFileSync(scriptFile, `(() => {
    const report = (tag, value) => console.log('VZTEST ' + JSON.stringify({ tag, value, window: window.__VOZIMBRA_BRIDGE__ && window.__VOZIMBRA_BRIDGE__.windowLabel }));
    window.__vzReport = report;
    ${script}
  })();`);
  const fullEnv = display.env({ HOME: dir, XDG_CONFIG_HOME: join(dir, '.config'), XDG_DATA_HOME: join(dir, '.local/share'),
    VOZIMBRA_TEST_SCRIPT: scriptFile, WEBKIT_DISABLE_COMPOSITING_MODE: '1', ...env });
  for (const [k, v] of Object.entries(fullEnv)) if (v === null) delete fullEnv[k];  // null: unset
  const proc = spawn(bin, [], {
    env: fullEnv,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const app = { proc, home: dir, reports: [], stderr: '', waiters: [] };
  // The web view writes console lines to standard error.
  const reader = () => {
    let out = '';
    return (d) => {
      out += d;
      let i;
      while ((i = out.indexOf('\n')) >= 0) {
        const line = out.slice(0, i);
        out = out.slice(i + 1);
        const m = line.match(/VZTEST (\{.*\})/);
        if (!m) { app.stderr += line + '\n'; continue; }
        const r = JSON.parse(m[1]);
        app.reports.push(r);
        app.waiters = app.waiters.filter((w) => !(w.match(r) && (w.ok(r), true)));
      }
    };
  };
  proc.stdout.on('data', reader());
  proc.stderr.on('data', reader());
  const exited = new Promise((ok) => proc.on('exit', (code, signal) => ok({ code, signal })));
  app.exited = exited;
  /** The exit status, or a failure when the app is still running after `timeout` ms. */
  app.exit = (timeout = 10000) => Promise.race([exited, new Promise((_, fail) =>
    setTimeout(() => fail(new Error('the app did not exit; stderr:\n' + app.stderr)), ceiling(timeout)).unref())]);
  /** Resolves with the first report (past or future) with this tag (and window, and a value `value` accepts). */
  app.waitFor = (tag, { window, value, timeout = 15000 } = {}) => new Promise((ok, fail) => {
    const match = (r) => r.tag === tag && (!window || r.window === window) && (!value || value(r.value));
    const past = app.reports.find(match);
    if (past) return ok(past);
    const limit = ceiling(timeout);
    const seen = () => app.reports.slice(-8).map((r) => JSON.stringify(r)).join('\n  ') || 'none';
    const timer = setTimeout(() => fail(new Error(`no report "${tag}"${window ? ` from ${window}` : ''} within ${limit} ms; last reports:\n  ${seen()}\nstderr:\n${app.stderr}`)), limit);
    app.waiters.push({ match, ok: (r) => { clearTimeout(timer); ok(r); } });
  });
  /** The app's web processes, oldest first: [{ pid, start }] (start in clock ticks since boot). */
  app.webProcesses = () => webProcessesOf(fullEnv.VOZIMBRA_TEST_SCRIPT);
  app.kill = async () => {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
    await app.exited;
    await endStragglers(fullEnv.VOZIMBRA_TEST_SCRIPT);
  };
  app.cleanup = async () => {
    await app.kill();
    if (!home) rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
  };
  app.close = app.cleanup;
  return app;
}

/** Processes started under this run's environment (the web view's helpers inherit it). */
const processesOf = (scriptFile) => processesWith('VOZIMBRA_TEST_SCRIPT', scriptFile);

function webProcessesOf(scriptFile) {
  const found = [];
  for (const pid of processesOf(scriptFile)) {
    try {
      if (!readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0')[0].endsWith('/WebKitWebProcess')) continue;
      const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (fields[0] === 'Z') continue;  // ended, not yet reaped
      found.push({ pid, start: Number(fields[19]) });
    } catch { /* gone meanwhile */ }
  }
  return found.sort((a, b) => a.start - b.start || a.pid - b.pid);
}

/**
 * The web view's helper processes outlive the app by up to a second or so (on a fresh
 * home the media framework scans its plugins and writes a cache there). Give them time
 * to finish, then end them, so that nothing writes into a home being removed and no run
 * leaks load into the next test.
 */
async function endStragglers(scriptFile, timeout = 5000) {
  const until = Date.now() + timeout;
  let left = processesOf(scriptFile);
  while (left.length && Date.now() < until) {
    await new Promise((r) => setTimeout(r, 50));
    left = processesOf(scriptFile);
  }
  for (const pid of left) try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
}

/** X window id of the window with this exact title, once it is mapped. */
export async function windowByTitle(display, title, timeout = 10000) {
  const ids = await waitUntil(`a mapped window titled "${title}"`, () => {
    try {
      return display.xdotool('search', '--onlyvisible', '--name', `^${title}$`).split('\n').filter(Boolean);
    } catch {
      return [];  // none yet
    }
  }, (found) => found.length > 0, { timeout, every: 100 });
  return ids[ids.length - 1];
}

/**
 * Closes the window `id` (titled `title`) with Alt+F4, as a user would. A key that the
 * window manager gets while it is still busy with an earlier motion is lost, so the key
 * is pressed again while that window is still shown and active: never once it has gone,
 * or it would close whatever window came next.
 */
export async function closeWithKeyboard(display, id, title) {
  const shown = () => {
    try {
      return display.xdotool('search', '--onlyvisible', '--name', `^${title}$`).split('\n').includes(id);
    } catch {
      return false;
    }
  };
  for (let attempt = 1; shown(); attempt++) {
    if (attempt > 10) throw new Error(`the window "${title}" never closed with Alt+F4`);
    try {
      display.xdotool('windowactivate', '--sync', id);
      if (display.xdotool('getactivewindow').trim() !== id) continue;
    } catch {
      continue; // gone meanwhile: the loop's own check tells
    }
    display.xdotool('key', '--clearmodifiers', 'alt+F4');
    await waitUntil(`the window "${title}" to close`, shown, (open) => !open, { timeout: 3000 * attempt })
      .catch((error) => { if (attempt >= 5) throw error; });
  }
}

/**
 * Types a path into the GTK file chooser titled `title` and accepts it, until that
 * dialog window has closed. The chooser's completion can swallow a first Return, and
 * its location field shows no state that xdotool can read, so the path is typed again
 * while that same dialog stays open; each try waits longer for it to close. The short
 * pauses only pace the keystrokes: the wait is for the window to close.
 */
export async function chooseInDialog(display, title, path) {
  const id = await windowByTitle(display, title);
  const open = () => {
    try {
      return display.xdotool('search', '--onlyvisible', '--name', `^${title}$`).split('\n').includes(id);
    } catch {
      return false;
    }
  };
  const pace = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = Date.now() + ceiling(30000);
  for (let attempt = 1; open(); attempt++) {
    if (Date.now() >= until) throw new Error(`the dialog "${title}" is still open after ${attempt - 1} tries at typing ${path}`);
    display.xdotool('windowactivate', '--sync', id);
    display.xdotool('key', 'ctrl+l');
    await pace(100 * attempt);
    display.xdotool('key', 'ctrl+a');
    display.xdotool('type', '--delay', '5', path);
    await pace(100 * attempt);
    display.xdotool('key', 'Return');
    await waitUntil(`the dialog "${title}" to close`, open, (isOpen) => !isOpen, { timeout: 1000 * attempt })
      .catch(() => {});
  }
}

/**
 * Page-script text, for an async function of a probe that has defined `art` (layer slot →
 * a function painting that layer on a 2-D context): paints each layer on a size × size
 * canvas, puts it in the image store as `prefix` + slot, and stores an own avatar that
 * uses them, with the head rig `rig` and the camera moving the head.
 */
export const storeOwnAvatar = ({ size, prefix, rig }) => `
    const db = await new Promise((ok, no) => {
      const req = indexedDB.open('vozimbra', 1);
      req.onupgradeneeded = () => { if (!req.result.objectStoreNames.contains('images')) req.result.createObjectStore('images'); };
      req.onsuccess = () => ok(req.result);
      req.onerror = () => no(req.error);
    });
    const layers = {};
    for (const [slot, paint] of Object.entries(art)) {
      const c = new OffscreenCanvas(${size}, ${size});
      paint(c.getContext('2d'));
      const blob = await c.convertToBlob({ type: 'image/png' });
      const id = ${JSON.stringify(prefix)} + slot;
      await new Promise((ok, no) => {
        const tx = db.transaction('images', 'readwrite');
        tx.objectStore('images').put(blob, id);
        tx.oncomplete = ok; tx.onerror = () => no(tx.error);
      });
      layers[slot] = [id];
    }
    db.close();
    localStorage.setItem('vozimbra.project.v2.local', JSON.stringify({
      template: 'custom', expressions: [{ name: 'Normal', layers }], active: 0,
      settings: { v: 4, camera: { head: true, eyes: false, mirror: false, mouth: 'audio', intensity: 2, smoothing: 0.3 } },
      rig: ${JSON.stringify(rig)},
    }));
`;

/**
 * Page source of an async function that gives a camera stream of this JPEG photo: the
 * photo on a 320 x 240 canvas, repainted (a corner pixel flips) so that frames keep
 * flowing. For probes that stand in for `getUserMedia`.
 */
export function photoCameraSource(jpeg) {
  return `async () => {
    const img = new Image();
    img.src = 'data:image/jpeg;base64,${jpeg.toString('base64')}';
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = 320;
    canvas.height = 240;
    const ctx = canvas.getContext('2d');
    let n = 0;
    setInterval(() => { ctx.drawImage(img, 0, 0); ctx.fillStyle = n++ % 2 ? '#000' : '#fff'; ctx.fillRect(0, 0, 1, 1); }, 40);
    ctx.drawImage(img, 0, 0);
    return canvas.captureStream(25);
  }`;
}
