// Web storage in memory for node tests. `full` (or `refuse(key)`) makes writes fail as
// a browser's quota does.
export class MemoryStorage {
  constructor() {
    this.map = new Map();
    this.full = false;
    this.refuse = () => false;
  }
  get length() { return this.map.size; }
  key(i) { return [...this.map.keys()][i] ?? null; }
  getItem(k) { return this.map.has(k) ? this.map.get(k) : null; }
  setItem(k, v) {
    if (this.full || this.refuse(k)) throw Object.assign(new Error('quota'), { name: 'QuotaExceededError' });
    this.map.set(k, String(v));
  }
  removeItem(k) { this.map.delete(k); }
  clear() { this.map.clear(); }
}
