// Voice to mouth: from the onset of a tone in a fake microphone to the first engine
// frame whose mouth step opens. Median of 20 onsets, with the default settings and
// with the attack at its minimum (0 ms). The attack is a deliberate debounce, so the
// figure that counts is the latency beyond attackMs. The onset is when the tone
// entered the audio graph, read back from the analyser window; the delay before that
// (capture buffering) is outside the page's reach. Printed, never asserted.
// Goal: at most 30 ms beyond the attack.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { serveDev, launch } from '../tests/page/harness.mjs';

const ONSETS = 20;
const dir = mkdtempSync(join(tmpdir(), 'vz-voice-'));
const wav = join(dir, 'bursts.wav');
// 0.25 s of a 220 Hz tone at half scale, then 0.5 s of silence, repeated.
execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', wav,
  'synth', '0.25', 'sine', '220', 'vol', '0.5', 'pad', '0', '0.5', 'repeat', String(ONSETS + 10)]);

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };

const server = await serveDev();
const browser = await launch({ audio: wav, webgl: false, args: ['--autoplay-policy=no-user-gesture-required'] });
try {
  const { page } = browser;
  await page.goto(server.url + '/tests/page/fixtures/engine.html');
  await page.waitForFunction(() => document.body.dataset.ready === '1');
  await page.evaluate(() => window.__vz.useAvatar('user', { settings: { source: 'mic' } }));
  await page.evaluate(async () => {
    const audio = await import('/web/src/core/audio.js');
    await audio.startMic(() => {});
    await audio.audioState.context.resume();
    const { analyser, context } = audio.audioState;
    const buf = new Float32Array(analyser.fftSize);
    const log = { onsets: [], opens: [] };
    window.__voiceLog = log;
    let armed = false;
    let prev = 0;
    // Runs in each engine frame right after the engine's own measurement, so it sees
    // the same analyser window. The onset's age is the part of that window that
    // already holds the tone: the time since the tone entered the audio graph.
    window.__onFrame = (state) => {
      const now = performance.now();
      analyser.getFloatTimeDomainData(buf);
      let first = -1;
      for (let i = 0; i < buf.length; i++) if (Math.abs(buf[i]) > 0.02) { first = i; break; }
      if (first < 0) armed = true;
      else if (armed) {
        armed = false;
        log.onsets.push(now - ((buf.length - first) / context.sampleRate) * 1000);
      }
      if (prev === 0 && state.level > 0) log.opens.push(now);
      prev = state.level;
    };
  });
  console.log('Voice to mouth, tone onset → first open frame (goal: ≤ 30 ms beyond attackMs)');
  for (const attackMs of [70, 0]) {
    const result = await page.evaluate(async ({ attackMs, onsets }) => {
      const { input } = window.__vz;
      input.currentSettings().attackMs = attackMs;
      const log = window.__voiceLog;
      log.onsets.length = 0;
      log.opens.length = 0;
      await new Promise((ok) => {
        const t = setInterval(() => { if (log.onsets.length > onsets + 1) { clearInterval(t); ok(); } }, 100);
      });
      const lat = [];
      for (const on of log.onsets.slice(1, onsets + 1)) {
        const open = log.opens.find((t) => t >= on);
        if (open !== undefined && open - on < 600) lat.push(open - on);
      }
      return lat;
    }, { attackMs, onsets: ONSETS });
    const m = median(result);
    console.log(`attackMs ${String(attackMs).padStart(3)}: median ${m.toFixed(1)} ms (${(m - attackMs).toFixed(1)} ms beyond the attack)`
      + ` · range ${Math.min(...result).toFixed(1)}..${Math.max(...result).toFixed(1)} ms · ${result.length} onsets`);
  }
} finally {
  await browser.close();
  await server.close();
  rmSync(dir, { recursive: true, force: true });
}
