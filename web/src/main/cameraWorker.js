// The camera worker, named here so that the build packs it once
// (assets/camera.worker-<hash>.js) for whichever page starts it.
export function createCameraWorker() {
  return new Worker(new URL('../camera.worker.js', import.meta.url), { type: 'module' });
}
