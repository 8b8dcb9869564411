// Cost per frame of the head mesh drawn as textured triangles on a 2-D canvas (how the
// app's own windows draw it), in headless Chromium: meshes from the two triangles of a
// simple rig up to the limit of 1,024 triangles, at a preview size and at the largest
// drawing size. Each frame turns the head a little, so every frame really draws.
// Printed, never asserted.
import { serveDev, launch } from '../tests/page/harness.mjs';

const FRAMES = Number(process.env.VZ_BENCH_FRAMES || 120);

const server = await serveDev();
const browser = await launch();
try {
  const { page } = browser;
  await page.goto(server.url + '/tests/page/fixtures/engine.html?start=no');
  const rows = await page.evaluate(async (frames) => {
    const { drawTriangles } = await import('/web/src/engine/mesh-2d.js');
    const { meshPoseAt } = await import('/web/src/core/mesh.js');
    const { placeVertices } = await import('/web/src/engine/rig.js');
    // A grid of (k + 1)² points over the head, its side poses squeezed to one side;
    // `repeat` draws its triangles again until the count is reached.
    const grid = (k, count = 2 * k * k) => {
      const rest = [];
      for (let y = 0; y <= k; y++) for (let x = 0; x <= k; x++) rest.push([0.05 + (0.9 * x) / k, 0.02 + (0.7 * y) / k]);
      const side = (d) => rest.map(([x, y]) => [x + d * (1 - Math.abs(x - 0.5)) * 0.2, y]);
      const tris = [];
      for (let y = 0; y < k; y++) {
        for (let x = 0; x < k; x++) {
          const i = y * (k + 1) + x;
          tris.push([i, i + 1, i + k + 2], [i, i + k + 2, i + k + 1]);
        }
      }
      const indices = [];
      while (indices.length < count) indices.push(tris[indices.length % tris.length]);
      return { poses: [rest, side(-1), side(1)], indices };
    };
    // The side poses above move whole columns alike, so triangles share transforms and
    // are drawn together; here every point moves its own way, so none do.
    const uneven = (mesh) => {
      const [rest] = mesh.poses;
      const jiggle = (d) => rest.map(([x, y], i) => [x + d * 0.12 * (1 + 0.3 * Math.sin(i * 2.3)), y + 0.01 * Math.cos(i * 1.7)]);
      return { poses: [rest, jiggle(-1), jiggle(1)], indices: mesh.indices };
    };
    const meshes = [
      ['2 triangles', grid(1)],
      ['128 triangles (81 points)', grid(8)],
      ['128 triangles, uneven motion', uneven(grid(8))],
      ['450 triangles (256 points)', grid(15)],
      ['1,024 triangles (256 points)', grid(15, 1024)],
    ];
    const out = [];
    for (const size of [400, 1536]) {
      const source = document.createElement('canvas');
      source.width = size;
      source.height = size;
      const g = source.getContext('2d');
      const grad = g.createLinearGradient(0, 0, size, size);
      grad.addColorStop(0, '#fc9');
      grad.addColorStop(1, '#369');
      g.fillStyle = grad;
      g.fillRect(0, 0, size, size * 0.75);
      const canvas = document.createElement('canvas');
      canvas.width = size;
      canvas.height = size;
      document.body.append(canvas);
      const ctx = canvas.getContext('2d');
      for (const [name, mesh] of meshes) {
        const times = [];
        for (let f = 0; f < frames; f++) {
          const yaw = 24 * Math.sin(f / 10);
          const t = performance.now();
          const v = placeVertices(meshPoseAt(mesh, yaw), mesh.poses[0], [0.5, 0.36], 6 * Math.sin(f / 14), size, size);
          drawTriangles(ctx, source, v, mesh.indices, size, size);
          ctx.getImageData(0, 0, 1, 1); // waits until the drawing is really done
          times.push(performance.now() - t);
        }
        times.sort((a, b) => a - b);
        out.push({ size, name, median: times[times.length >> 1], worst: times[times.length - 1] });
      }
      canvas.remove();
    }
    return out;
  }, FRAMES);
  console.log('Head mesh on a 2-D canvas, cost per drawn frame (headless Chromium, software)');
  for (const r of rows) {
    console.log(`${String(r.size).padStart(4)} px  ${r.name.padEnd(30)} median ${r.median.toFixed(2)} ms · worst ${r.worst.toFixed(2)} ms`);
  }
} finally {
  await browser.close();
  await server.close();
}
