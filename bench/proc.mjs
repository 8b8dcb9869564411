// What the benches read of a running app: its process tree, each process's memory and
// descriptors, and the least-squares growth of a series.
import { readFileSync, readdirSync } from 'node:fs';

export function processTree(pid) {
  const children = new Map();
  const names = new Map();
  for (const d of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      names.set(Number(d), stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')));
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(d));
    } catch { /* gone */ }
  }
  const out = [pid];
  for (let i = 0; i < out.length; i++) out.push(...(children.get(out[i]) || []));
  return out.map((p) => ({ pid: p, name: names.get(p) || '?' }));
}

// PSS, the private part of it, and the anonymous part (heaps, the script engine's
// memory). PSS also moves when other programs that map the same libraries start or
// end, and private clean pages (mapped code) come and go as the kernel reclaims the
// page cache for other programs; anonymous memory moves only with what the app holds,
// so it is where a leak shows on a busy machine.
export function memKiB(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const field = (name) => Number(text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))?.[1] || 0);
    return { pss: field('Pss'), priv: field('Private_Clean') + field('Private_Dirty'), anon: field('Anonymous') };
  } catch { return { pss: 0, priv: 0, anon: 0 }; }
}

export function descriptors(pid) {
  try { return readdirSync(`/proc/${pid}/fd`).length; } catch { return 0; }
}

/** Slope of the least-squares line through the points [x, y], per unit of x. */
export function slope(points) {
  const n = points.length;
  if (n < 2) return NaN;
  const mx = points.reduce((a, p) => a + p[0], 0) / n;
  const my = points.reduce((a, p) => a + p[1], 0) / n;
  let num = 0;
  let den = 0;
  for (const [x, y] of points) { num += (x - mx) * (y - my); den += (x - mx) ** 2; }
  return num / den;
}

/** CPU clock ticks (user + system) spent so far by these processes; gone ones count 0. */
export function cpuTicks(pids) {
  let total = 0;
  for (const p of pids) {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      total += Number(f[11]) + Number(f[12]); // utime, stime
    } catch { /* gone */ }
  }
  return total;
}
