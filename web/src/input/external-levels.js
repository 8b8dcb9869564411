// Voice levels measured by another window (the stage page follows the main window's
// audio file, the broadcast page every voice it measures). They live beside the
// page's own measurement, which answers with them when their mode applies, so there
// is one state; this module names them for the pages.
export { setExternalLevelMode, setExternalLevels } from './audio.js';
