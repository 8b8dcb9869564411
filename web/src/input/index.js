// Shared by every page: element lookup and small helpers. The command bridge, the
// project model, storage, audio and the camera filter join this module.
export * from './dom.js';
export * from './model.js';
export * from './mesh.js';
export * from './storage.js';
export * from './camera.js';
export * from './audio.js';
export * from './external-levels.js';
