// Shared by every page: element lookup and small helpers, the command bridge, the
// project model, storage, audio and the camera filter.
export * from './dom.js';
export * from './bridge.js';
export * from './model.js';
export * from './mesh.js';
export * from './storage.js';
export * from './camera.js';
export * from './audio.js';
export * from './avatarFile.js';
export * from './hands.js';
