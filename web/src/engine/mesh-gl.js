// The head drawn as a textured triangle mesh (WebGL 1), so that it can turn left and
// right by blending between the mesh's poses. The head-rig images are composited
// once into a texture; each frame only the vertices move. Whenever the mesh cannot
// be drawn the caller shows the flat head from the same images.
import { meshPoseAt } from '../input/mesh.js';
import { meshAngles, placeVertices } from './rig.js';

const VERTEX = `
attribute vec2 point;
attribute vec2 uv;
varying vec2 vUv;
void main() {
  vUv = uv;
  gl_Position = vec4(point.x * 2.0 - 1.0, 1.0 - point.y * 2.0, 0.0, 1.0);
}`;

const FRAGMENT = `
precision mediump float;
uniform sampler2D image;
varying vec2 vUv;
void main() {
  gl_FragColor = texture2D(image, vUv);
}`;

export const MESH_WARNING = 'Malha indisponível; usando cabeça plana.';
const MAX_WIDTH = 1536;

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

export class HeadMesh {
  constructor(doc = document) {
    const canvas = doc.createElement('canvas');
    Object.assign(canvas.style, {
      position: 'absolute', inset: '0', width: '100%', height: '100%', pointerEvents: 'none',
    });
    canvas.hidden = true;
    this.canvas = canvas;
    // Made on the first mesh to draw, not before: WebKitGTK gives WebGL contexts to
    // one thread of the web process at a time, so a context held here for nothing
    // would leave the camera worker's face tracker without one.
    this.gl = null;
    this.glRetryAt = -Infinity;
    this.program = null;
    this.buffer = null;
    this.index = null;
    this.texture = null;
    this.source = doc.createElement('canvas');
    this.ctx = this.source.getContext('2d');
    this.key = '';
    this.mesh = null;
    this.failed = false;
    this.attribs = null;
    this.vertices = null;
    canvas.addEventListener('webglcontextlost', (e) => {
      e.preventDefault(); // lets the context come back
      this.failed = true;
    });
    canvas.addEventListener('webglcontextrestored', () => {
      this.failed = false;
      this.program = null;
      this.mesh = null;
      this.key = '';
    });
  }

  /**
   * The WebGL context, made on first use; null while the page cannot have one. The web
   * view gives WebGL to one thread at a time, so while the camera worker holds it the
   * head is flat, and the context is asked for again at most once a second.
   */
  context(now = performance.now()) {
    if (!this.gl && !(now < this.glRetryAt)) {
      this.glRetryAt = now + 1000;
      try {
        this.gl = this.canvas.getContext('webgl', { alpha: true, antialias: true, premultipliedAlpha: true }) || null;
      } catch {
        this.gl = null;
      }
    }
    return this.gl;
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
    this.texture = gl.createTexture();
    this.attribs = { point: gl.getAttribLocation(program, 'point'), uv: gl.getAttribLocation(program, 'uv') };
    gl.uniform1i(gl.getUniformLocation(program, 'image'), 0);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, this.texture);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, true);
    this.program = program;
  }

  /**
   * Draws the head. `layers`: [{el, half}] in stacking order, half "left", "right"
   * or "". True when it drew; false means the caller shows the flat head.
   */
  render(mesh, layers, pose, follow, pivot) {
    if (!mesh || this.failed) return false;
    const visible = layers.filter((l) => !l.el.hidden);
    if (visible.length === 0) return false;
    if (visible.some((l) => !l.el.complete || l.el.naturalWidth === 0)) return false;
    if (!this.context()) return false;
    try {
      return this.draw(mesh, visible, pose, follow, pivot);
    } catch (error) {
      console.warn(MESH_WARNING, error);
      this.failed = true;
      return false;
    }
  }

  draw(mesh, visible, pose, follow, pivot) {
    const gl = this.gl;
    if (!this.program) this.init();
    const first = visible[0].el;
    const w = Math.min(MAX_WIDTH, first.naturalWidth);
    // At least one pixel high, so the vertex placement never divides by zero.
    const h = Math.max(1, Math.round((w * first.naturalHeight) / first.naturalWidth));
    if (this.canvas.width !== w || this.canvas.height !== h) {
      this.canvas.width = w;
      this.canvas.height = h;
      this.source.width = w;
      this.source.height = h;
      this.key = '';
    }

    let key = '';
    for (let i = 0; i < visible.length; i++) {
      if (i > 0) key += '|';
      key += visible[i].el.getAttribute('src') + ':' + (visible[i].half || '');
    }
    if (key !== this.key) {
      const ctx = this.ctx;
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
      gl.bindTexture(gl.TEXTURE_2D, this.texture);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, this.source);
      this.key = key;
    }

    gl.bindBuffer(gl.ELEMENT_ARRAY_BUFFER, this.index);
    if (mesh !== this.mesh) {
      gl.bufferData(gl.ELEMENT_ARRAY_BUFFER, new Uint16Array(mesh.indices.flat()), gl.STATIC_DRAW);
      this.mesh = mesh;
    }

    const { yaw, roll } = meshAngles(pose, follow);
    const points = meshPoseAt(mesh, yaw);
    if (!this.vertices || this.vertices.length !== points.length * 4) this.vertices = new Float32Array(points.length * 4);
    placeVertices(points, mesh.poses[0], pivot, roll, w, h, this.vertices);
    gl.bindBuffer(gl.ARRAY_BUFFER, this.buffer);
    gl.bufferData(gl.ARRAY_BUFFER, this.vertices, gl.DYNAMIC_DRAW);
    gl.enableVertexAttribArray(this.attribs.point);
    gl.vertexAttribPointer(this.attribs.point, 2, gl.FLOAT, false, 16, 0);
    gl.enableVertexAttribArray(this.attribs.uv);
    gl.vertexAttribPointer(this.attribs.uv, 2, gl.FLOAT, false, 16, 8);

    gl.viewport(0, 0, w, h);
    gl.clearColor(0, 0, 0, 0);
    gl.clear(gl.COLOR_BUFFER_BIT);
    gl.drawElements(gl.TRIANGLES, mesh.indices.length * 3, gl.UNSIGNED_SHORT, 0);
    return true;
  }
}
