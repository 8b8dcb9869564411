// Face tracking off the page's thread: one face landmarker, fed small camera frames by
// the main window's camera mode, answering each with a face sample. The runtime and
// the model come from the embedded "/camera/" folder; frames never leave the worker.
import { FaceLandmarker, FilesetResolver } from '@mediapipe/tasks-vision';
import { cameraMessageHandler } from './core/faceSample.js';

async function createLandmarker(root) {
  // The module build of the runtime: a module worker has no importScripts, and the
  // pages have no SharedArrayBuffer, so it runs single-threaded with SIMD.
  const files = await FilesetResolver.forVisionTasks(`${root}wasm`, true);
  return FaceLandmarker.createFromOptions(files, {
    baseOptions: { modelAssetPath: `${root}face_landmarker.task`, delegate: 'CPU' },
    runningMode: 'VIDEO',
    numFaces: 1,
    // The bundled model has no blendshapes; the scores are derived from the landmarks.
    outputFaceBlendshapes: false,
    minFaceDetectionConfidence: 0.65,
    minFacePresenceConfidence: 0.65,
    minTrackingConfidence: 0.65,
  });
}

// Asked only after a failure: whether this thread can have a WebGL context at all.
function hasWebGL() {
  try {
    return Boolean(new OffscreenCanvas(1, 1).getContext('webgl2') || new OffscreenCanvas(1, 1).getContext('webgl'));
  } catch {
    return false;
  }
}

const handle = cameraMessageHandler({ createLandmarker, hasWebGL, post: (msg) => self.postMessage(msg) });
self.onmessage = (event) => { handle(event.data); };
