// The face tracker out of the app's web process. WebKitGTK gives WebGL to one thread
// of a web process at a time: the tracker's worker needs it for every camera frame,
// the windows need it for the head mesh. So in the app the camera worker runs in a
// hidden page of its own (rastreador.html, in a web process of its own), and the main
// page talks to it through a stand-in with the worker's face: postMessage, terminate,
// onmessage, onerror. Messages cross over a BroadcastChannel; a camera frame crosses
// as its pixels, since an image bitmap cannot leave its process.

export const TRACKER_CHANNEL = 'vozimbra-camera-tracker';

/**
 * The main page's stand-in for the camera worker. `env`:
 *   channel()       a new BroadcastChannel on TRACKER_CHANNEL
 *   open()          → Promise of the tracker page's number: it is being loaded
 *   close()         drops the tracker page
 *   ended(fn)       calls fn(number) when a tracker page's process has ended by itself
 *                   (the app has dropped it) → (a Promise of) a function ending the calls
 *   pixels(bitmap)  → {width, height, data: Uint8ClampedArray} of the bitmap
 *   session         a text that names this stand-in among others
 */
export function createTrackerWorker(env) {
  const channel = env.channel();
  const session = env.session;
  // The tracker page spoken to: the last one that said hello. Until one answers, what
  // was sent is kept and sent again to a page that says hello later: the page of an
  // earlier start may have said hello just before it was dropped.
  let page = null;
  let sent = [];
  let answered = false;
  let ended = false;
  // The number of the tracker page this stand-in opened: its process ending is the
  // worker's crash. A notice about another tracker page is not ours.
  let tracker = null;
  let stopNotices = null;
  const proxy = {
    onmessage: null,
    onerror: null,
    postMessage(message) {
      if (ended || !message || typeof message !== 'object') return;
      let out = message;
      if (message.type === 'frame') {
        const { bitmap, time } = message;
        let image;
        try {
          image = env.pixels(bitmap);
        } finally {
          bitmap?.close?.();
        }
        out = { type: 'frame', width: image.width, height: image.height, pixels: image.data, time };
      }
      if (!answered) sent.push(out);
      if (page !== null) send(out);
    },
    terminate() {
      if (ended) return;
      ended = true;
      sent = [];
      if (page !== null) {
        try { send({ type: 'stop' }); } catch { /* closing either way */ }
      }
      channel.close();
      stopNotices?.then((stop) => { if (typeof stop === 'function') stop(); }, () => {});
      try {
        Promise.resolve(env.close()).catch(() => {});
      } catch { /* already gone */ }
    },
  };
  function send(message) {
    channel.postMessage({ to: 'tracker', page, session, message });
  }
  function fault() {
    if (ended) return;
    proxy.onerror?.({ type: 'error', preventDefault() {} });
  }
  channel.onmessage = (event) => {
    const m = event?.data;
    if (ended || !m || m.to !== 'page') return;
    if (typeof m.hello === 'string') {
      if (answered || m.hello === page) return;
      page = m.hello;
      for (const message of sent) send(message);
      return;
    }
    if (m.session !== session || m.page !== page) return;
    if (!answered) {
      answered = true;
      sent = [];
    }
    if (m.fault) fault();
    else proxy.onmessage?.({ data: m.message });
  };
  // Listening before the open is asked for: a notice always comes after its answer.
  if (env.ended) {
    try {
      stopNotices = Promise.resolve(env.ended((which) => {
        if (tracker !== null && which === tracker) fault();
      }));
      stopNotices.catch(() => {});
    } catch { /* no notices: the frame timeout still ends a dead tracker */ }
  }
  try {
    Promise.resolve(env.open()).then((which) => {
      if (typeof which === 'number') tracker = which;
    }, fault);
  } catch {
    queueMicrotask(fault);
  }
  return proxy;
}

/**
 * The hidden tracker page's side: one camera worker for the first session that
 * speaks to it, fed frames rebuilt from their pixels. `env`:
 *   channel()                 a new BroadcastChannel on TRACKER_CHANNEL
 *   id                        a text that names this page among others
 *   createWorker()            a new camera worker
 *   bitmap(width, height, pixels) → Promise<ImageBitmap>
 */
export function serveTracker(env) {
  const channel = env.channel();
  const page = env.id;
  let session = null;
  let worker = null;
  let frames = Promise.resolve();
  const reply = (m) => channel.postMessage({ to: 'page', page, session, ...m });
  channel.onmessage = (event) => {
    const m = event?.data;
    if (!m || m.to !== 'tracker' || m.page !== page || typeof m.session !== 'string' || !m.message) return;
    if (session === null) session = m.session;
    if (m.session !== session) return;
    const message = m.message;
    if (message.type === 'stop') {
      worker?.terminate();
      worker = null;
      return;
    }
    if (!worker) {
      worker = env.createWorker();
      worker.onmessage = (e) => reply({ message: e.data });
      worker.onerror = (e) => {
        e?.preventDefault?.();
        reply({ fault: true });
      };
    }
    if (message.type === 'frame') {
      const w = worker;
      // In order, one after the other, as the page sent them.
      frames = frames.then(() => env.bitmap(message.width, message.height, message.pixels)).then((bitmap) => {
        if (w !== worker) {
          bitmap.close();
          return;
        }
        w.postMessage({ type: 'frame', bitmap, time: message.time }, [bitmap]);
      }, () => {
        reply({ message: { type: 'error', message: 'quadro ilegível' } });
      });
    } else {
      worker.postMessage(message);
    }
  };
  channel.postMessage({ to: 'page', hello: page });
  return channel;
}
