// Broadcast voice to mouth: the whole on-air road. A tone goes into the main window's
// audio path (the mock microphone of the real app, switched on and off by enabling its
// track), the main window relays levels to the broadcast server, and the broadcast page
// in Chromium, fed by the event stream, opens the avatar's mouth. From each tone onset
// (the moment the track is enabled, on the wall clock) to the first change of the
// broadcast page's avatar images after it (a mutation record, on the same clock), less
// the attack: the median over 20 onsets. Printed, never asserted. Goal: at most 45 ms
// beyond the attack.
import { Display, startApp } from '../tests/e2e/app.mjs';
import { launch } from '../tests/page/harness.mjs';

const ONSETS = 20;
const ATTACK_MS = 70;
// Nothing moves on the avatar but the mouth: no blinking, no idle life, no hops.
const PROJECT = {
  template: 'parrot',
  settings: { v: 4, source: 'mic', attackMs: ATTACK_MS, blink: false, animate: false, motion: 'parado', gain: 2 },
};

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };

// In the main window: the project goes in before start-up reads it (one reload), the
// microphone's tracks start disabled, and once a broadcast page is connected (and the
// main page has noticed it, which it polls for) the tone is switched on for 250 ms every
// 750 ms.
const SCRIPT = `
const md = navigator.mediaDevices;
const tracks = [];
if (md && md.getUserMedia) {
  const open = md.getUserMedia.bind(md);
  md.getUserMedia = async (c) => {
    const s = await open(c);
    for (const t of s.getAudioTracks()) { t.enabled = false; tracks.push(t); }
    return s;
  };
}
addEventListener('load', async () => {
  const b = window.__VOZIMBRA_BRIDGE__;
  if (b.windowLabel !== 'main') return;
  if (!sessionStorage.getItem('vz-bench')) {
    sessionStorage.setItem('vz-bench', '1');
    localStorage.setItem('vozimbra.project.v2.local', ${JSON.stringify(JSON.stringify(PROJECT))});
    location.reload();
    return;
  }
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  let info = {};
  while (!info.url) { info = await b.invokeCommand('obs_info'); await sleep(100); }
  report('url', info.url);
  while (!(info.clients > 0)) { info = await b.invokeCommand('obs_info'); await sleep(100); }
  await sleep(3000);
  report('tracks', tracks.length);
  for (let i = 0; i < ${ONSETS + 2}; i++) {
    for (const t of tracks) t.enabled = true;
    report('onset', Date.now());
    await sleep(250);
    for (const t of tracks) t.enabled = false;
    await sleep(500);
  }
  report('done', true);
});`;

const display = await Display.start();
let browser;
let app;
try {
  app = await startApp(display, { script: SCRIPT, env: { VOZIMBRA_MOCK_MEDIA: '1' } });
  const url = (await app.waitFor('url', { timeout: 30000 })).value;
  browser = await launch({ args: ['--autoplay-policy=no-user-gesture-required'] });
  const { page } = browser;
  await page.goto(url);
  await page.waitForFunction(() => document.querySelector('#lBase') && !document.querySelector('#lBase').hidden,
    null, { timeout: 30000 });
  await page.evaluate(() => {
    window.__changes = [];
    const watch = new MutationObserver(() => window.__changes.push(Date.now()));
    for (const img of document.querySelectorAll('img[id^="l"]')) watch.observe(img, { attributes: true, attributeFilter: ['src', 'hidden'] });
  });
  await app.waitFor('done', { timeout: 120000 });
  const changes = await page.evaluate(() => window.__changes);
  const onsets = app.reports.filter((r) => r.tag === 'onset').map((r) => r.value).slice(1, ONSETS + 1);
  const lat = [];
  for (const on of onsets) {
    const open = changes.find((t) => t >= on);
    if (open !== undefined && open - on < 600) lat.push(open - on);
  }
  console.log('Broadcast voice to mouth: tone into the main window (mock microphone) → relay → broadcast server →');
  console.log('  event stream → broadcast page in Chromium → first avatar image change (goal: ≤ 45 ms beyond the attack)');
  if (lat.length < ONSETS / 2) {
    console.log(`  only ${lat.length} of ${onsets.length} onsets opened the mouth (${changes.length} image changes seen)`);
  } else {
    const m = median(lat);
    console.log(`  attackMs ${ATTACK_MS}: median ${m.toFixed(1)} ms · range ${Math.min(...lat).toFixed(0)}..${Math.max(...lat).toFixed(0)} ms`
      + ` · ${lat.length} of ${onsets.length} onsets`);
    console.log(`summary: broadcast voice-to-mouth ${(m - ATTACK_MS).toFixed(1)} ms beyond attack (median of ${lat.length} onsets; goal ≤ 45)`);
  }
} finally {
  if (browser) await browser.close();
  if (app) await app.cleanup();
  await display.stop();
}
