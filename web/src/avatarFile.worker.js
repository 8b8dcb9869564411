// The avatar file import's parse, off the page's thread: a file of hundreds of
// megabytes takes seconds to read, to parse as JSON and to decode its images, and none
// of it may hold the page. In the app the worker asks for the file itself, so that its
// text never crosses the page's thread. Each import starts a worker of its own and
// ends it on the answer.
import { parseRequest } from './core/avatarParse.js';
import { importAvatarOverIpc } from './core/bridge.js';

self.onmessage = async (event) => {
  const answer = await parseRequest(event.data ?? {}, importAvatarOverIpc);
  try {
    // Blobs travel as handles: their bytes are not copied back to the page.
    self.postMessage(answer);
  } catch (err) {
    self.postMessage({ failure: String(err?.message ?? err) });
  }
};
