// What a test file opens (browsers, servers, displays, apps) and how it is closed. A
// test file ends only once nothing it started is left running, so a set-up that fails
// half way closes what did start, and a tear-down copes with a set-up that never
// finished: what was never made is skipped.
import { readdirSync, readFileSync } from 'node:fs';

/** Closes one thing: an object with close(), or a function that closes. */
const closeOne = (thing) => (typeof thing === 'function' ? thing() : thing.close());

/**
 * Closes each of `things` that exists, in order: objects with close(), or functions
 * (`tone?.remove`); undefined and null are skipped. Every one is closed even when an
 * earlier one fails; the first failure is thrown afterwards.
 */
export async function closeAll(...things) {
  let failure = null;
  for (const thing of things) {
    if (thing === undefined || thing === null) continue;
    try {
      await closeOne(thing);
    } catch (error) {
      failure ??= error;
    }
  }
  if (failure) throw failure;
}

/**
 * Starts several things at once: each of `starts` is a function that resolves to
 * something with close(). Resolves with them in the same order. When any of them fails,
 * those that did start are closed and the first failure is thrown, so that a browser
 * that launched beside one that did not is never left running.
 */
export async function openAll(...starts) {
  const settled = await Promise.allSettled(starts.map(async (start) => start()));
  const failed = settled.find((s) => s.status === 'rejected');
  if (!failed) return settled.map((s) => s.value);
  await closeAll(...settled.map((s) => s.value)).catch(() => {});
  throw failed.reason;
}

/**
 * Process ids whose environment holds `name`=`value`. Every process inherits its
 * parent's environment, so a mark put there finds all that a run started, also those
 * that lead process groups of their own (browsers) or outlive their parent.
 */
export function processesWith(name, value) {
  const entry = `${name}=${value}`;
  const found = [];
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid) || Number(pid) === process.pid) continue;
    try {
      if (readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(entry)) found.push(Number(pid));
    } catch { /* gone, or not ours to read */ }
  }
  return found;
}
