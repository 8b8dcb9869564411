// Long audio files chosen one after another in the real app, through GTK's file
// chooser: each one plays (the player runs past its start and the status line names
// it), also the same file chosen twice in a row.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { Display, startApp, windowByTitle, chooseInDialog, closeAll } from './app.mjs';
import { waitUntil } from '../wait.mjs';

let display;
before(async () => { display = await Display.start({ wm: true }); });
after(() => closeAll(display));

// The Voz tab's own file input, moved over the whole window so that a real click opens
// it (a file input opens only for a user's click). Every chosen file is reported when
// it is picked (seen before the page's own handler) and once it has played for a
// second, or has failed.
const PROBE = `if (window.__VOZIMBRA_BRIDGE__?.windowLabel === 'main') {
  const $ = (id) => document.getElementById(id);
  const wait = (test) => new Promise((ok) => { const t = setInterval(() => { if (test()) { clearInterval(t); ok(); } }, 50); });
  (async () => {
    await wait(() => document.documentElement.dataset.ready === 'true');
    $('t-voz').click();
    document.querySelector('#srcSeg [data-src="file"]').click();
    const input = $('audioFile');
    input.style.cssText = 'position:fixed;inset:0;width:100vw;height:100vh;opacity:0.01;z-index:2147483647;clip:auto;clip-path:none';
    document.body.append(input);
    const el = $('audioEl');
    const status = $('srcStatus');
    let pick = 0;
    document.addEventListener('change', (event) => {
      if (event.target !== input || !input.files[0]) return;
      const name = input.files[0].name;
      const mine = ++pick;
      report('picked', { name, pick: mine });
      let startedAt = null;
      const onPlaying = () => { startedAt = el.currentTime; };
      el.addEventListener('playing', onPlaying);
      wait(() => mine !== pick || status.classList.contains('warn')
        || (startedAt !== null && !el.paused && el.currentTime >= startedAt + 1 && status.textContent.includes(name)))
        .then(() => {
          el.removeEventListener('playing', onPlaying);
          if (mine !== pick) return;
          report('outcome', { name, pick: mine, played: !status.classList.contains('warn'), status: status.textContent,
            error: el.error && el.error.code, source: document.querySelector('#srcSeg [aria-pressed="true"]')?.dataset.src });
        });
    }, true);
    requestAnimationFrame(() => requestAnimationFrame(() => report('ready', true)));
  })();
}`;

test('long audio files chosen one after another each play, also the same one twice', async () => {
  const app = await startApp(display, { script: PROBE });
  try {
    const wav = (seconds) => {
      const file = join(app.home, `fala-${seconds}s.wav`);
      execFileSync('sox', ['-n', '-r', '44100', '-c', '2', '-b', '16', file, 'synth', String(seconds), 'sine', '300:900', 'vol', '0.5']);
      return file;
    };
    const files = { 60: wav(60), 108: wav(108), 110: wav(110) };
    await app.waitFor('ready', { window: 'main' });
    const main = await windowByTitle(display, 'Vozimbra');
    const order = [108, 60, 108, 110, 108, 108];
    for (const [i, seconds] of order.entries()) {
      const name = `fala-${seconds}s.wav`;
      // Keystrokes lost in the chooser can close it on another file or on none (it
      // happens now and then under load): the pick is made again until the probe
      // reports this file. A pick that never arrives is only retried, never passed.
      let picked = null;
      const tries = [];
      for (let attempt = 1; !picked; attempt++) {
        assert.ok(attempt <= 4, `choice ${i + 1} (${name}) never reached the page; the chooser gave ${JSON.stringify(tries)}`);
        const before = app.reports.length;
        display.xdotool('windowactivate', '--sync', main);
        display.xdotool('mousemove', '--window', main, '300', '300', 'click', '1');
        await chooseInDialog(display, 'Escolher áudio', files[seconds]);
        const seen = await waitUntil(`choice ${i + 1} (${name}) to reach the page`,
          () => app.reports.slice(before).filter((r) => r.tag === 'picked').map((r) => r.value),
          (p) => p.length > 0, { timeout: 3000 }).catch(() => []);
        tries.push(seen.map((p) => p.name));
        picked = seen.find((p) => p.name === name) ?? null;
      }
      const outcome = (await waitUntil(`choice ${i + 1} (${name}) to play or fail`,
        () => app.reports.find((r) => r.tag === 'outcome' && r.value.pick === picked.pick),
        Boolean, { timeout: 20000 })).value;
      assert.deepEqual({ played: outcome.played, status: outcome.status, error: outcome.error, source: outcome.source },
        { played: true, status: `Tocando “${name}”. A boca segue o áudio.`, error: null, source: 'file' }, `choice ${i + 1}`);
    }
  } finally {
    await app.cleanup();
  }
});
