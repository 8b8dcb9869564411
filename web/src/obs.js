// The broadcast page: the avatar alone on a transparent page that a broadcasting
// program loads from the local server. It runs its own engine and learns everything
// over HTTP: the project and images on request, levels, poses and project changes
// from the server's event stream. It writes nothing, anywhere.
import {
  setSaveDisabled, setExternalLevelMode, setExternalLevels, normalizeProject, setProject,
  imagesUsed, currentSettings,
} from './core/index.js';
import * as engine from './engine/index.js';
import { serverBaseOf, imagePath, parseLevels, parseCamera, parseInput, coalesce } from './obs/events.js';

const serverBase = serverBaseOf(location.search);
const NO_STORE = { cache: 'no-store' };

async function reloadOnce() {
  try {
    const answer = await fetch(serverBase + '/api/project', NO_STORE);
    if (!answer.ok) throw new Error('project ' + answer.status);
    const next = normalizeProject(await answer.json());
    try {
      // An id always names the same image: each is fetched once per page life.
      for (const id of imagesUsed(next)) {
        if (engine.hasImage(id)) continue;
        const image = await fetch(serverBase + imagePath(id), NO_STORE);
        if (image.ok) engine.registerImage(id, await image.blob());
      }
    } finally {
      // In place only with its images, in the same task as the built-in check below:
      // the engine then switches the whole avatar at once, never a part of it.
      setProject(next);
    }
  } catch {
    // Unreachable server or a body that is not JSON: the page keeps what it has.
  }
  engine.recomputeUsingBuiltin();
}

const reloadFromServer = coalesce(reloadOnce);

function takeInput(data) {
  if (!currentSettings().input.enabled) return;
  const parsed = parseInput(data);
  if (parsed) engine.setInputFrame(parsed.frame);
}

function connectEvents() {
  // The browser reconnects by itself; every connection begins with "project".
  const events = new EventSource(serverBase + '/api/events');
  events.addEventListener('project', () => {
    reloadFromServer();
  });
  events.addEventListener('levels', (e) => {
    const levels = parseLevels(e.data);
    if (levels) setExternalLevels(levels.level, levels.centroid);
  });
  events.addEventListener('camera', (e) => engine.setCameraPose(parseCamera(e.data)));
  events.addEventListener('input', (e) => takeInput(e.data));
}

setSaveDisabled(true);
setExternalLevelMode('all');
document.body.style.background = 'transparent';
document.body.style.cursor = 'default';
engine.startEngine(() => {});
connectEvents();
