// What the avatar is drawn from: every slot's images and the head rig, taken as one
// whole. An image element whose src changes keeps showing its old picture until the
// new one has loaded, and loads end at their own times; a frame that gave every layer
// its new src at once would still show parts of two avatars. So a new look (a switch
// of avatar, another expression, an edited slot) is drawn only once every image of it
// has loaded and decoded; until then the frames go on drawing the old one whole, and
// then all layers change in one frame. Their images then come from the cache, and an
// element shows such an image as soon as its src is set.
import { SLOT_KEYS } from '../core/model.js';

function sameUrls(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

/** Whether two looks draw the same: the same image URLs in every slot and the same rig. */
export function sameLook(a, b) {
  if (!a || !b || a.rig !== b.rig) return false;
  for (const key of SLOT_KEYS) if (!sameUrls(a.slots[key], b.slots[key])) return false;
  return true;
}

export class AvatarLook {
  /**
   * `read()` gives the look wanted now, {slots: {slot key: [URL]}, rig}. `later(fn)`
   * runs fn in a task of its own. `decode(url)` gives {hold, done}: what keeps the
   * image loaded while it is held, and a promise that settles once it is ready to be
   * drawn (a failed image counts as ready: it shows nothing, as it would anyway).
   */
  constructor({ read, later, decode }) {
    this.read = read;
    this.later = later;
    this.decode = decode;
    this.shown = null;
    this.ready = new Map(); // URL → {settled, hold}, for the look shown and those awaited
    this.queue = [];
    this.starting = false;
  }

  /**
   * The look this frame draws: the one shown so far until every image of the wanted
   * one is ready, then that one. The first look is taken at once: there is no other
   * to keep showing meanwhile. `changed` says whether this frame switches.
   */
  take() {
    const wanted = this.read();
    if (this.shown && sameLook(wanted, this.shown)) return { look: this.shown, changed: false };
    const ready = this.await(wanted);
    if (this.shown && !ready) return { look: this.shown, changed: false };
    this.shown = wanted;
    this.forgetOthers();
    return { look: wanted, changed: true };
  }

  // Whether every image of `look` is ready; starts those not yet asked for.
  await(look) {
    let ready = true;
    for (const key of SLOT_KEYS) {
      for (const url of look.slots[key]) {
        let entry = this.ready.get(url);
        if (!entry) {
          entry = { settled: false };
          entry.done = new Promise((settle) => { entry.settle = settle; });
          this.ready.set(url, entry);
          this.queue.push([url, entry]);
        }
        if (!entry.settled) ready = false;
      }
    }
    if (this.queue.length > 0 && !this.starting) {
      this.starting = true;
      this.later(() => this.startNext());
    }
    return ready;
  }

  // One image per task, outside the frames: a data-URL SVG is parsed where its load
  // begins, and several at once would stall the frame after them.
  startNext() {
    const next = this.queue.shift();
    if (next) {
      const [url, entry] = next;
      const { hold, done } = this.decode(url);
      entry.hold = hold;
      Promise.resolve(done).catch(() => {}).then(() => {
        entry.settled = true;
        entry.settle();
      });
    }
    if (this.queue.length > 0) this.later(() => this.startNext());
    else this.starting = false;
  }

  /**
   * Resolves once every image of the looks asked for so far is ready: the next frame
   * then draws the newest of them.
   */
  whenReady() {
    return Promise.all([...this.ready.values()].map((entry) => entry.done));
  }

  // Only the shown look's images are held; another look's are asked for again if wanted.
  forgetOthers() {
    const keep = new Set();
    for (const key of SLOT_KEYS) for (const url of this.shown.slots[key]) keep.add(url);
    for (const url of this.ready.keys()) if (!keep.has(url)) this.ready.delete(url);
    this.queue = this.queue.filter(([url]) => keep.has(url));
  }
}
