// The head mesh without WebGL: each triangle of the composited head image is drawn on
// a 2-D canvas through the affine transform that maps its texture triangle onto its
// screen triangle, clipped to that triangle. It needs no GPU context: it is what a
// page draws with when it gets no WebGL or loses it.
//
// Clips are grown so that no seam lets the background through, so neighbouring clips
// overlap. Were a part drawn over what its neighbour drew there, a half-transparent
// image (hair, a glow) would come out more opaque along every edge between them. So
// each part first clears what lies under its clip, by the clip's own coverage, and
// then adds itself by that coverage: a pixel of the overlap ends up a blend of the two
// parts' pixels, which are the same image there, never one over the other.

// How far each clip triangle is grown, in output pixels: every edge moves this far
// out, so that along an edge between two triangles each pixel lies wholly inside one
// of them, whatever the edge's slope (an anti-aliased clip edge shades a band up to
// about 1.4 px wide), and nothing of the background shows through. 0.75 px still let
// a pixel or so through on a 16 x 16 grid moved point by point, 0.5 px hundreds.
export const SEAM_PX = 1;
// A corner moves at most this far (a sliver's corners would shoot far out).
const MAX_GROW_PX = 4;
// Texture pixels drawn around a triangle's box, so that filtering at its edges samples
// the real neighbours rather than transparency. The grown rim is added to it, so that
// the drawing covers the whole clip: what the clip cleared is all drawn again.
const PAD = 3;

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
  const grown = new Float64Array(6);
  let first = true;
  for (const group of groups.values()) {
    const { m, corners } = group;
    // How far the grown rim may reach into the texture: MAX_GROW_PX output pixels
    // through the inverse of the group's transform (its norm is at most the
    // Frobenius norm of the inverse).
    const det = Math.abs(m[0] * m[3] - m[1] * m[2]);
    const reach = Math.ceil((MAX_GROW_PX * Math.hypot(m[0], m[1], m[2], m[3])) / det);
    const pad = Number.isFinite(reach) ? reach : Math.max(sw, sh);
    const left = Math.max(0, group.left - pad);
    const top = Math.max(0, group.top - pad);
    const right = Math.min(sw, group.right + pad);
    const bottom = Math.min(sh, group.bottom + pad);
    if (!(right > left && bottom > top)) continue;
    ctx.save();
    ctx.beginPath();
    // The union of the group's triangles, each grown on its own: all turn the same
    // way, so the clip (nonzero) covers every one of them.
    let x0 = w;
    let y0 = h;
    let x1 = 0;
    let y1 = 0;
    for (let i = 0; i < corners.length; i += 3) {
      growTriangle(vertices, corners[i], corners[i + 1], corners[i + 2], w, h, grown);
      ctx.moveTo(grown[0], grown[1]);
      ctx.lineTo(grown[2], grown[3]);
      ctx.lineTo(grown[4], grown[5]);
      ctx.closePath();
      x0 = Math.min(x0, grown[0], grown[2], grown[4]);
      y0 = Math.min(y0, grown[1], grown[3], grown[5]);
      x1 = Math.max(x1, grown[0], grown[2], grown[4]);
      y1 = Math.max(y1, grown[1], grown[3], grown[5]);
    }
    ctx.clip();
    if (!first) {
      // What the parts drawn before left under this clip goes, by its coverage...
      ctx.globalCompositeOperation = 'destination-out';
      ctx.fillRect(Math.floor(x0) - 1, Math.floor(y0) - 1, Math.ceil(x1 - x0) + 3, Math.ceil(y1 - y0) + 3);
      // ...and this part comes in by the same coverage, added, not laid over.
      ctx.globalCompositeOperation = 'lighter';
    }
    first = false;
    ctx.setTransform(m[0], m[1], m[2], m[3], m[4], m[5]);
    ctx.drawImage(source, left, top, right - left, bottom - top, left, top, right - left, bottom - top);
    ctx.restore();
  }
}

/**
 * The triangle (points a, b, c of `vertices`, in output pixels) with every edge moved
 * SEAM_PX outward, into `out` as x0 y0 x1 y1 x2 y2: the triangle scaled about its
 * incentre by (r + SEAM_PX) / r, r its inradius, each corner moved at most
 * MAX_GROW_PX. A triangle with no area is left as it is.
 */
export function growTriangle(vertices, a, b, c, w, h, out) {
  const x0 = vertices[a * 4] * w; const y0 = vertices[a * 4 + 1] * h;
  const x1 = vertices[b * 4] * w; const y1 = vertices[b * 4 + 1] * h;
  const x2 = vertices[c * 4] * w; const y2 = vertices[c * 4 + 1] * h;
  // Side lengths, each opposite its corner.
  const la = Math.hypot(x2 - x1, y2 - y1);
  const lb = Math.hypot(x2 - x0, y2 - y0);
  const lc = Math.hypot(x1 - x0, y1 - y0);
  const perimeter = la + lb + lc;
  const area2 = Math.abs((x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0));
  out[0] = x0; out[1] = y0; out[2] = x1; out[3] = y1; out[4] = x2; out[5] = y2;
  if (!(perimeter > 0) || !(area2 > 1e-9)) return out;
  const r = area2 / perimeter; // inradius: area / half the perimeter
  const ix = (la * x0 + lb * x1 + lc * x2) / perimeter;
  const iy = (la * y0 + lb * y1 + lc * y2) / perimeter;
  const k = SEAM_PX / r;
  for (let i = 0; i < 6; i += 2) {
    const dx = (out[i] - ix) * k;
    const dy = (out[i + 1] - iy) * k;
    const len = Math.hypot(dx, dy);
    const cap = len > MAX_GROW_PX ? MAX_GROW_PX / len : 1;
    out[i] += dx * cap;
    out[i + 1] += dy * cap;
  }
  return out;
}
