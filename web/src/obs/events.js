// What the broadcast page makes of its address and of the server's events: kept
// apart from the page so that node can check it without a DOM or the engine.

const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]']);

/**
 * The server the page talks to, from the query parameter srv: the origin of an
 * http address on this machine, or empty for the page's own origin. Anything else
 * is ignored, so a crafted link cannot point the page at another machine.
 */
export function serverBaseOf(search) {
  const srv = new URLSearchParams(search).get('srv');
  if (!srv) return '';
  let url;
  try {
    url = new URL(srv);
  } catch {
    return '';
  }
  if (url.protocol !== 'http:' || !LOOPBACK.has(url.hostname)) return '';
  return url.origin;
}

export function imagePath(id) {
  return '/api/img/' + encodeURIComponent(id);
}

const numberOf = (text) => (text === undefined || text.trim() === '' ? NaN : Number(text));

/** "level,centroid" → {level, centroid}; null when the level is not a number. */
export function parseLevels(data) {
  const [a, b] = String(data).split(',');
  const level = numberOf(a);
  if (!Number.isFinite(level)) return null;
  const centroid = numberOf(b);
  return { level, centroid: Number.isFinite(centroid) ? centroid : 0.5 };
}

/** A pose as JSON text; text that does not parse gives null (the neutral pose). */
export function parseCamera(data) {
  try {
    return JSON.parse(data);
  } catch {
    return null;
  }
}

/** An input frame as JSON text, as {frame}; null when it does not parse. */
export function parseInput(data) {
  try {
    return { frame: JSON.parse(data) };
  } catch {
    return null;
  }
}

/**
 * Wraps an asynchronous reload so that one runs at a time: calls during a run share
 * it and cause exactly one more run after it, which sees the newest state.
 */
export function coalesce(run) {
  let running = null;
  let again = false;
  const reload = async () => {
    if (running) {
      again = true;
      return running;
    }
    running = Promise.resolve().then(run);
    try {
      await running;
    } finally {
      running = null;
    }
    if (again) {
      again = false;
      await reload();
    }
  };
  return reload;
}
