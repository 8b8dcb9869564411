// The head drawn as a textured triangle mesh, so that it can turn left and right by
// blending between the mesh's poses. Two ways to draw it: WebGL 1, where the page may
// hold a context, and textured triangles on a 2-D canvas (mesh-2d.js) everywhere
// else. Whenever neither can draw, the caller shows the flat head from the same images.
import { meshPoseAt } from '../core/mesh.js';
import { meshAngles, placeVertices } from './rig.js';
import { drawTriangles } from './mesh-2d.js';
import { NOTE } from './perf.js';

const VERTEX = `
attribute vec2 point;
attribute vec2 uv;
varying vec2 vUv;
void main() {
  vUv = uv;
  gl_Position = vec4(point.x * 2.0 - 1.0, 1.0 - point.y * 2.0, 0.0, 1.0);
}`;

// A half layer shows one half of its image's width: span is the part kept.
const FRAGMENT = `
precision mediump float;
uniform sampler2D image;
uniform vec2 span;
varying vec2 vUv;
void main() {
  if (vUv.x < span.x || vUv.x > span.y) discard;
  gl_FragColor = texture2D(image, vUv);
}`;

export const MESH_WARNING = 'Malha indisponível; usando cabeça plana.';
export const GL_WARNING = 'WebGL indisponível para a malha; desenhando em 2D.';
const MAX_WIDTH = 1536;
// Layer images kept as textures: every mouth, eyes and head image of an avatar, so a
// change of image never uploads again.
const MAX_TEXTURES = 24;
// Images readied ahead at most: the rest of the kept textures are room for what a
// frame shows beyond them, so that neither pushes the other out again and again.
const MAX_READIED = MAX_TEXTURES - 6;
// An image that could not be made ready ahead is tried again after this long; until
// then it goes up when first drawn.
const PREPARE_RETRY_MS = 5000;
const SPANS = { left: [0, 0.5], right: [0.5, 1] };
const WHOLE = [0, 1];

function compile(gl, type, text) {
  const shader = gl.createShader(type);
  gl.shaderSource(shader, text);
  gl.compileShader(shader);
  if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) {
    const log = gl.getShaderInfoLog(shader);
    gl.deleteShader(shader);
    throw new Error('Shader de cabeça: ' + log);
  }
  return shader;
}

function layerKey(visible) {
  let key = '';
  for (let i = 0; i < visible.length; i++) {
    if (i > 0) key += '|';
    key += visible[i].el.getAttribute('src') + ':' + (visible[i].half || '');
  }
  return key;
}

/** Draws the visible layers in order, stretched to w x h, halves clipped to their half. */
function composite(ctx, visible, w, h) {
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, w, h);
  for (const { el, half } of visible) {
    if (half === 'left' || half === 'right') {
      ctx.save();
      ctx.beginPath();
      ctx.rect(half === 'left' ? 0 : w / 2, 0, w / 2, h);
      ctx.clip();
      ctx.drawImage(el, 0, 0, w, h);
      ctx.restore();
    } else {
      ctx.drawImage(el, 0, 0, w, h);
    }
  }
}

function sameNumbers(a, b) {
  if (!a || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

export class HeadMesh {
  /**
   * `webgl`: whether this page may hold a WebGL context. Without it (or while the page
   * gets none) the mesh is drawn on a 2-D canvas.
   */
  constructor(doc = document, { webgl = true } = {}) {
    this.doc = doc;
    this.webgl = webgl;
    // The element shown in the head rig: the WebGL canvas or the 2-D one.
    this.canvas = this.makeCanvas();
    this.failed = false;
    this.notes = 0; // NOTE bits since takeNotes

    // WebGL, made on the first mesh to draw and given back when no mesh is drawn.
    this.glCanvas = null;
    this.gl = null;
    this.glRetryAt = -Infinity;
    this.glFailed = false; // an error: WebGL is not tried again in this page
    this.glLost = false; // lost, until restored
    this.program = null;
    this.buffer = null;
    this.index = null;
    this.textures = new Map(); // image URL → {texture, w, h}, least recently used first
    this.preparing = new Map(); // image URL → drawing size it is being readied for, "w x h"
    this.prepareFailed = new Map(); // image URL → time it failed to be readied
    this.generation = 0; // moves on whenever the textures are dropped
    this.size = null; // [w, h] of the last WebGL drawing
    this.glDrawn = null; // what the WebGL canvas shows: {mesh, key, w, h, vertices}
    this.mesh = null;
    this.attribs = null;
    this.uniforms = null;
    this.vertices = null;
    this.scratch = null;

    // The 2-D canvas and the head-rig images composited for it.
    this.flat = null;
    this.ctx2d = null;
    this.source = null;
    this.sourceCtx = null;
    this.key = '';
    this.drawn = null; // what the 2-D canvas shows: {key, w, h, vertices}

    // The width the head rig is shown at (CSS pixels), from a ResizeObserver, so that
    // no frame has to ask for layout.
    this.shownCss = null;
    this.watched = null;
    this.watcher = null;
  }

  /** The drawing width: the shown width in device pixels, never above the image's own. */
  drawWidth(first) {
    let w = Math.min(MAX_WIDTH, first.naturalWidth);
    const parent = this.canvas.parentNode;
    if (parent && parent !== this.watched && typeof ResizeObserver === 'function') {
      this.watched = parent;
      this.shownCss = null;
      this.watcher?.disconnect();
      this.watcher = new ResizeObserver((entries) => {
        this.shownCss = entries[entries.length - 1].contentRect.width;
      });
      this.watcher.observe(parent);
    }
    const css = this.shownCss ?? (parent ? parent.clientWidth : 0);
    const shown = css * (globalThis.devicePixelRatio || 1);
    if (shown > 0 && shown < w) w = Math.ceil(shown);
    return w;
  }

  makeCanvas() {
    const canvas = this.doc.createElement('canvas');
    Object.assign(canvas.style, {
      position: 'absolute', inset: '0', width: '100%', height: '100%', pointerEvents: 'none',
    });
    canvas.hidden = true;
    return canvas;
  }

  /** Puts `el` in the head rig in place of the element shown now. */
  show(el) {
    if (el === this.canvas) return;
    el.hidden = this.canvas.hidden;
    if (this.canvas.parentNode) this.canvas.replaceWith(el);
    this.canvas = el;
  }

  /**
   * The WebGL context, made on first use; null while the page cannot have one. Asked
   * for again at most once a second.
   */
  context(now = performance.now()) {
    if (!this.gl && !(now < this.glRetryAt)) {
      this.glRetryAt = now + 1000;
      const canvas = this.glCanvas || this.makeCanvas();
      if (!this.glCanvas) {
        this.glCanvas = canvas;
        canvas.addEventListener('webglcontextlost', (e) => {
          if (canvas !== this.glCanvas) return; // given back on purpose
          e.preventDefault(); // lets the context come back
          this.glLost = true;
        });
        canvas.addEventListener('webglcontextrestored', () => {
          if (canvas !== this.glCanvas) return;
          this.glLost = false;
          this.dropGLObjects();
        });
      }
      this.notes |= NOTE.context;
      try {
        this.gl = canvas.getContext('webgl', { alpha: true, antialias: true, premultipliedAlpha: true }) || null;
      } catch {
        this.gl = null;
      }
    }
    return this.gl;
  }

  dropGLObjects() {
    this.program = null;
    this.mesh = null;
    this.textures.clear();
    this.preparing.clear();
    this.generation++;
    this.glDrawn = null;
  }

  /** What the renderer did since the last call (NOTE bits). */
  takeNotes() {
    const notes = this.notes;
    this.notes = 0;
    return notes;
  }

  /** The next render draws again, even if nothing changed. */
  invalidate() {
    this.glDrawn = null;
    this.drawn = null;
  }

  /**
   * Gives the WebGL context back: a context nobody draws with must not keep the camera
   * worker, or another page of the process, from having one.
   */
  releaseGL() {
    if (!this.glCanvas) return;
    const canvas = this.glCanvas;
    const gl = this.gl;
    this.glCanvas = null;
    this.gl = null;
    this.glRetryAt = -Infinity;
    this.glLost = false;
    this.dropGLObjects();
    if (gl) {
      try {
        gl.getExtension('WEBGL_lose_context')?.loseContext();
      } catch { /* dropped either way */ }
    }
    if (canvas === this.canvas) this.show(this.flatCanvas());
    canvas.width = 1;
    canvas.height = 1;
  }

  flatCanvas() {
    if (!this.flat) {
      this.flat = this.makeCanvas();
      this.ctx2d = this.flat.getContext('2d');
      this.source = this.doc.createElement('canvas');
      this.sourceCtx = this.source.getContext('2d');
    }
    return this.flat;
  }

  init() {
    const gl = this.gl;
    const vs = compile(gl, gl.VERTEX_SHADER, VERTEX);
    const fs = compile(gl, gl.FRAGMENT_SHADER, FRAGMENT);
    const program = gl.createProgram();
    gl.attachShader(program, vs);
    gl.attachShader(program, fs);
    gl.linkProgram(program);
    gl.deleteShader(vs);
    gl.deleteShader(fs);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS)) {
      const log = gl.getProgramInfoLog(program);
      gl.deleteProgram(program);
      throw new Error('Malha de cabeça: ' + log);
    }
    gl.useProgram(program);
    this.buffer = gl.createBuffer();
    this.index = gl.createBuffer();
    this.attribs = { point: gl.getAttribLocation(program, 'point'), uv: gl.getAttribLocation(program, 'uv') };
    this.uniforms = { span: gl.getUniformLocation(program, 'span') };
    gl.uniform1i(gl.getUniformLocation(program, 'image'), 0);
    gl.activeTexture(gl.TEXTURE0);
    gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, true);
    // Layers are drawn one over the other, premultiplied.
    gl.enable(gl.BLEND);
    gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
    this.program = program;
  }

  /**
   * Draws the head. `layers`: [{el, half}] in stacking order, half "left", "right"
   * or "". True when it drew; false means the caller shows the flat head. Without a
   * mesh the WebGL context is given back.
   */
  render(mesh, layers, pose, follow, pivot) {
    if (!mesh) {
      this.releaseGL();
      return false;
    }
    if (this.failed) return false;
    const visible = layers.filter((l) => !l.el.hidden);
    if (visible.length === 0 || visible.some((l) => !l.el.complete || l.el.naturalWidth === 0)) {
      // The canvas is hidden meanwhile; it draws afresh when shown again.
      this.glDrawn = null;
      return false;
    }
    if (this.webgl && !this.glFailed && !this.glLost && this.context()) {
      try {
        this.drawGL(mesh, visible, pose, follow, pivot);
        this.show(this.glCanvas);
        return true;
      } catch (error) {
        console.warn(GL_WARNING, error);
        this.glFailed = true;
        this.releaseGL();
      }
    }
    try {
      this.draw2d(mesh, visible, pose, follow, pivot);
      this.show(this.flat);
      return true;
    } catch (error) {
      console.warn(MESH_WARNING, error);
      this.failed = true;
      return false;
    }
  }

  /**
   * Binds the texture of one layer image. It is normally made ahead (prepare); one
   * of another size is still drawn, stretched, until the new one is ready. Only an
   * image nobody readied goes up here, in the frame.
   */
  texture(el, w, h) {
    const gl = this.gl;
    const url = el.getAttribute('src');
    const entry = this.textures.get(url);
    if (entry) {
      this.textures.delete(url);
      this.textures.set(url, entry);
      gl.bindTexture(gl.TEXTURE_2D, entry.texture);
      return entry.texture;
    }
    // Through a canvas of the drawing size: an image element uploaded as it is gets
    // decoded again on the spot.
    if (!this.scratch) this.scratch = this.doc.createElement('canvas');
    const image = this.scratch;
    if (image.width !== w || image.height !== h) {
      image.width = w;
      image.height = h;
    }
    const g = image.getContext('2d');
    g.clearRect(0, 0, w, h);
    g.drawImage(el, 0, 0, w, h);
    this.notes |= NOTE.upload;
    return this.keep(url, image, w, h);
  }

  /** Uploads `image` (w x h) as the texture of `url`, bound, evicting the least used. */
  keep(url, image, w, h) {
    const gl = this.gl;
    const old = this.textures.get(url);
    if (old) {
      gl.deleteTexture(old.texture);
      this.textures.delete(url);
    }
    const texture = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, texture);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, image);
    this.textures.set(url, { texture, w, h });
    this.glDrawn = null; // it may be one of the images shown, now at another size
    while (this.textures.size > MAX_TEXTURES) {
      const [oldest, evicted] = this.textures.entries().next().value;
      gl.deleteTexture(evicted.texture);
      this.textures.delete(oldest);
    }
    return texture;
  }

  /**
   * Readies the textures of every image the head may show (`urls`, the first
   * MAX_READIED of them) at the drawing size, outside the frames: each is decoded and
   * scaled off the frame and uploaded in a task of its own, so that the first time a
   * mouth shows an image costs the frame nothing. Cheap when nothing is missing: call
   * it on every frame that draws the mesh.
   */
  prepare(urls) {
    if (!this.gl || !this.size || this.glLost || typeof createImageBitmap !== 'function') return;
    const [w, h] = this.size;
    const size = w + 'x' + h;
    const now = performance.now();
    for (let i = 0; i < urls.length && i < MAX_READIED; i++) {
      const url = urls[i];
      const entry = this.textures.get(url);
      if (entry && entry.w === w && entry.h === h) continue;
      if (this.preparing.get(url) === size) continue;
      const failed = this.prepareFailed.get(url);
      if (failed !== undefined && now - failed < PREPARE_RETRY_MS) continue;
      this.preparing.set(url, size);
      void this.ready(url, w, h, size, this.generation);
    }
  }

  async ready(url, w, h, size, generation) {
    let bitmap = null;
    try {
      const img = new Image();
      img.src = url;
      await img.decode();
      if (generation !== this.generation) return;
      bitmap = await createImageBitmap(img, {
        resizeWidth: w, resizeHeight: h, resizeQuality: 'high', premultiplyAlpha: 'premultiply',
      });
      if (generation !== this.generation || this.preparing.get(url) !== size || !this.gl) return;
      this.keep(url, bitmap, w, h);
      this.prepareFailed.delete(url);
    } catch {
      if (generation === this.generation) this.prepareFailed.set(url, performance.now());
    } finally {
      bitmap?.close();
      if (generation === this.generation && this.preparing.get(url) === size) this.preparing.delete(url);
    }
  }

  drawGL(mesh, visible, pose, follow, pivot) {
    const gl = this.gl;
    const canvas = this.glCanvas;
    if (!this.program) this.init();
    const first = visible[0].el;
    const w = this.drawWidth(first);
    // At least one pixel high, so the vertex placement never divides by zero.
    const h = Math.max(1, Math.round((w * first.naturalHeight) / first.naturalWidth));
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
      this.notes |= NOTE.resize;
    }
    if (!this.size || this.size[0] !== w || this.size[1] !== h) this.size = [w, h];

    gl.bindBuffer(gl.ELEMENT_ARRAY_BUFFER, this.index);
    if (mesh !== this.mesh) {
      gl.bufferData(gl.ELEMENT_ARRAY_BUFFER, new Uint16Array(mesh.indices.flat()), gl.STATIC_DRAW);
      this.mesh = mesh;
    }

    const { yaw, roll } = meshAngles(pose, follow);
    const points = meshPoseAt(mesh, yaw);
    if (!this.vertices || this.vertices.length !== points.length * 4) this.vertices = new Float32Array(points.length * 4);
    placeVertices(points, mesh.poses[0], pivot, roll, w, h, this.vertices);
    // Nothing moved and no image changed: the canvas goes on showing its last drawing,
    // and the GPU is spared a frame (the camera sends a pose every few frames).
    const key = layerKey(visible);
    const last = this.glDrawn;
    if (last && last.mesh === mesh && last.key === key && last.w === w && last.h === h
      && sameNumbers(last.vertices, this.vertices)) return;
    gl.bindBuffer(gl.ARRAY_BUFFER, this.buffer);
    gl.bufferData(gl.ARRAY_BUFFER, this.vertices, gl.DYNAMIC_DRAW);
    gl.enableVertexAttribArray(this.attribs.point);
    gl.vertexAttribPointer(this.attribs.point, 2, gl.FLOAT, false, 16, 0);
    gl.enableVertexAttribArray(this.attribs.uv);
    gl.vertexAttribPointer(this.attribs.uv, 2, gl.FLOAT, false, 16, 8);

    gl.viewport(0, 0, w, h);
    gl.clearColor(0, 0, 0, 0);
    gl.clear(gl.COLOR_BUFFER_BIT);
    for (const { el, half } of visible) {
      this.texture(el, w, h);
      const span = SPANS[half] || WHOLE;
      gl.uniform2f(this.uniforms.span, span[0], span[1]);
      gl.drawElements(gl.TRIANGLES, mesh.indices.length * 3, gl.UNSIGNED_SHORT, 0);
    }
    this.glDrawn = { mesh, key, w, h, vertices: this.vertices.slice() };
    this.notes |= NOTE.meshDrew;
  }

  draw2d(mesh, visible, pose, follow, pivot) {
    const canvas = this.flatCanvas();
    const first = visible[0].el;
    const w = this.drawWidth(first);
    const h = Math.max(1, Math.round((w * first.naturalHeight) / first.naturalWidth));
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
      this.source.width = w;
      this.source.height = h;
      this.notes |= NOTE.resize;
      this.key = '';
      this.drawn = null;
    }
    const key = layerKey(visible);
    if (key !== this.key) {
      composite(this.sourceCtx, visible, w, h);
      this.key = key;
      this.drawn = null;
    }
    const { yaw, roll } = meshAngles(pose, follow);
    const points = meshPoseAt(mesh, yaw);
    const vertices = placeVertices(points, mesh.poses[0], pivot, roll, w, h);
    // Nothing moved: the canvas already shows this.
    if (this.drawn && this.drawn.mesh === mesh && sameNumbers(this.drawn.vertices, vertices)) return;
    drawTriangles(this.ctx2d, this.source, vertices, mesh.indices, w, h);
    this.notes |= NOTE.meshDrew;
    this.drawn = { mesh, vertices };
  }
}
