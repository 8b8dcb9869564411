// The stage window in the real app, with a window manager and a compositor: it opens
// borderless and on top, shows the windows behind it where the page is transparent,
// and closing it with the keyboard tells the main page once. Each of its frames
// replaces the window's own pixels, with a compositor and without: a moving avatar,
// the hint that fades and the avatar before a switch leave nothing behind.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { Display, closeWithKeyboard, startApp, windowByTitle, closeAll } from './app.mjs';
import { savePng, windowPixels } from './windowPixels.mjs';
import { waitUntil } from '../wait.mjs';

let display;
before(async () => { display = await Display.start({ wm: true, compositor: true }); });
after(() => closeAll(display));

const PROBE = `addEventListener('load', async () => {
  const b = window.__VOZIMBRA_BRIDGE__;
  if (b.windowLabel === 'main') {
    // The page's own settings say "on top" too, read at start-up (one reload): the page
    // applies them to the stage window whenever it opens it, and its own reopening at
    // start may come after this probe's opening on a slow machine.
    if (!sessionStorage.getItem('vz-project')) {
      sessionStorage.setItem('vz-project', '1');
      localStorage.setItem('vozimbra.project.v2.local', JSON.stringify({
        template: 'parrot', settings: { v: 4, bg: 'transparent', stageWindow: { open: false, onTop: true } },
      }));
      location.reload();
      return;
    }
    // The first close opens the stage again: a second, wrong "false" from the close
    // would arrive before the "true" of that opening.
    await b.listenAppEvent('palco-estado', (e) => {
      report('estado', e.payload);
      if (e.payload === false && !window.__vzReopened) { window.__vzReopened = true; window.__vzOpen(true); }
    });
    window.__vzOpen = (onTop) => b.invokeCommand('stage_open', { onTop }).then(() => report('opened', onTop), (e) => report('opened', 'erro: ' + e));
    window.__vzOpen(true);
  } else if (b.windowLabel === 'palco') {
    report('stage_loaded', document.title);
    // The app answers commands in the order they come: once this one is answered, the
    // drag the stage asked for on the same press has begun.
    document.addEventListener('mousedown', () => b.invokeCommand('plugin:app|version').then(() => report('pressed', true)));
    // The first press reaches the page only after its release, as on a busy machine:
    // it is held back until the button is up, then handed on.
    let holding = true;
    addEventListener('mousedown', (e) => {
      if (!holding || !e.isTrusted) return;
      holding = false;
      e.stopImmediatePropagation();
      e.preventDefault();
      addEventListener('mouseup', () => {
        const { button, clientX, clientY, screenX, screenY } = e;
        e.target.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true, button, clientX, clientY, screenX, screenY }));
      }, { once: true, capture: true });
    }, true);
    const drawn = () => (document.querySelector('#lBase').hidden ? requestAnimationFrame(drawn) : report('stage_drawn', true));
    drawn();
  }
});`;

/** The colour of one pixel of the screen, as "r,g,b". */
function pixel(x, y) {
  const out = execFileSync('import', ['-display', display.display, '-window', 'root', '-crop', `1x1+${x}+${y}`, 'txt:-'],
    { encoding: 'utf8' });
  const m = out.match(/\((\d+(?:\.\d+)?),(\d+(?:\.\d+)?),(\d+(?:\.\d+)?)/);
  return m.slice(1, 4).map((v) => Math.round(Number(v))).join(',');
}

test('stage window: borderless, on top, transparent; keyboard close reports "palco-estado" false once', async () => {
  // As users run it: the web view composites where it may.
  const app = await startApp(display, { script: PROBE, env: { WEBKIT_DISABLE_COMPOSITING_MODE: null } });
  try {
    assert.equal((await app.waitFor('estado')).value, true);
    assert.equal((await app.waitFor('stage_loaded', { window: 'palco' })).value, 'Vozimbra — palco');
    await app.waitFor('stage_drawn', { window: 'palco' });
    const stage = await windowByTitle(display, 'Vozimbra — palco');
    const main = await windowByTitle(display, 'Vozimbra');

    // The window manager sets its state on the window some time after it is mapped.
    const stateOf = (id) => execFileSync('xprop', ['-display', display.display, '-id', id, '_NET_WM_STATE', '_NET_FRAME_EXTENTS'],
      { encoding: 'utf8' });
    const props = await waitUntil('the stage window above the others, without a frame', () => stateOf(stage),
      (text) => /_NET_WM_STATE_ABOVE/.test(text) && /_NET_FRAME_EXTENTS\(CARDINAL\) = 0, 0, 0, 0/.test(text))
      .catch((error) => {
        const all = display.xdotool('search', '--name', '^Vozimbra — palco$').split('\n').filter(Boolean);
        throw new Error(`${error.message}\nwindows titled so: ${all.map((id) => `${id}${id === stage ? ' (this)' : ''}: ${stateOf(id)}`).join('; ')}`);
      });
    assert.match(props, /_NET_WM_STATE_ABOVE/);
    await waitUntil('the stage window at 540 × 810', () => display.xdotool('getwindowgeometry', '--shell', stage),
      (text) => /WIDTH=540\nHEIGHT=810/.test(text));

    // Over the main window, the stage's empty corner shows the main window's pixels.
    display.xdotool('windowmove', main, '0', '0');
    display.xdotool('windowmove', stage, '300', '100');
    // Both moves drawn: the main window's pixels left of the stage and through it.
    const [behind] = await waitUntil('the main window behind the stage, seen through it',
      () => [pixel(290, 110), pixel(310, 110)], ([left, through]) => left !== '0,0,0' && through === left);
    // VZ_SHOTS=<folder> keeps the screenshot for a look.
    if (process.env.VZ_SHOTS) display.screenshot(join(process.env.VZ_SHOTS, 'stage.png'));
    const avatar = [[570, 500], [570, 560], [570, 620]].map(([x, y]) => pixel(x, y));
    assert.ok(avatar.some((p) => p !== behind), 'the avatar is drawn: ' + avatar.join(' '));

    // Pressing the avatar's area and dragging moves the window; dragging its corner
    // resizes it, although it has no frame.
    const geometry = () => {
      const g = display.xdotool('getwindowgeometry', '--shell', stage);
      const n = (k) => Number(g.match(new RegExp(k + '=(-?\\d+)'))[1]);
      return { x: n('X'), y: n('Y'), width: n('WIDTH'), height: n('HEIGHT') };
    };
    // Each motion is repeated (off by one pixel and back) until the window manager,
    // which takes the drag over when it gets to it, shows the window where it belongs.
    const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
    const drag = async (from, by, step, pressed) => {
      display.xdotool('mousemove', String(from[0]), String(from[1]));
      display.xdotool('mousedown', '1');
      await pressed?.();
      for (let i = 1; i <= 5; i++) {
        const at = [from[0] + (by[0] * i) / 5, from[1] + (by[1] * i) / 5].map(String);
        const want = step(i);
        await waitUntil(`the stage window at ${JSON.stringify(want)} with the pointer at ${at}`, () => {
          display.xdotool('mousemove', String(Number(at[0]) + 1), at[1]);
          display.xdotool('mousemove', ...at);
          return geometry();
        }, (g) => same(g, want));
      }
      display.xdotool('mouseup', '1');
    };
    const settlesAt = (want) => waitUntil(`the stage window at ${JSON.stringify(want)}`, geometry, (g) => same(g, want));
    const start = geometry();
    const presses = () => app.reports.filter((r) => r.tag === 'pressed').length;
    // A click whose press the page gets after the release: the window stays where it
    // is while the pointer moves on. The window manager handles the moves of the
    // pointer before the move of another window asked for after them.
    const clicked = presses();
    display.xdotool('mousemove', String(start.x + 270), String(start.y + 300));
    display.xdotool('click', '1');
    await waitUntil('the stage page\'s late press answered', presses, (n) => n > clicked);
    for (let i = 1; i <= 5; i++) display.xdotool('mousemove', String(start.x + 270 + 30 * i), String(start.y + 300 + 8 * i));
    const mainAt = () => display.xdotool('getwindowgeometry', '--shell', main).match(/X=-?\d+\nY=-?\d+/)[0];
    const mainBefore = mainAt();
    display.xdotool('windowmove', main, '40', '30');
    await waitUntil('the main window moved', mainAt, (at) => at !== mainBefore);
    assert.deepEqual(geometry(), start, 'a click that has ended moves nothing');
    const before = presses();
    await drag([start.x + 270, start.y + 300], [200, 60],
      (i) => ({ x: start.x + (200 * i) / 5, y: start.y + (60 * i) / 5, width: 540, height: 810 }),
      () => waitUntil('the stage page\'s press answered', presses, (n) => n > before));
    const moved = await settlesAt({ x: start.x + 200, y: start.y + 60, width: 540, height: 810 });
    await drag([moved.x + 538, moved.y + 808], [-140, -110],
      (i) => ({ x: moved.x, y: moved.y, width: 540 - (140 * i) / 5, height: 810 - (110 * i) / 5 }));
    await settlesAt({ x: moved.x, y: moved.y, width: 400, height: 700 });

    // Closed with the keyboard, as a user would.
    await closeWithKeyboard(display, stage, 'Vozimbra — palco');
    const states = () => app.reports.filter((r) => r.tag === 'estado' && r.window === 'main').map((r) => r.value);
    await waitUntil('"palco-estado" false, then true from opening the stage again', states,
      (values) => values.includes(false) && values.lastIndexOf(true) > values.indexOf(false));
    assert.deepEqual(states(), [true, false, true]);
    assert.equal(app.proc.exitCode, null, 'the app keeps running');
  } finally {
    await app.cleanup();
  }
});

// ---- clean frames in the transparent window ---------------------------------------

// The main page sets the scene (the parrot on a transparent background, motion ready
// but off, the simulated voice talking) and takes a step each time the test narrows its
// window (step k at 1000 - 40 k px wide): 1 motion on, 2 a switch to the ghost, 3 motion off,
// 4 the stage closed and opened again. It asks the stage page, over an app event, to
// say when what a step does is on screen. The stage page reports "moving" once it has
// drawn a second of frames with the avatar moving, hopping included, since it was asked
// (on a switch, of the new avatar), and "still" once the avatar is at rest with the
// hint faded out, two frames later.
const CLEAN_PROBE = `addEventListener('load', async () => {
  const b = window.__VOZIMBRA_BRIDGE__;
  if (b.windowLabel === 'main') {
    if (!sessionStorage.getItem('vz-project')) {
      sessionStorage.setItem('vz-project', '1');
      localStorage.setItem('vozimbra.project.v2.local', JSON.stringify({
        template: 'parrot', settings: { v: 4, bg: 'transparent', source: 'sim', animate: false, motion: 'pulo',
          idle: { enabled: false, breathe: true, head: true }, stageWindow: { open: false, onTop: false } },
      }));
      location.reload();
      return;
    }
    const ask = (what) => b.emitAppEvent('vz-probe', what);
    const motion = () => { document.getElementById('animate').click(); document.getElementById('idleEnabled').click(); };
    const steps = [
      null,
      () => { motion(); ask('moving'); },
      () => { document.querySelector('[data-template="ghost"] .card-actions button').click(); ask('switched'); },
      () => { motion(); ask('still'); },
      async () => { await b.invokeCommand('stage_close'); await b.invokeCommand('stage_open', { onTop: false }); },
    ];
    let step = 0;
    addEventListener('resize', () => {
      for (const want = Math.round((1000 - innerWidth) / 40); step < want && step < steps.length - 1;) {
        step++;
        steps[step]();
        report('step', step);
      }
    });
    await b.invokeCommand('stage_open', { onTop: false });
    report('opened', true);
  } else if (b.windowLabel === 'palco') {
    const rig = document.getElementById('rig');
    const base = document.getElementById('lBase');
    const hint = document.getElementById('hint');
    const frame = () => new Promise(requestAnimationFrame);
    const drawn = () => !base.hidden && base.complete && base.naturalWidth > 0;
    const still = async () => {
      while (!(drawn() && ['', 'none'].includes(rig.style.transform) && getComputedStyle(hint).opacity === '0')) await frame();
      await frame();
      await frame();
      const r = hint.getBoundingClientRect();
      report('still', { hint: [r.left, r.top, r.right, r.bottom].map(Math.round), avatar: base.src });
    };
    const moving = async () => {
      let frames = 0, changes = 0, top = Infinity, bottom = -Infinity, last = rig.style.transform;
      while (frames < 60 || changes < 30 || bottom - top < 8) {
        await frame();
        frames++;
        if (rig.style.transform !== last) { changes++; last = rig.style.transform; }
        const r = rig.getBoundingClientRect();
        top = Math.min(top, r.top);
        bottom = Math.max(bottom, r.top);
      }
      report('moving', { frames, changes, hop: Math.round(bottom - top), avatar: base.src });
    };
    await b.listenAppEvent('vz-probe', async ({ payload }) => {
      if (payload === 'moving') moving();
      else if (payload === 'still') still();
      else if (payload === 'switched') {
        const from = base.src;
        while (base.src === from || !drawn()) await frame();
        moving();
      }
    });
    still();
  }
});`;

/** Window-relative pixels with any alpha, outside the rectangle `skip` ([l, t, r, b]). */
function coloured(px, skip) {
  const out = new Uint8Array(px.width * px.height);
  for (let y = 0; y < px.height; y++) {
    for (let x = 0; x < px.width; x++) {
      if (skip && x >= skip[0] && x < skip[2] && y >= skip[1] && y < skip[3]) continue;
      if (px.alpha(x, y) > 0) out[y * px.width + x] = 1;
    }
  }
  return out;
}
const count = (mask) => mask.reduce((a, v) => a + v, 0);

/** Pixels coloured in `mask` with nothing coloured within 2 px in `clean`. */
function beyond(mask, clean, width) {
  const height = mask.length / width;
  let n = 0;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      if (!mask[y * width + x]) continue;
      let near = false;
      for (let dy = -2; dy <= 2 && !near; dy++) {
        for (let dx = -2; dx <= 2 && !near; dx++) {
          const yy = y + dy, xx = x + dx;
          if (yy >= 0 && yy < height && xx >= 0 && xx < width && clean[yy * width + xx]) near = true;
        }
      }
      if (!near) n++;
    }
  }
  return n;
}

for (const compositor of [true, false]) {
  test(`transparent stage ${compositor ? 'with' : 'without'} a compositor: every frame replaces the window's pixels`, async (t) => {
    const screen = await Display.start({ wm: true, compositor });
    let app;
    try {
      // As users run it: the web view composites where it may.
      app = await startApp(screen, { script: CLEAN_PROBE, env: { WEBKIT_DISABLE_COMPOSITING_MODE: null } });
      await app.waitFor('opened');
      const main = await windowByTitle(screen, 'Vozimbra');
      const stills = () => app.reports.filter((r) => r.tag === 'still' && r.window === 'palco');
      const nthStill = (n) => waitUntil(`the stage at rest (${n})`, stills, (s) => s.length >= n).then((s) => s[n - 1].value);
      const movings = () => app.reports.filter((r) => r.tag === 'moving' && r.window === 'palco');
      const nthMoving = (n) => waitUntil(`the stage moving (${n})`, movings, (s) => s.length >= n).then((s) => s[n - 1].value);
      const step = async (k) => {
        screen.xdotool('windowsize', '--sync', main, String(1000 - 40 * k), '700');
        await waitUntil(`step ${k} taken`, () => app.reports.filter((r) => r.tag === 'step').map((r) => r.value),
          (s) => s.includes(k), { timeout: 30000 });
      };
      const faults = [];
      const figures = {};
      // The window shows a frame a little after the page has drawn it: a capture is
      // taken again until `fault` finds nothing in it, up to a ceiling. Old frames never
      // leave, so what is still found then is a fault.
      const settle = async (name, fault) => {
        let px, found, captures = 0;
        await waitUntil(`${name}: a capture with nothing left over`, () => {
          px = windowPixelsOf(name);
          captures++;
          found = fault(px);
          return found;
        }, (f) => !f, { timeout: 5000, every: 100 }).catch(() => faults.push(`${name}: ${found}`));
        figures[name] = captures;
        return px;
      };
      let windowPixelsOf;
      const stageId = async () => {
        const stage = await windowByTitle(screen, 'Vozimbra — palco');
        windowPixelsOf = (name) => {
          const px = windowPixels(screen, stage);
          if (process.env.VZ_SHOTS) savePng(px, join(process.env.VZ_SHOTS, `stage-clean-${compositor ? 'comp' : 'plain'}-${name}.png`));
          return px;
        };
      };
      const hintLeft = (px, hint) => {
        const band = [Math.max(0, hint[0]), Math.max(0, hint[1]), Math.min(px.width, hint[2]), Math.min(px.height, hint[3])];
        let n = 0;
        for (let y = band[1]; y < band[3]; y++) for (let x = band[0]; x < band[2]; x++) if (px.alpha(x, y) > 0) n++;
        return n && `${n} pixels keep colour in the faded hint's band ${JSON.stringify(band)}`;
      };

      // The parrot at rest, the hint faded: a clean frame of it.
      const first = await nthStill(1);
      await stageId();
      const parrot = await settle('the parrot at rest', (px) => hintLeft(px, first.hint));
      const parrotMask = coloured(parrot, first.hint);
      const parrotArea = count(parrotMask);
      assert.ok(parrotArea > 20000, `the parrot is drawn: ${parrotArea} pixels`);

      // Moving: hops, breathing, the head, the mouth. Each capture holds one avatar:
      // about the area of the one at rest (its stretching keeps the area; measured
      // within 2 %), never a pile of them.
      await step(1);
      await nthMoving(1);
      for (const i of [1, 2]) {
        await settle(`the parrot moving (${i})`, (px) => {
          const area = count(coloured(px, first.hint));
          return area > parrotArea * 1.05 && `${area} pixels coloured against ${parrotArea} at rest`;
        });
      }

      // Switched to the ghost while moving, then at rest: the window holds still (two
      // captures alike) once it shows the rest.
      await step(2);
      const ghostMoving = await nthMoving(2);
      assert.notEqual(ghostMoving.avatar, first.avatar, 'the stage switched avatars');
      const during = windowPixelsOf('switched');
      await step(3);
      const rest = await nthStill(2);
      let previous = null;
      const after = await settle('the ghost at rest after the switch', (px) => {
        const mask = coloured(px, rest.hint);
        const changed = previous ? mask.reduce((n, v, i) => n + (v !== previous[i]), 0) : Infinity;
        previous = mask;
        return changed > 50 ? `still changing (${changed} pixels)` : hintLeft(px, rest.hint);
      });

      // The same scene in a fresh window: what a clean frame of the ghost at rest holds.
      await step(4);
      const fresh = await nthStill(3);
      await stageId();
      const clean = windowPixelsOf('fresh');
      const cleanMask = coloured(clean, fresh.hint);
      const ghostArea = count(cleanMask);
      const left = beyond(coloured(after, fresh.hint), cleanMask, clean.width);
      if (left > 100) faults.push(`the ghost at rest after the switch: ${left} pixels coloured outside the ghost`);
      const duringArea = count(coloured(during, fresh.hint));
      if (duringArea > ghostArea * 1.05) faults.push(`the ghost moving after the switch: ${duringArea} pixels coloured against ${ghostArea} at rest`);
      Object.assign(figures, { parrotArea, ghostArea, duringArea, left });
      t.diagnostic(`coloured pixels, and captures taken: ${JSON.stringify(figures)}`);
      assert.deepEqual(faults, [], `areas at rest: parrot ${parrotArea}, ghost ${ghostArea}`);
    } finally {
      await closeAll(app, screen);
    }
  });
}
