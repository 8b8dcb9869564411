// The app's version: replaced at build time; unbundled (tests) it reads "dev".
export const APP_VERSION = typeof __APP_VERSION__ === 'string' ? __APP_VERSION__ : 'dev';
