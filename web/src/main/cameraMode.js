// The main window's camera mode without the page around it: starting and stopping the
// camera worker and the camera, feeding the worker one small frame at a time, and
// turning its answers into poses. Everything outside (worker, camera, video, frame
// grabbing, clock, timers, where poses go) comes in through `env`, so the whole road
// runs in node on a fake clock.
import { CameraFilter, DEFAULT_POSE } from '../core/camera.js';
import { percentText } from '../core/dom.js';

export const CAMERA_TEXTS = Object.freeze({
  off: 'Câmera desligada.',
  preparing: 'Preparando rastreamento local…',
  waiting: 'Aguardando acesso à câmera…',
  searching: 'Procurando seu rosto…',
  calibrating: 'Calibrando: olhe para a frente e fique parado.',
  tracking: 'Acompanhando seu rosto.',
  noFace: 'Rosto não encontrado. Olhe para a câmera.',
  unplugged: 'A câmera foi desconectada.',
  slow: 'Rastreamento lento ou interrompido. Tente ligar novamente.',
  failed: 'O rastreamento falhou. Tente ligar novamente.',
  noWebGL: 'O rastreamento precisa de WebGL, indisponível neste computador. Atualize o driver de vídeo e tente novamente.',
  crashed: 'O rastreador parou. Tente ligar novamente.',
  listFailed: 'Não foi possível listar as câmeras.',
  // Reasons of a failed start, turned into the generic text by cameraErrorText.
  readyTimeout: 'Tempo de inicialização excedido.',
  unavailable: 'Rastreador indisponível.',
  cancelled: 'Cancelado',
});

const ERROR_TEXTS = Object.freeze({
  NotAllowedError: 'Acesso à câmera não autorizado. Libere a câmera nas permissões do sistema.',
  NotFoundError: 'Nenhuma câmera encontrada.',
  NotReadableError: 'A câmera está ocupada ou indisponível. Feche outros programas que usam a câmera.',
});
const GENERIC_ERROR = 'Não foi possível iniciar o rastreamento. Verifique a câmera e tente novamente.';

/** The status text for a failed start or frame, by the error's name. */
export function cameraErrorText(error) {
  const name = error && typeof error === 'object' ? error.name : undefined;
  return Object.hasOwn(ERROR_TEXTS, String(name)) ? ERROR_TEXTS[name] : GENERIC_ERROR;
}

export const FRAME_INTERVAL_MS = 66;
export const READY_TIMEOUT_MS = 30000;
export const FRAME_TIMEOUT_MS = 5000;
export const FRAME_WIDTH = 320;
export const FRAME_HEIGHT = 240;
// The first result has no previous one to measure from: one frame interval.
const FIRST_DT_S = 0.066;
// A video element with a current frame (HAVE_CURRENT_DATA).
const HAVE_CURRENT_DATA = 2;

/** What getUserMedia is asked for: video only, near 640 x 480 at 20 frames per second. */
export function cameraConstraints(deviceId) {
  const video = { width: { ideal: 640 }, height: { ideal: 480 }, frameRate: { ideal: 20, max: 24 } };
  if (deviceId) video.deviceId = { exact: deviceId };
  return { video, audio: false };
}

/**
 * How the section shows `settings` (the project's camera settings) and `status`.
 */
export function cameraControlsView(settings, status) {
  const busy = status.running || status.loading;
  return {
    head: settings.head === true,
    eyes: settings.eyes === true,
    mirror: settings.mirror === true,
    mouth: settings.mouth === 'camera' ? 'camera' : 'audio',
    intensity: settings.intensity,
    smoothing: settings.smoothing,
    intensityText: percentText(settings.intensity),
    smoothingText: percentText(settings.smoothing),
    toggleText: status.loading ? 'Cancelar' : status.running ? 'Desligar câmera' : 'Ligar câmera',
    calibrateDisabled: !status.running,
    deviceDisabled: busy,
    statusText: status.text,
    stateText: status.loading ? 'Ligando…' : status.running ? 'Ligada' : 'Desligada',
    stateOn: busy,
  };
}

/**
 * The options of the camera list from enumerateDevices: the default camera, then each
 * video input that has an id, by its label or by its place among the video inputs.
 */
export function cameraDeviceOptions(devices) {
  const options = [{ value: '', label: 'Câmera padrão' }];
  const inputs = (Array.isArray(devices) ? devices : []).filter((d) => d && d.kind === 'videoinput');
  inputs.forEach((d, i) => {
    if (!d.deviceId) return;
    options.push({ value: d.deviceId, label: d.label || `Câmera ${i + 1}` });
  });
  return options;
}

/**
 * The camera mode. `env`:
 *   createWorker()         a new camera worker (postMessage, terminate, onmessage, onerror)
 *   workerRoot()           absolute address of the "/camera/" folder, for "init"
 *   openCamera(constraints) → Promise<MediaStream>
 *   createVideo()          a detached video element (muted, autoplay, inline)
 *   grabFrame(video)       → Promise<ImageBitmap> of FRAME_WIDTH x FRAME_HEIGHT
 *   publish(pose)          hands a pose to every view
 *   cameraSettings()       the current project's camera settings
 *   now()                  the performance clock, ms
 *   setTimeout, clearTimeout, setInterval, clearInterval
 */
export function createCameraMode(env) {
  const filter = new CameraFilter();
  const listeners = new Set();
  let status = { running: false, loading: false, text: CAMERA_TEXTS.off };

  // Raised by every stop. A start and every handler it installs act only while the
  // number they began with is current: cancelling, restarting and late answers all
  // come down to this one check.
  let run = 0;
  let worker = null;
  let stream = null;
  let video = null;
  let timer = null;
  let cancelStart = null;

  let inFlight = false;
  let sentAt = 0;
  let lastVideoTime = -1;
  let lastResultAt = 0;

  function setStatus(next) {
    if (next.running === status.running && next.loading === status.loading && next.text === status.text) return;
    status = { running: next.running, loading: next.loading, text: next.text };
    for (const fn of listeners) fn(status);
  }

  function stopCamera(text = CAMERA_TEXTS.off) {
    run += 1;
    if (cancelStart) {
      const cancel = cancelStart;
      cancelStart = null;
      cancel();
    }
    if (timer !== null) {
      env.clearInterval(timer);
      timer = null;
    }
    if (worker) {
      try { worker.terminate(); } catch { /* already gone */ }
      worker = null;
    }
    if (stream) {
      for (const track of stream.getTracks()) track.stop();
      stream = null;
    }
    if (video) {
      try { video.pause(); } catch { /* never played */ }
      video.srcObject = null;
      video = null;
    }
    inFlight = false;
    lastVideoTime = -1;
    filter.reset();
    env.publish({ ...DEFAULT_POSE });
    setStatus({ running: false, loading: false, text });
  }

  function onResult(sample) {
    inFlight = false;
    const now = env.now();
    const dt = lastResultAt ? (now - lastResultAt) / 1000 : FIRST_DT_S;
    lastResultAt = now;
    const pose = filter.update(sample ?? null, env.cameraSettings(), dt);
    env.publish(pose);
    let text = CAMERA_TEXTS.noFace;
    if (filter.calibrating) text = CAMERA_TEXTS.calibrating;
    else if (pose.face) text = CAMERA_TEXTS.tracking;
    setStatus({ running: true, loading: false, text });
  }

  // Creates the worker of run `myRun` and resolves once it says "ready".
  function startWorker(myRun) {
    return new Promise((resolve, reject) => {
      let waiting = true;
      let readyTimer = null;
      const settle = () => {
        waiting = false;
        if (readyTimer !== null) env.clearTimeout(readyTimer);
        readyTimer = null;
        cancelStart = null;
      };
      const fail = (error) => {
        if (!waiting) return;
        settle();
        reject(error);
      };
      const w = env.createWorker();
      worker = w;
      readyTimer = env.setTimeout(() => fail(new Error(CAMERA_TEXTS.readyTimeout)), READY_TIMEOUT_MS);
      cancelStart = () => fail(new DOMException(CAMERA_TEXTS.cancelled, 'AbortError'));
      w.onerror = (event) => {
        event?.preventDefault?.();
        if (myRun !== run) return;
        if (waiting) fail(new Error(CAMERA_TEXTS.unavailable));
        else if (status.running) stopCamera(CAMERA_TEXTS.crashed);
      };
      w.onmessage = (event) => {
        if (myRun !== run) return;
        const msg = event?.data;
        if (!msg || typeof msg !== 'object') return;
        if (msg.type === 'ready') {
          if (!waiting) return;
          settle();
          resolve();
        } else if (msg.type === 'error') {
          fail(new Error(String(msg.message)));
          stopCamera(msg.reason === 'webgl' ? CAMERA_TEXTS.noWebGL : CAMERA_TEXTS.failed);
        } else if (msg.type === 'result') {
          onResult(msg.sample);
        }
      };
      w.postMessage({ type: 'init', root: env.workerRoot() });
    });
  }

  function tick(myRun) {
    if (myRun !== run) return;
    const now = env.now();
    if (inFlight) {
      if (now - sentAt > FRAME_TIMEOUT_MS) stopCamera(CAMERA_TEXTS.slow);
      return;
    }
    if (!video || video.readyState < HAVE_CURRENT_DATA || video.currentTime === lastVideoTime) return;
    inFlight = true;
    lastVideoTime = video.currentTime;
    sentAt = now;
    let grabbing;
    try {
      grabbing = Promise.resolve(env.grabFrame(video));
    } catch (error) {
      grabbing = Promise.reject(error);
    }
    grabbing.then((bitmap) => {
      if (myRun !== run) {
        bitmap?.close?.();
        return;
      }
      worker.postMessage({ type: 'frame', bitmap, time: env.now() }, [bitmap]);
    }).catch((error) => {
      if (myRun === run) stopCamera(cameraErrorText(error));
    });
  }

  async function startCamera(deviceId = '') {
    stopCamera();
    const myRun = run;
    setStatus({ running: false, loading: true, text: CAMERA_TEXTS.preparing });
    try {
      await startWorker(myRun);
      if (myRun !== run) return;

      setStatus({ running: false, loading: true, text: CAMERA_TEXTS.waiting });
      const opened = await env.openCamera(cameraConstraints(deviceId));
      if (myRun !== run) {
        for (const track of opened.getTracks()) track.stop();
        return;
      }
      stream = opened;
      video = env.createVideo();
      video.srcObject = opened;
      await video.play();
      if (myRun !== run) return;

      const track = opened.getVideoTracks()[0];
      track?.addEventListener('ended', () => {
        if (myRun === run) stopCamera(CAMERA_TEXTS.unplugged);
      });
      lastResultAt = 0;
      setStatus({ running: true, loading: false, text: CAMERA_TEXTS.searching });
      timer = env.setInterval(() => tick(myRun), FRAME_INTERVAL_MS);
      tick(myRun);
    } catch (error) {
      if (myRun === run) stopCamera(cameraErrorText(error));
    }
  }

  function calibrateCamera() {
    if (!status.running) return;
    filter.calibrate();
    setStatus({ ...status, text: CAMERA_TEXTS.calibrating });
  }

  return {
    startCamera,
    stopCamera,
    calibrateCamera,
    get status() { return status; },
    /** Calls `fn(status)` after every change of the status. */
    onStatus(fn) { listeners.add(fn); },
    filter,
  };
}
