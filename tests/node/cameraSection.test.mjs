// The "Modo Câmera" card over a DOM: its markup at the end of the extras tab, the
// settings it saves, the camera list, and the order in which a pose is handed out.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from 'happy-dom';
import { createCameraSection } from '../../web/src/main/camera.js';
import { getProject, setProject, normalizeProject } from '../../web/src/core/model.js';
import { loadProject, setSaveDisabled, setAfterSave } from '../../web/src/core/storage.js';
import { MemoryStorage } from './memory-storage.mjs';

let window;
let container;

beforeEach(() => {
  window = new Window();
  globalThis.document = window.document;
  globalThis.localStorage = new MemoryStorage();
  document.body.innerHTML = '<div id="tab-extras"><section class="feature-card" id="lifeBox"></section></div><div id="toast"></div>';
  container = document.getElementById('tab-extras');
  setSaveDisabled(false);
  setAfterSave(() => {});
  setProject(normalizeProject({}));
});

function section({ devices = async () => [], calls = [] } = {}) {
  const s = createCameraSection(container, {
    publishTo: {
      setCameraPose: (p) => calls.push(['engine', p]),
      sendSync: (m) => calls.push(['sync', m]),
      obsCamera: async (p) => { calls.push(['relay', p]); throw new Error('sem ponte'); },
    },
    enumerateDevices: devices,
    win: window,
  });
  s.setupCameraControls();
  return s;
}

const $ = (id) => container.querySelector('#' + id);

test('the card comes after the section before it, with the settings of the project', () => {
  getProject().settings.camera.intensity = 1.35;
  getProject().settings.camera.mirror = false;
  section();
  assert.deepEqual([...container.children].map((e) => e.id), ['lifeBox', 'cameraBox']);
  assert.equal($('cameraBox').getAttribute('aria-labelledby'), 'cameraTitle');
  assert.equal($('cameraTitle').textContent, 'Modo Câmera');
  assert.equal($('cameraStatus').getAttribute('role'), 'status');
  assert.equal($('cameraStatus').getAttribute('aria-live'), 'polite');
  assert.deepEqual([$('cameraIntensity').min, $('cameraIntensity').max, $('cameraIntensity').step], ['0', '2', '0.05']);
  assert.deepEqual([$('cameraSmoothing').min, $('cameraSmoothing').max, $('cameraSmoothing').step], ['0', '1', '0.05']);
  assert.equal($('cameraIntensityOut').textContent, '135%');
  assert.equal($('cameraSmoothingOut').textContent, '65%');
  assert.equal($('cameraMirror').checked, false);
  assert.equal($('cameraHead').checked, true);
  assert.deepEqual([...$('cameraMouth').options].map((o) => [o.value, o.textContent]),
    [['audio', 'Áudio da aba Voz'], ['camera', 'Abertura da minha boca']]);
  // A card already in the page is bound, not made twice.
  createCameraSection(container, { publishTo: {} });
  assert.equal(container.querySelectorAll('#cameraBox').length, 1);
});

test('settings changed in the card are saved at once', () => {
  section();
  const change = (id, type, set) => { set($(id)); $(id).dispatchEvent(new window.Event(type, { bubbles: true })); };
  change('cameraEyes', 'change', (el) => { el.checked = false; });
  change('cameraMouth', 'change', (el) => { el.value = 'camera'; });
  change('cameraSmoothing', 'input', (el) => { el.value = '0.2'; });
  assert.equal($('cameraSmoothingOut').textContent, '20%');
  const saved = loadProject().settings.camera;
  assert.deepEqual([saved.eyes, saved.mouth, saved.smoothing], [false, 'camera', 0.2]);
});

test('camera list: labels, the choice kept while it exists, and a failure in the status line', async () => {
  let list = [
    { kind: 'videoinput', deviceId: 'a', label: 'Webcam' },
    { kind: 'videoinput', deviceId: 'b', label: '' },
  ];
  let fail = false;
  const s = section({ devices: async () => { if (fail) throw new Error('x'); return list; } });
  await s.listCameras();
  assert.deepEqual([...$('cameraDevice').options].map((o) => o.textContent), ['Câmera padrão', 'Webcam', 'Câmera 2']);
  $('cameraDevice').value = 'b';
  await s.listCameras();
  assert.equal($('cameraDevice').value, 'b');
  list = list.slice(0, 1);
  await s.listCameras();
  assert.equal($('cameraDevice').value, '', 'a camera gone leaves the default chosen');
  fail = true;
  await s.listCameras();
  assert.equal($('cameraStatus').textContent, 'Não foi possível listar as câmeras.');
  assert.equal($('cameraDevice').options.length, 2);
});

test('a pose goes to the engine, then the other windows, then the relay, whose failure is ignored', async () => {
  const calls = [];
  const s = section({ calls });
  const pose = { active: true, face: false, x: 0, y: 0, roll: 0, mouth: 0, closed: false };
  s.publishPose(pose);
  await new Promise((ok) => setImmediate(ok));
  assert.deepEqual(calls, [['engine', pose], ['sync', { t: 'camera', frame: pose }], ['relay', pose]]);
});

test('the page going away stops the mode, which publishes the neutral pose', () => {
  const calls = [];
  section({ calls });
  window.dispatchEvent(new window.Event('pagehide'));
  assert.deepEqual(calls.map(([to, p]) => [to, to === 'sync' ? p.frame.active : p.active]),
    [['engine', false], ['sync', false], ['relay', false]]);
  assert.equal($('cameraStatus').textContent, 'Câmera desligada.');
});
