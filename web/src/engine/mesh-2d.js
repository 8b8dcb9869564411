// The head mesh without WebGL: each triangle of the composited head image is drawn on
// a 2-D canvas through the affine transform that maps its texture triangle onto its
// screen triangle, clipped to that triangle. It needs no GPU context, so it is what
// the app's own windows use: WebKitGTK gives WebGL to one thread of a web process at a
// time, and the camera worker's face tracker cannot work without it.

// How far each clip triangle is grown, in output pixels: neighbours overlap a little,
// so the anti-aliased clip edges leave no see-through seams between them.
export const SEAM_PX = 0.6;
// Texture pixels drawn around a triangle's box, so that filtering at its edges samples
// the real neighbours rather than transparency.
const PAD = 2;

/**
 * Draws `indices` triangles of `source` onto `ctx` (a w x h canvas). `vertices` holds
 * 4 numbers per point: its place (x, y) and its texture coordinate (u, v), all as
 * fractions of the canvas and of the source image. Triangles that one affine transform
 * maps (a part of the head that moves as one, or all of it at rest) are clipped
 * together and drawn with one drawImage: each clip and draw costs far more than the
 * arithmetic that finds them.
 */
export function drawTriangles(ctx, source, vertices, indices, w, h) {
  const sw = source.width;
  const sh = source.height;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, w, h);
  const groups = new Map();
  for (let t = 0; t < indices.length; t++) {
    const tri = indices[t];
    const a = tri[0] * 4;
    const b = tri[1] * 4;
    const c = tri[2] * 4;
    const x0 = vertices[a] * w; const y0 = vertices[a + 1] * h;
    const x1 = vertices[b] * w; const y1 = vertices[b + 1] * h;
    const x2 = vertices[c] * w; const y2 = vertices[c + 1] * h;
    const u0 = vertices[a + 2] * sw; const v0 = vertices[a + 3] * sh;
    const u1 = vertices[b + 2] * sw; const v1 = vertices[b + 3] * sh;
    const u2 = vertices[c + 2] * sw; const v2 = vertices[c + 3] * sh;
    const du1 = u1 - u0; const dv1 = v1 - v0;
    const du2 = u2 - u0; const dv2 = v2 - v0;
    const det = du1 * dv2 - du2 * dv1;
    if (!(Math.abs(det) > 1e-9)) continue; // no texture area: nothing to map
    const dx1 = x1 - x0; const dy1 = y1 - y0;
    const dx2 = x2 - x0; const dy2 = y2 - y0;
    // (u, v) → (x, y): x = m11 u + m21 v + m31, y = m12 u + m22 v + m32.
    const m11 = (dx1 * dv2 - dx2 * dv1) / det;
    const m21 = (du1 * dx2 - du2 * dx1) / det;
    const m12 = (dy1 * dv2 - dy2 * dv1) / det;
    const m22 = (du1 * dy2 - du2 * dy1) / det;
    const m31 = x0 - m11 * u0 - m21 * v0;
    const m32 = y0 - m12 * u0 - m22 * v0;
    // Transforms that differ by less than a hundredth of a pixel over the image count
    // as one.
    const key = `${m11.toFixed(5)} ${m12.toFixed(5)} ${m21.toFixed(5)} ${m22.toFixed(5)} ${m31.toFixed(2)} ${m32.toFixed(2)}`;
    let group = groups.get(key);
    if (!group) {
      group = { m: [m11, m12, m21, m22, m31, m32], corners: [], left: sw, top: sh, right: 0, bottom: 0 };
      groups.set(key, group);
    }
    // Every triangle is written turning the same way, so that an edge two of them
    // share is crossed both ways and leaves no trace in the clip.
    if (dx1 * dy2 - dx2 * dy1 >= 0) group.corners.push(tri[0], tri[1], tri[2]);
    else group.corners.push(tri[0], tri[2], tri[1]);
    // Only the triangles' part of the source, so each draw touches few pixels.
    group.left = Math.min(group.left, Math.floor(Math.min(u0, u1, u2)) - PAD);
    group.top = Math.min(group.top, Math.floor(Math.min(v0, v1, v2)) - PAD);
    group.right = Math.max(group.right, Math.ceil(Math.max(u0, u1, u2)) + PAD);
    group.bottom = Math.max(group.bottom, Math.ceil(Math.max(v0, v1, v2)) + PAD);
  }
  for (const group of groups.values()) {
    const { m, corners } = group;
    const grown = grownPoints(vertices, corners, w, h);
    ctx.save();
    ctx.beginPath();
    for (let i = 0; i < corners.length; i += 3) {
      const p = grown.get(corners[i]);
      ctx.moveTo(p[0], p[1]);
      const q = grown.get(corners[i + 1]);
      ctx.lineTo(q[0], q[1]);
      const r = grown.get(corners[i + 2]);
      ctx.lineTo(r[0], r[1]);
      ctx.closePath();
    }
    ctx.clip();
    ctx.setTransform(m[0], m[1], m[2], m[3], m[4], m[5]);
    const left = Math.max(0, group.left);
    const top = Math.max(0, group.top);
    const right = Math.min(sw, group.right);
    const bottom = Math.min(sh, group.bottom);
    if (right > left && bottom > top) {
      ctx.drawImage(source, left, top, right - left, bottom - top, left, top, right - left, bottom - top);
    }
    ctx.restore();
  }
}

/**
 * Each point of a group's triangles moved SEAM_PX outward: away from the centres of
 * the group's triangles around it. One place per point for the whole group, so the
 * edges inside it stay shared; only its rim grows over its neighbours.
 */
function grownPoints(vertices, corners, w, h) {
  const push = new Map();
  for (let i = 0; i < corners.length; i += 3) {
    const gx = (vertices[corners[i] * 4] + vertices[corners[i + 1] * 4] + vertices[corners[i + 2] * 4]) * w / 3;
    const gy = (vertices[corners[i] * 4 + 1] + vertices[corners[i + 1] * 4 + 1] + vertices[corners[i + 2] * 4 + 1]) * h / 3;
    for (let k = 0; k < 3; k++) {
      const p = corners[i + k];
      const dx = vertices[p * 4] * w - gx;
      const dy = vertices[p * 4 + 1] * h - gy;
      const len = Math.hypot(dx, dy);
      if (!(len > 0)) continue;
      const sum = push.get(p);
      if (sum) {
        sum[0] += dx / len;
        sum[1] += dy / len;
      } else {
        push.set(p, [dx / len, dy / len]);
      }
    }
  }
  const out = new Map();
  for (let i = 0; i < corners.length; i++) {
    const p = corners[i];
    if (out.has(p)) continue;
    const x = vertices[p * 4] * w;
    const y = vertices[p * 4 + 1] * h;
    const d = push.get(p);
    const len = d ? Math.hypot(d[0], d[1]) : 0;
    out.set(p, len > 1e-9 ? [x + (d[0] / len) * SEAM_PX, y + (d[1] / len) * SEAM_PX] : [x, y]);
  }
  return out;
}
