// Frame cost, published once per window of at least one second, with what the
// window's worst frame did.

/** What a frame may do besides the usual, as bits. */
export const NOTE = Object.freeze({
  image: 1, // a layer was given another image
  meshDrew: 2, // the head mesh was drawn
  upload: 4, // a layer image went up to the GPU in the frame
  resize: 8, // the mesh canvas changed size
  context: 16, // a WebGL context was made
  threw: 32,
});
const NOTE_NAMES = Object.keys(NOTE);

/** `notes` bits as words: "image upload". */
export function noteText(notes) {
  let text = '';
  for (let i = 0; i < NOTE_NAMES.length; i++) {
    if (notes & (1 << i)) text += (text ? ' ' : '') + NOTE_NAMES[i];
  }
  return text;
}

export class PerfWindow {
  constructor() {
    this.opened = null; // not open
    this.frames = 0;
    this.sum = 0;
    this.worst = 0;
    this.worstNotes = 0;
    this.stats = { fps: 0, avgMs: 0, maxMs: 0, maxNotes: '' };
  }

  /**
   * Counts one frame at `now` (ms) that took `work` ms; `notes` (NOTE bits) says what
   * it did besides the usual, and is kept for the window's worst frame. The frame that closes
   * a window is counted in it and its time stamp opens the next one.
   */
  count(now, work, notes = 0) {
    if (this.opened === null) this.opened = now;
    this.frames += 1;
    this.sum += work;
    if (work > this.worst || this.frames === 1) {
      this.worst = work;
      this.worstNotes = notes;
    }
    const span = now - this.opened;
    if (span >= 1000) {
      this.stats = {
        fps: (this.frames * 1000) / span, avgMs: this.sum / this.frames, maxMs: this.worst, maxNotes: noteText(this.worstNotes),
      };
      this.opened = now;
      this.frames = 0;
      this.sum = 0;
      this.worst = 0;
      this.worstNotes = 0;
    }
  }
}
