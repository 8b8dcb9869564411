// Frame cost, published once per window of at least one second.

export class PerfWindow {
  constructor() {
    this.opened = null; // not open
    this.frames = 0;
    this.sum = 0;
    this.worst = 0;
    this.stats = { fps: 0, avgMs: 0, maxMs: 0 };
  }

  /**
   * Counts one frame at `now` (ms) that took `work` ms. The frame that closes a
   * window is counted in it and its time stamp opens the next one.
   */
  count(now, work) {
    if (this.opened === null) this.opened = now;
    this.frames += 1;
    this.sum += work;
    if (work > this.worst) this.worst = work;
    const span = now - this.opened;
    if (span >= 1000) {
      this.stats = { fps: (this.frames * 1000) / span, avgMs: this.sum / this.frames, maxMs: this.worst };
      this.opened = now;
      this.frames = 0;
      this.sum = 0;
      this.worst = 0;
    }
  }
}
