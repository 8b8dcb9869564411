// Voice levels measured by another window: the stage page follows the main window's
// audio file, the broadcast page every voice the main window measures.

const external = { mode: false, level: 0, centroid: 0.5, at: null };

/** "file", "all", or false for off. */
export function setExternalLevelMode(mode) {
  external.mode = mode === 'file' || mode === 'all' ? mode : false;
}

/** Stores the latest received level and centroid with their arrival time. */
export function setExternalLevels(level, centroid, now = performance.now()) {
  external.level = level;
  external.centroid = centroid;
  external.at = now;
}

/**
 * The external levels that stand in for this page's own measurement under the voice
 * source `source`, or null when this page measures by itself. Levels older than
 * 250 ms count as silence, so a window that stops sending closes the mouth.
 */
export function externalLevelsFor(source, now = performance.now()) {
  const applies = (external.mode === 'file' && source === 'file') || (external.mode === 'all' && source !== 'sim');
  if (!applies) return null;
  if (external.at !== null && now - external.at < 250) return { level: external.level, centroid: external.centroid };
  return { level: 0, centroid: 0.5 };
}
