// A private sound server for the benches that run the app on air for a long time: a
// PulseAudio daemon in a directory of its own, with one capture device fed from a pipe
// with a voice-like tone (a burst every so often) and an output that discards what it
// is given. The app then captures through the same road as on a user's desktop (the
// web view's PulseAudio source), not through the web view's mock capture device, which
// is a test double with memory of its own that grows the longer it runs.
import { spawn } from 'node:child_process';
import { createWriteStream, existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const RATE = 48000;
const CHUNK_MS = 20;

/**
 * Starts the daemon and the tone: `onMs` of a 220 Hz tone every `periodMs`. Resolves
 * with the environment the app needs to reach it, and `stop`.
 */
export async function startSoundServer({ onMs = 250, periodMs = 750 } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'vz-sound-'));
  const fifo = join(dir, 'voz.pcm');
  const socket = join(dir, 'native');
  writeFileSync(join(dir, 'server.pa'), [
    `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
    'load-module module-null-sink sink_name=saida',
    `load-module module-pipe-source source_name=voz file=${fifo} format=s16le rate=${RATE} channels=1`
      + ' source_properties=device.description=Microfone',
    'set-default-sink saida',
    'set-default-source voz',
    '',
  ].join('\n'));
  const env = { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir, XDG_CONFIG_HOME: dir };
  const daemon = spawn('pulseaudio', ['--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no',
    '--disable-shm=yes', `--file=${join(dir, 'server.pa')}`, '--log-target=stderr', '--log-level=error'],
  { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  daemon.stderr.on('data', (d) => { log += d; });
  let exited = false;
  daemon.on('exit', () => { exited = true; });
  // Not installed: the spawn fails with an error event, and the bench that asked ends
  // cleanly with it instead of leaving its display behind.
  daemon.on('error', (error) => { log += error.message; exited = true; });
  const ready = Date.now() + 20000;
  // The daemon makes the pipe itself.
  while (!existsSync(socket) || !existsSync(fifo)) {
    if (exited || Date.now() > ready) {
      daemon.kill();
      rmSync(dir, { recursive: true, force: true });
      throw new Error(`the sound server did not start: ${log.trim() || 'no socket'}`);
    }
    await sleep(50);
  }

  // The pipe is fed by the wall clock, a chunk at a time, so the device delivers sound
  // at its rate however the daemon reads it.
  const out = createWriteStream(fifo);
  out.on('error', () => {});
  const perChunk = (RATE * CHUNK_MS) / 1000;
  const started = Date.now();
  let written = 0;
  let stopped = false;
  const feed = async () => {
    while (!stopped) {
      const due = Math.floor(((Date.now() - started) * RATE) / 1000) + perChunk;
      while (written < due) {
        const chunk = Buffer.alloc(perChunk * 2);
        for (let i = 0; i < perChunk; i++) {
          const t = (written + i) / RATE;
          const on = (t * 1000) % periodMs < onMs;
          chunk.writeInt16LE(on ? Math.round(12000 * Math.sin(2 * Math.PI * 220 * t)) : 0, i * 2);
        }
        written += perChunk;
        if (!out.write(chunk)) await new Promise((r) => out.once('drain', r));
      }
      await sleep(CHUNK_MS);
    }
  };
  const feeding = feed();

  return {
    env: { PULSE_SERVER: `unix:${socket}` },
    async stop() {
      // The feed ends at its next turn; one waiting on a full pipe ends with the pipe.
      stopped = true;
      feeding.catch(() => {});
      out.destroy();
      if (!exited) {
        const gone = new Promise((r) => daemon.once('exit', r));
        daemon.kill();
        await Promise.race([gone, sleep(10000)]);
      }
      rmSync(dir, { recursive: true, force: true, maxRetries: 3 });
    },
  };
}

/**
 * The microphone of the benches on air: this server's, or with `VZ_SOAK_MIC=mock` the
 * web view's mock capture device. Resolves with the app's environment for it, a label
 * for the report, and `stop`.
 */
export async function onAirMicrophone() {
  if (process.env.VZ_SOAK_MIC === 'mock') {
    return { env: { VOZIMBRA_MOCK_MEDIA: '1' }, label: 'the mock microphone', stop: async () => {} };
  }
  const server = await startSoundServer();
  return { env: server.env, label: 'a microphone of a private sound server', stop: server.stop };
}
