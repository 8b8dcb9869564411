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
 * fractions of the canvas and of the source image.
 */
export function drawTriangles(ctx, source, vertices, indices, w, h) {
  const sw = source.width;
  const sh = source.height;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, w, h);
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

    ctx.save();
    ctx.beginPath();
    const gx = (x0 + x1 + x2) / 3;
    const gy = (y0 + y1 + y2) / 3;
    grow(ctx, x0, y0, gx, gy, true);
    grow(ctx, x1, y1, gx, gy, false);
    grow(ctx, x2, y2, gx, gy, false);
    ctx.closePath();
    ctx.clip();
    ctx.setTransform(m11, m12, m21, m22, m31, m32);
    // Only the triangle's part of the source, so each draw touches few pixels.
    const left = Math.max(0, Math.floor(Math.min(u0, u1, u2)) - PAD);
    const top = Math.max(0, Math.floor(Math.min(v0, v1, v2)) - PAD);
    const right = Math.min(sw, Math.ceil(Math.max(u0, u1, u2)) + PAD);
    const bottom = Math.min(sh, Math.ceil(Math.max(v0, v1, v2)) + PAD);
    if (right > left && bottom > top) {
      ctx.drawImage(source, left, top, right - left, bottom - top, left, top, right - left, bottom - top);
    }
    ctx.restore();
  }
}

function grow(ctx, x, y, gx, gy, first) {
  const dx = x - gx;
  const dy = y - gy;
  const len = Math.hypot(dx, dy);
  const k = len > 0 ? SEAM_PX / len : 0;
  if (first) ctx.moveTo(x + dx * k, y + dy * k);
  else ctx.lineTo(x + dx * k, y + dy * k);
}
