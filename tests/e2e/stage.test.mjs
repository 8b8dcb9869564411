// The stage window in the real app, with a window manager and a compositor: it opens
// borderless and on top, shows the windows behind it where the page is transparent,
// and closing it with the keyboard tells the main page once.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { Display, closeWithKeyboard, startApp, windowByTitle } from './app.mjs';
import { waitUntil } from '../wait.mjs';

let display;
before(async () => { display = await Display.start({ wm: true, compositor: true }); });
after(async () => { await display.stop(); });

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
  const app = await startApp(display, { script: PROBE });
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
