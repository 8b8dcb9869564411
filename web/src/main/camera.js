// The "Modo Câmera" section of the extras tab: the camera list, the switch and the
// calibration button, the status line and the camera settings, bound to the camera
// mode (cameraMode.js) in the page's real worker, camera and video.
import { $ } from '../core/dom.js';
import { getProject, SLIDER_RANGES } from '../core/model.js';
import { saveProject } from '../core/storage.js';
import { inApp, onTrackerEnded, trackerClose, trackerOpen } from '../core/bridge.js';
import { createCameraWorker } from './cameraWorker.js';
import { createTrackerWorker, TRACKER_CHANNEL } from './tracker.js';
import {
  createCameraMode, cameraControlsView, cameraDeviceOptions, CAMERA_TEXTS, FRAME_WIDTH, FRAME_HEIGHT,
} from './cameraMode.js';

const rangeAttrs = (path) => {
  const { min, max, step } = SLIDER_RANGES[path];
  return `min="${min}" max="${max}" step="${step}"`;
};

const SECTION = `
<section class="feature-card camera-card" id="cameraBox" aria-labelledby="cameraTitle">
  <div class="feature-head">
    <h3 id="cameraTitle">Modo Câmera</h3>
    <span id="cameraState" class="feature-state">Desligada</span>
  </div>
  <p class="hint">O avatar acompanha a posição e a inclinação da sua cabeça. Processamento local: as imagens não são enviadas à internet. Desligado ao abrir o app.</p>
  <div class="field">
    <label class="section-title" for="cameraDevice">Câmera</label>
    <div class="camera-device">
      <select id="cameraDevice"><option value="">Câmera padrão</option></select>
      <button id="cameraRefresh" class="btn small" type="button">Atualizar lista</button>
    </div>
  </div>
  <div class="camera-actions">
    <button id="cameraToggle" class="btn primary" type="button">Ligar câmera</button>
    <button id="cameraCalibrate" class="btn" type="button" disabled>Calibrar posição</button>
  </div>
  <p id="cameraStatus" class="camera-status" role="status" aria-live="polite">Câmera desligada.</p>
  <details class="disclosure camera-settings">
    <summary>Ajustes da câmera</summary>
    <div class="camera-settings-body">
      <label class="camera-check"><input type="checkbox" id="cameraHead"><span>Acompanhar posição e inclinação</span></label>
      <label class="camera-check"><input type="checkbox" id="cameraEyes"><span>Acompanhar piscadas</span></label>
      <label class="camera-check"><input type="checkbox" id="cameraMirror"><span>Movimento espelhado</span></label>
      <div class="field">
        <label class="section-title" for="cameraMouth">Boca acompanha</label>
        <select id="cameraMouth">
          <option value="audio">Áudio da aba Voz</option>
          <option value="camera">Abertura da minha boca</option>
        </select>
      </div>
      <div class="field">
        <div class="camera-range-head">
          <label class="section-title" for="cameraIntensity">Intensidade</label>
          <output id="cameraIntensityOut" for="cameraIntensity">100%</output>
        </div>
        <input type="range" id="cameraIntensity" ${rangeAttrs('camera.intensity')} value="1">
      </div>
      <div class="field">
        <div class="camera-range-head">
          <label class="section-title" for="cameraSmoothing">Suavização</label>
          <output id="cameraSmoothingOut" for="cameraSmoothing">65%</output>
        </div>
        <input type="range" id="cameraSmoothing" ${rangeAttrs('camera.smoothing')} value="0.65">
      </div>
      <p class="hint">Calibre olhando para a frente e parado. Mais suavização reduz tremores. Avatares preparados com malha 2D giram a cabeça para os lados, com olhos e boca acompanhando o rosto e o corpo fixo. Cabeças sem malha usam inclinação leve. Nos demais, o desenho inteiro acompanha o rosto.</p>
    </div>
  </details>
</section>`;

// A 2-D canvas that turns a camera frame into pixels for the tracker page.
let frameCanvas = null;
function framePixels(bitmap) {
  if (!frameCanvas) frameCanvas = document.createElement('canvas').getContext('2d', { willReadFrequently: true });
  const c = frameCanvas.canvas;
  if (c.width !== bitmap.width || c.height !== bitmap.height) {
    c.width = bitmap.width;
    c.height = bitmap.height;
  }
  frameCanvas.drawImage(bitmap, 0, 0);
  return frameCanvas.getImageData(0, 0, c.width, c.height);
}

// In the app the worker runs in the hidden tracker page, out of the windows' web
// process, so that the windows keep WebGL for the head mesh (tracker.js). In a
// browser it is the page's own worker.
function createWorker() {
  if (!inApp()) return createCameraWorker();
  return createTrackerWorker({
    channel: () => new BroadcastChannel(TRACKER_CHANNEL),
    open: trackerOpen,
    close: trackerClose,
    ended: onTrackerEnded,
    pixels: framePixels,
    session: `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`,
  });
}

function createVideo() {
  const video = document.createElement('video');
  video.muted = true;
  video.autoplay = true;
  video.playsInline = true;
  return video;
}

/** The page's own worker, camera, video and clock for the camera mode. */
export function pageCameraEnv() {
  return {
    createWorker,
    // Our pages' origin is "vozimbra://localhost": resolve against the full address.
    workerRoot: () => new URL('/camera/', location.href).href,
    openCamera: (constraints) => navigator.mediaDevices.getUserMedia(constraints),
    createVideo,
    grabFrame: (video) => createImageBitmap(video, { resizeWidth: FRAME_WIDTH, resizeHeight: FRAME_HEIGHT }),
    now: () => performance.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (id) => clearTimeout(id),
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (id) => clearInterval(id),
  };
}

/**
 * Renders the section at the end of `container` (the extras tab) unless the page
 * already holds it, and returns its operations. `publishTo` receives each pose:
 * { setCameraPose, sendSync, obsCamera } (the engine, the other windows, the native
 * relay). `env` replaces parts of pageCameraEnv(); `enumerateDevices` lists devices.
 */
export function createCameraSection(container, {
  publishTo,
  env = {},
  enumerateDevices = () => navigator.mediaDevices.enumerateDevices(),
  win = globalThis,
} = {}) {
  if (!container.querySelector('#cameraBox')) container.insertAdjacentHTML('beforeend', SECTION);
  const box = container.querySelector('#cameraBox');
  const find = (id) => $('#' + id, box);
  const el = {
    state: find('cameraState'),
    device: find('cameraDevice'),
    refresh: find('cameraRefresh'),
    toggle: find('cameraToggle'),
    calibrate: find('cameraCalibrate'),
    status: find('cameraStatus'),
    head: find('cameraHead'),
    eyes: find('cameraEyes'),
    mirror: find('cameraMirror'),
    mouth: find('cameraMouth'),
    intensity: find('cameraIntensity'),
    intensityOut: find('cameraIntensityOut'),
    smoothing: find('cameraSmoothing'),
    smoothingOut: find('cameraSmoothingOut'),
  };

  const settings = () => getProject().settings.camera;
  const save = () => saveProject(getProject());

  /** One pose to every consumer: the preview's engine, the other windows, the relay. */
  function publishPose(pose) {
    publishTo.setCameraPose(pose);
    publishTo.sendSync({ t: 'camera', frame: pose });
    // The broadcast output misses a pose now and then; the views above still have it.
    try {
      Promise.resolve(publishTo.obsCamera(pose)).catch(() => {});
    } catch {
      // same as above
    }
  }

  const mode = createCameraMode({
    ...pageCameraEnv(),
    cameraSettings: settings,
    ...env,
    publish: publishPose,
  });

  function renderCameraControls() {
    const v = cameraControlsView(settings(), mode.status);
    el.head.checked = v.head;
    el.eyes.checked = v.eyes;
    el.mirror.checked = v.mirror;
    el.mouth.value = v.mouth;
    el.intensity.value = String(v.intensity);
    el.smoothing.value = String(v.smoothing);
    el.intensityOut.textContent = v.intensityText;
    el.smoothingOut.textContent = v.smoothingText;
    el.toggle.textContent = v.toggleText;
    el.calibrate.disabled = v.calibrateDisabled;
    el.device.disabled = v.deviceDisabled;
    el.status.textContent = v.statusText;
    el.state.textContent = v.stateText;
    el.state.classList.toggle('on', v.stateOn);
  }

  async function listCameras() {
    const chosen = el.device.value;
    try {
      const options = cameraDeviceOptions(await enumerateDevices());
      el.device.replaceChildren(...options.map(({ value, label }) => {
        const option = box.ownerDocument.createElement('option');
        option.value = value;
        option.textContent = label;
        return option;
      }));
      // A camera that has gone away leaves the default camera chosen, not a blank list.
      el.device.value = options.some((o) => o.value === chosen) ? chosen : '';
    } catch {
      el.status.textContent = CAMERA_TEXTS.listFailed;
    }
  }

  function setupCameraControls() {
    win.addEventListener('pagehide', () => mode.stopCamera());
    mode.onStatus(renderCameraControls);
    el.toggle.addEventListener('click', () => {
      if (mode.status.running || mode.status.loading) {
        mode.stopCamera();
        return;
      }
      void mode.startCamera(el.device.value).finally(listCameras);
    });
    el.calibrate.addEventListener('click', () => mode.calibrateCamera());
    el.refresh.addEventListener('click', () => { void listCameras(); });
    for (const key of ['head', 'eyes', 'mirror']) {
      el[key].addEventListener('change', () => {
        settings()[key] = el[key].checked;
        save();
      });
    }
    el.mouth.addEventListener('change', () => {
      settings().mouth = el.mouth.value === 'camera' ? 'camera' : 'audio';
      save();
    });
    for (const key of ['intensity', 'smoothing']) {
      el[key].addEventListener('input', () => {
        settings()[key] = Number(el[key].value);
        renderCameraControls();
        save();
      });
    }
    renderCameraControls();
  }

  return {
    setupCameraControls,
    renderCameraControls,
    listCameras,
    publishPose,
    startCamera: (deviceId) => mode.startCamera(deviceId),
    stopCamera: (text) => mode.stopCamera(text),
    calibrateCamera: () => mode.calibrateCamera(),
    get status() { return mode.status; },
  };
}
