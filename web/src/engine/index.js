// The avatar engine.
export const ENGINE_READY = true;
export * from './layers.js';
export { TEMPLATE_SHEETS } from './sheets.js';
