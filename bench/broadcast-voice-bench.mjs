// Broadcast voice to mouth: the whole on-air road. A tone goes into the main window's
// audio path (the mock microphone of the real app, switched on and off by enabling its
// track), the main window relays levels to the broadcast server, and the broadcast page
// in Chromium, fed by the event stream, opens the avatar's mouth. From each tone's entry
// into the main page's audio graph (read back from the analyser's window at the first
// sounding relay, on the wall clock) to the first change of the broadcast page's avatar
// images after it (a mutation record, on the same clock), less the attack: the median
// over 20 onsets. Printed, never asserted. Goal: at most 45 ms beyond the attack.
// The mock microphone's own delivery (from enabling its track to the tone reaching the
// graph: 3–65 ms, in bursts) comes before the app's road, and is printed apart, with the
// figure counted from the track's enabling beside it.
// Each stage of the road is marked on the same wall clock, so the breakdown shows where
// the time goes: the first sounding level the main page relays, the server taking it
// and writing it out (the app's level trace, VOZIMBRA_TRACE_LEVELS), the broadcast page
// receiving it, the page's first animation frame after it, and the image change.
import { Display, startApp } from '../tests/e2e/app.mjs';
import { launch } from '../tests/page/harness.mjs';

const ONSETS = 20;
const ATTACK_MS = 70;
// Nothing moves on the avatar but the mouth: no blinking, no idle life, no hops. A clear
// onset: with the gain at the top of its range the first sounding level lifts the
// envelope past the first threshold in one frame, so the figure is the road's and not
// how many frames a quiet sound takes to rise (about one more at gain 2).
const PROJECT = {
  template: 'parrot',
  settings: { v: 4, source: 'mic', attackMs: ATTACK_MS, blink: false, animate: false, motion: 'parado', gain: 6 },
};

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };

// In the main window: the project goes in before start-up reads it (one reload), the
// microphone's tracks start disabled, and once a broadcast page is connected (and the
// main page has noticed it, which it polls for) the tone is switched on for 250 ms every
// 750 ms.
const SCRIPT = `
const md = navigator.mediaDevices;
// Rising edges of the relayed level (silence to sound), each with its wall-clock time.
const relayRises = [];
// The analyser that the page measures, and when the tone entered it: the part of its
// window that already holds the tone, read back at the first sounding relay.
const analysers = [];
{
  const Ctx = window.AudioContext || window.webkitAudioContext;
  if (Ctx) {
    const create = Ctx.prototype.createAnalyser;
    Ctx.prototype.createAnalyser = function createAnalyser() {
      const a = create.call(this);
      analysers.push(a);
      return a;
    };
  }
}
const toneIns = [];
function toneEntered(now) {
  const a = analysers[0];
  if (!a) return;
  const buf = new Float32Array(a.fftSize);
  a.getFloatTimeDomainData(buf);
  const first = buf.findIndex((v) => Math.abs(v) > 0.02);
  if (first >= 0) toneIns.push(now - ((buf.length - first) / a.context.sampleRate) * 1000);
}
{
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vozimbra;
  if (handler) {
    const post = handler.postMessage.bind(handler);
    let prev = 0;
    handler.postMessage = (message) => {
      if (message && message.cmd === 'obs_levels') {
        const level = JSON.parse(message.args).level;
        if (prev === 0 && level > 0) {
          const now = Date.now();
          relayRises.push(now);
          toneEntered(now);
        }
        prev = level;
      }
      return post(message);
    };
  }
}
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
  report('relays', relayRises);
  report('toneIns', toneIns);
  report('done', true);
});`;

// In the broadcast page: rising edges of the received level and the animation frames.
const PAGE_SCRIPT = () => {
  window.__rises = [];
  window.__frames = [];
  const Source = window.EventSource;
  window.EventSource = class extends Source {
    constructor(...args) {
      super(...args);
      let prev = 0;
      this.addEventListener('levels', (e) => {
        const level = Number(String(e.data).split(',')[0]);
        if (prev === 0 && level > 0) window.__rises.push(Date.now());
        prev = level;
      });
    }
  };
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (cb) => raf((t) => { window.__frames.push(Date.now()); cb(t); });
};

// Lines "VZTRACE levels <stage> <wall ms> <level>" from the app's level trace.
function traceRises(stderr, stage) {
  const out = [];
  let prev = 0;
  for (const line of stderr.split('\n')) {
    const m = /^VZTRACE levels (\w+) ([\d.]+) ([\d.]+)/.exec(line);
    if (!m || m[1] !== stage) continue;
    const level = Number(m[3]);
    if (prev === 0 && level > 0) out.push(Number(m[2]));
    prev = level;
  }
  return out;
}

// The pages' clocks give whole milliseconds: a stage may read up to 1 ms before the last.
const firstAfter = (xs, t) => xs.find((x) => x >= t - 1);

const display = await Display.start();
let browser;
let app;
try {
  app = await startApp(display, { script: SCRIPT, env: { VOZIMBRA_MOCK_MEDIA: '1', VOZIMBRA_TRACE_LEVELS: '1' } });
  const url = (await app.waitFor('url', { timeout: 30000 })).value;
  browser = await launch({ args: ['--autoplay-policy=no-user-gesture-required'] });
  const { page } = browser;
  await page.addInitScript(PAGE_SCRIPT);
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
  const { rises, frames } = await page.evaluate(() => ({ rises: window.__rises, frames: window.__frames }));
  const relays = (await app.waitFor('relays')).value;
  const toneIns = (await app.waitFor('toneIns')).value;
  const stages = {
    'tone enters the audio graph': toneIns,
    'main page relays the level': relays,
    'server takes it': traceRises(app.stderr, 'taken'),
    'server writes the event': traceRises(app.stderr, 'written'),
    'page receives the event': rises,
  };
  const lat = [];
  const fromGraph = []; // the same, from the tone entering the main page's audio graph
  const steps = Object.fromEntries([...Object.keys(stages), 'page frame after it', 'image change (less attack)'].map((k) => [k, []]));
  for (const on of onsets) {
    const open = changes.find((t) => t >= on);
    if (open === undefined || open - on >= 600) continue;
    lat.push(open - on);
    const toneIn = firstAfter(toneIns, on);
    if (toneIn !== undefined && toneIn <= open) fromGraph.push(open - Math.max(toneIn, on));
    let prev = on;
    let ok = true;
    for (const [name, times] of Object.entries(stages)) {
      const t = firstAfter(times, prev);
      if (t === undefined || t > open) { ok = false; break; }
      steps[name].push(Math.max(0, t - prev));
      prev = Math.max(t, prev);
    }
    if (!ok) continue;
    const frame = firstAfter(frames, prev);
    if (frame === undefined || frame > open) continue;
    steps['page frame after it'].push(Math.max(0, frame - prev));
    steps['image change (less attack)'].push(open - frame - ATTACK_MS);
  }
  console.log('Broadcast voice to mouth: tone into the main window (mock microphone) → relay → broadcast server →');
  console.log('  event stream → broadcast page in Chromium → first avatar image change (goal: ≤ 45 ms beyond the attack)');
  if (lat.length < ONSETS / 2) {
    console.log(`  only ${lat.length} of ${onsets.length} onsets opened the mouth (${changes.length} image changes seen)`);
    console.log(`  sounding rises seen: ${Object.entries(stages).map(([k, v]) => `${k} ${v.length}`).join(' · ')} · ${frames.length} page frames`
      + ` · ${app.reports.find((r) => r.tag === 'tracks')?.value ?? 0} microphone tracks`);
  } else {
    const m = median(lat);
    console.log(`  attackMs ${ATTACK_MS}: median ${m.toFixed(1)} ms · range ${Math.min(...lat).toFixed(0)}..${Math.max(...lat).toFixed(0)} ms`
      + ` · ${lat.length} of ${onsets.length} onsets`);
    console.log('  stage breakdown, median ms from the stage before (the first from the onset):');
    for (const [name, xs] of Object.entries(steps)) {
      const text = xs.length ? `${median(xs).toFixed(1).padStart(6)} · range ${Math.min(...xs).toFixed(0)}..${Math.max(...xs).toFixed(0)} · ${xs.length} onsets` : '     - (not seen)';
      console.log(`    ${name.padEnd(30)}${text}`);
    }
    console.log(`  from enabling the mock microphone's track (its delivery included): ${(m - ATTACK_MS).toFixed(1)} ms beyond the attack`);
    if (fromGraph.length >= ONSETS / 2) {
      const g = median(fromGraph) - ATTACK_MS;
      console.log(`summary: broadcast voice-to-mouth ${g.toFixed(1)} ms beyond attack (median of ${fromGraph.length} onsets, from the tone entering the main page's audio graph; goal ≤ 45)`);
    } else {
      console.log(`  the tone's entry into the audio graph was read at only ${fromGraph.length} onsets`);
    }
  }
} finally {
  if (browser) await browser.close();
  if (app) await app.cleanup();
  await display.stop();
}
