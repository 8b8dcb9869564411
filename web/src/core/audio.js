// The page's voice input: one audio context with one analyser, fed either by the
// microphone or by an audio file, and measured once per frame into a loudness level
// and a spectral centroid (dark to bright voice), both 0..1.
import { currentSettings, getProject } from './model.js';
import { saveProject } from './storage.js';

/** Labels of devices that carry the computer's own sound rather than a voice. */
export const LOOPBACK_LABEL = /stereo ?mix|mixagem est|mix est[eé]reo|what u hear|o que voc[eê] ouve|cable output|vb-?audio|voicemeeter|loopback|wave ?out|monitor of|sa[ií]da de [aá]udio|virtual/i;

const FFT_SIZE = 2048;
const BINS = FFT_SIZE / 2;
const EXTERNAL_FRESH_MS = 250;

export const audioState = {
  context: null,
  analyser: null,
  timeBuffer: null,
  frequencyBuffer: null,
  micStream: null,
  micNode: null,
  micLabel: '',
  fileElement: null,
  fileNode: null,
  fileUrl: null,
};

const stateListeners = [];

export function onAudioStateChange(listener) {
  stateListeners.push(listener);
}

export function audioContext() {
  if (audioState.context) return audioState.context;
  const Ctor = globalThis.AudioContext || globalThis.webkitAudioContext;
  if (!Ctor) return null;
  let context;
  try {
    context = new Ctor();
  } catch {
    return null;
  }
  const analyser = context.createAnalyser();
  analyser.fftSize = FFT_SIZE;
  analyser.smoothingTimeConstant = 0.3;
  audioState.timeBuffer = new Float32Array(FFT_SIZE);
  audioState.frequencyBuffer = new Uint8Array(BINS);
  context.onstatechange = () => {
    for (const listener of stateListeners) {
      try {
        listener();
      } catch (err) {
        console.error(err);
      }
    }
  };
  audioState.context = context;
  audioState.analyser = analyser;
  return context;
}

function resume(context) {
  try {
    Promise.resolve(context.resume()).catch(() => {});
  } catch {
    // The pages offer a click to resume.
  }
}

/** A suspended audio context needs a gesture: any press in the window resumes it. */
export function resumeAudioOnPress() {
  window.addEventListener('pointerdown', () => {
    if (audioState.context) resume(audioState.context);
  });
}

function namedError(name, message) {
  const err = new Error(message);
  err.name = name;
  return err;
}

// Every open, close and file switch takes a new turn; a microphone request that
// resolves after its turn has passed is closed again instead of joining the
// analyser, so a slow permission prompt cannot bring back a microphone the user
// has since switched away from.
let micTurn = 0;

function stopStream(stream) {
  for (const track of stream.getTracks()) {
    track.onended = null;
    track.stop();
  }
}

/** Opens the microphone into the analyser; resolves with the device label. */
export async function startMic(onEnded) {
  stopMic();
  pauseFile();
  const turn = micTurn;
  const context = audioContext();
  const media = globalThis.navigator?.mediaDevices;
  if (!context || typeof media?.getUserMedia !== 'function') throw namedError('NotSupportedError', 'sem suporte');
  const settings = currentSettings();
  const micId = settings.micId;
  const constraints = (deviceId) => {
    const audio = { echoCancellation: false, autoGainControl: false, noiseSuppression: settings.noiseSup };
    if (deviceId) audio.deviceId = { exact: deviceId };
    return { audio };
  };
  let stream;
  if (micId) {
    try {
      stream = await media.getUserMedia(constraints(micId));
    } catch {
      // The chosen device is gone: the system default stands in, the choice stays.
      stream = await media.getUserMedia(constraints(''));
    }
  } else {
    stream = await media.getUserMedia(constraints(''));
  }
  let label = stream.getAudioTracks()[0]?.label || '';
  if (!micId && LOOPBACK_LABEL.test(label)) {
    try {
      const devices = await media.enumerateDevices();
      const voice = devices.find((d) => d.kind === 'audioinput' && d.deviceId && d.deviceId !== 'default'
        && d.deviceId !== 'communications' && !LOOPBACK_LABEL.test(d.label));
      if (voice) {
        const better = await media.getUserMedia(constraints(voice.deviceId));
        stopStream(stream);
        stream = better;
        label = better.getAudioTracks()[0]?.label || voice.label;
        // Stored only for a request still wanted, and into the project in use now:
        // another avatar may have been loaded while the request waited.
        if (turn === micTurn) {
          currentSettings().micId = voice.deviceId;
          saveProject(getProject());
        }
      }
    } catch {
      // The loopback device stays in use; the pages warn about it.
    }
  }
  if (turn !== micTurn) {
    stopStream(stream);
    throw namedError('AbortError', 'microfone substituído');
  }
  audioState.micStream = stream;
  audioState.micLabel = label;
  const track = stream.getAudioTracks()[0];
  if (track) track.onended = onEnded ? () => onEnded() : null;
  const node = context.createMediaStreamSource(stream);
  node.connect(audioState.analyser);
  audioState.micNode = node;
  resume(context);
  return label;
}

export function stopMic() {
  micTurn++;
  if (audioState.micNode) {
    try {
      audioState.micNode.disconnect();
    } catch {
      // Already disconnected.
    }
    audioState.micNode = null;
  }
  if (audioState.micStream) {
    stopStream(audioState.micStream);
    audioState.micStream = null;
    audioState.micLabel = '';
  }
}

// Object URLs of files the element has left. The web view's media pipeline reads a long
// file in ranges, and a pipeline being torn down may still ask for one: revoked under
// it, that read fails. So a left URL is revoked once the element's new source has
// loaded or failed, when nothing reads the old one any more.
let leftUrls = [];

function revokeLeftUrls() {
  for (const url of leftUrls) URL.revokeObjectURL(url);
  leftUrls = [];
}

function mediaError(el) {
  const code = el.error?.code;
  return namedError(code === 4 ? 'NotSupportedError' : 'MediaError', el.error?.message || 'erro de mídia ' + (code ?? ''));
}

/**
 * Plays a file through the analyser and the speakers, once to the end. Resolves with
 * true once playback has begun, or with false when the platform holds it back until
 * a user gesture (the element's own controls then start it); rejects when there is
 * no audio or the file cannot be played, or with an AbortError when a newer file
 * replaced it first.
 */
export async function playFile(file, element) {
  const context = audioContext();
  if (!context) throw namedError('NotSupportedError', 'sem suporte');
  stopMic();
  if (!audioState.fileElement) {
    audioState.fileElement = element;
    const node = context.createMediaElementSource(element);
    node.connect(audioState.analyser);
    node.connect(context.destination);
    audioState.fileNode = node;
    element.addEventListener('loadedmetadata', revokeLeftUrls);
    element.addEventListener('error', revokeLeftUrls);
  }
  const el = audioState.fileElement;
  if (audioState.fileUrl) leftUrls.push(audioState.fileUrl);
  const url = URL.createObjectURL(file);
  audioState.fileUrl = url;
  el.src = url;
  resume(context);
  try {
    await el.play();
  } catch (err) {
    if (audioState.fileUrl !== url) throw namedError('AbortError', 'arquivo substituído');
    // Held back until a user gesture: the file itself is fine.
    if (err?.name === 'NotAllowedError' && !el.error) return false;
    throw el.error ? mediaError(el) : err;
  }
  if (audioState.fileUrl !== url) throw namedError('AbortError', 'arquivo substituído');
  // Failed between the start and this answer: a failure to start all the same.
  if (el.error) throw mediaError(el);
  return true;
}

/** Whether the element's `error` event is about the file now loaded (not one it has left). */
export function fileErrorIsCurrent() {
  const el = audioState.fileElement;
  return !!el && !!audioState.fileUrl && el.src === audioState.fileUrl;
}

export function pauseFile() {
  audioState.fileElement?.pause();
}

// ---- levels measured by another window ----

let externalMode = false;
let external = { level: 0, centroid: 0.5, at: -Infinity };

/** "file", "all", or false: when this page takes its levels from elsewhere. */
export function setExternalLevelMode(mode) {
  externalMode = mode === 'file' || mode === 'all' ? mode : false;
}

export function setExternalLevels(level, centroid) {
  external = { level, centroid, at: performance.now() };
}

function externalAnswer(source) {
  const applies = (externalMode === 'file' && source === 'file') || (externalMode === 'all' && source !== 'sim');
  if (!applies) return null;
  if (performance.now() - external.at < EXTERNAL_FRESH_MS) return { level: external.level, centroid: external.centroid };
  return { level: 0, centroid: 0.5 };
}

// ---- measurement ----

const unit = (v) => (v > 0 ? Math.min(1, v) : 0); // NaN gives 0

/** Loudness 0..1: -60 dB and below give 0, -5 dB and above give 1, linear in decibels. */
export function levelFromSamples(samples, gain) {
  let sum = 0;
  for (let i = 0; i < samples.length; i++) sum += samples[i] * samples[i];
  const rms = samples.length ? Math.sqrt(sum / samples.length) : 0;
  return unit((20 * Math.log10(rms * gain + 1e-9) + 60) / 55);
}

/** Spectral centroid of 250..4000 Hz mapped so that 700 Hz gives 0 and 2500 Hz gives 1. */
export function centroidFromSpectrum(bins, sampleRate) {
  const w = sampleRate / FFT_SIZE;
  const lo = Math.floor(250 / w);
  const hi = Math.min(BINS - 1, Math.ceil(4000 / w), bins.length - 1);
  let weighted = 0;
  let total = 0;
  for (let k = lo; k <= hi; k++) {
    weighted += bins[k] * k * w;
    total += bins[k];
  }
  if (total === 0) return 0.5;
  return unit((weighted / total - 700) / 1800);
}

export function measureLevel() {
  const settings = currentSettings();
  const ext = externalAnswer(settings.source);
  if (ext) return ext;
  const { analyser, context } = audioState;
  if (!analyser || !context) return null;
  analyser.getFloatTimeDomainData(audioState.timeBuffer);
  analyser.getByteFrequencyData(audioState.frequencyBuffer);
  return {
    level: levelFromSamples(audioState.timeBuffer, settings.gain),
    centroid: centroidFromSpectrum(audioState.frequencyBuffer, context.sampleRate),
  };
}

// ---- devices ----

export async function listMics() {
  try {
    const devices = await globalThis.navigator.mediaDevices.enumerateDevices();
    return devices.filter((d) => d.kind === 'audioinput')
      .map((d) => ({ deviceId: d.deviceId, label: d.label, kind: d.kind }));
  } catch {
    return [];
  }
}

/**
 * The entries of a microphone picker, {value, text}, from `listMics`: the system
 * default first, then every real device; loopback devices are marked.
 */
export function micPickerEntries(devices) {
  const entries = [{ value: '', text: 'Padrão do sistema' }];
  devices.forEach((d, n) => {
    if (!d.deviceId || d.deviceId === 'default' || d.deviceId === 'communications') return;
    let text = d.label || 'Microfone ' + (n + 1);
    if (LOOPBACK_LABEL.test(text)) text += ' (som do PC)';
    entries.push({ value: d.deviceId, text });
  });
  return entries;
}
