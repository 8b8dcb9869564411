// The avatar engine.
export const ENGINE_READY = true;
