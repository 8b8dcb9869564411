// The hidden page of the camera's face tracker, in a web process of its own: it runs
// the camera worker for the main page, which sends it frames over a BroadcastChannel
// (main/tracker.js). It shows nothing and holds nothing else, so the worker always
// gets WebGL here.
import { createCameraWorker } from './main/cameraWorker.js';
import { serveTracker, TRACKER_CHANNEL } from './main/tracker.js';

serveTracker({
  channel: () => new BroadcastChannel(TRACKER_CHANNEL),
  id: `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`,
  createWorker: createCameraWorker,
  bitmap: (width, height, pixels) => createImageBitmap(new ImageData(new Uint8ClampedArray(pixels.buffer ?? pixels), width, height)),
});
