// The build tool that writes camera/: same bytes on every run, a bundle the task
// runtime accepts (model metadata, 478-point output), and the old models untouched.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync, mkdirSync, copyFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import {
  faceLandmarkerTask, packedAssets, landmarkPlan, landmarkRows, irisDepthSources, writeCameraFiles, WASM_FILES,
} from '../../tools/camera-bundle.mjs';
import { readModel, readInputNormalization, Op } from '../../tools/camera/tflite.mjs';
import { readStoredZip } from '../../tools/camera/zip.mjs';
import { crc32 } from 'node:zlib';

const ROOT = join(import.meta.dirname, '../..');
const FACE_MESH = join(ROOT, 'node_modules/@mediapipe/face_mesh');
const sha = (b) => createHash('sha256').update(b).digest('hex');

function tree(dir) {
  const out = {};
  const walk = (d) => {
    for (const n of readdirSync(d)) {
      const p = join(d, n);
      if (statSync(p).isDirectory()) walk(p);
      else out[relative(dir, p)] = sha(readFileSync(p));
    }
  };
  walk(dir);
  return out;
}

test('camera/ is written with the same bytes every time', () => {
  const a = mkdtempSync(join(tmpdir(), 'vz-cam-a-'));
  const b = mkdtempSync(join(tmpdir(), 'vz-cam-b-'));
  try {
    const written = writeCameraFiles(a);
    writeCameraFiles(b);
    assert.deepEqual(written.sort(), [
      'camera/LICENSE-mediapipe.txt', 'camera/MEDIAPIPE-README.md', 'camera/face_landmarker.task', 'camera/origin.json',
      ...WASM_FILES.map((n) => `camera/wasm/${n}`),
    ].sort());
    const ta = tree(a);
    assert.deepEqual(tree(b), ta);
    const origin = JSON.parse(readFileSync(join(a, 'camera/origin.json'), 'utf8'));
    assert.deepEqual(Object.keys(origin), ['package', 'version', 'source', 'sha256']);
    assert.equal(origin.package, '@mediapipe/tasks-vision');
    assert.equal(origin.version, '1.1.1');
    assert.equal(origin.sha256, ta['camera/face_landmarker.task']);
    assert.match(readFileSync(join(a, 'camera/MEDIAPIPE-README.md'), 'utf8'), new RegExp(origin.sha256));
    for (const n of WASM_FILES) {
      assert.equal(ta[`camera/wasm/${n}`], sha(readFileSync(join(ROOT, 'node_modules/@mediapipe/tasks-vision/wasm', n))), n);
    }
  } finally {
    rmSync(a, { recursive: true, force: true });
    rmSync(b, { recursive: true, force: true });
  }
});

test('the bundle: three stored files, fixed times, data on 64-byte boundaries', () => {
  const files = readStoredZip(faceLandmarkerTask());
  assert.deepEqual(files.map((f) => f.name), [
    'face_detector.tflite', 'face_landmarks_detector.tflite', 'geometry_pipeline_metadata_landmarks.binarypb',
  ]);
  for (const f of files) {
    assert.equal(f.method, 0, `${f.name} stored`);
    assert.deepEqual([f.date, f.time], [0x21, 0], `${f.name} dated 1980-01-01 00:00`);
    assert.equal(f.dataAt % 64, 0, `${f.name} aligned`);
    assert.equal(f.crc, crc32(f.data) >>> 0, `${f.name} crc`);
  }
  const assets = packedAssets(FACE_MESH);
  assert.ok(files[2].data.equals(assets.get('geometry_pipeline_metadata_landmarks.binarypb')));
});

test('the detector: metadata added, graph and weights unchanged', () => {
  const before = readModel(packedAssets(FACE_MESH).get('face_detection_short_range.tflite'));
  const after = readModel(readStoredZip(faceLandmarkerTask())[0].data);
  assert.deepEqual(after.operators, before.operators);
  assert.deepEqual(after.inputs, before.inputs);
  assert.deepEqual(after.outputs, before.outputs);
  assert.deepEqual(after.tensors, before.tensors);
  before.buffers.forEach((data, i) => assert.ok(Buffer.from(after.buffers[i]).equals(Buffer.from(data)), `buffer ${i}`));
  const meta = after.metadata.find((m) => m.name === 'TFLITE_METADATA');
  assert.deepEqual(readInputNormalization(after.buffers[meta.buffer]), { name: 'image', mean: [127.5], std: [127.5], contentType: 2 });
});

// The appended operators, run in plain JavaScript on made-up model outputs.
function run(info, values, count) {
  const v = new Map(values);
  const constant = (i) => {
    const b = info.buffers[info.tensors[i].buffer];
    return Array.from(new Int32Array(b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength)));
  };
  const shapeOf = (i) => info.tensors[i].shape;
  // A row-major array seen as [outer, n, inner] around one axis.
  const around = (shape, axis) => ({
    outer: shape.slice(0, axis).reduce((a, b) => a * b, 1),
    n: shape[axis],
    inner: shape.slice(axis + 1).reduce((a, b) => a * b, 1),
  });
  for (const o of info.operators.slice(info.operators.length - count)) {
    const code = info.codes[o.opcode].code;
    const out = o.outputs[0];
    if (code === Op.RESHAPE) {
      assert.deepEqual(o.options.newShape, shapeOf(out));
      v.set(out, v.get(o.inputs[0]));
    } else if (code === Op.GATHER) {
      const [a, b] = o.inputs;
      const { outer, n, inner } = around(shapeOf(a), o.options.axis);
      const flat = v.get(a);
      const res = [];
      for (let p = 0; p < outer; p++) {
        for (const k of constant(b)) {
          assert.ok(k >= 0 && k < n, `index ${k} within ${n}`);
          for (let i = 0; i < inner; i++) res.push(flat[(p * n + k) * inner + i]);
        }
      }
      v.set(out, res);
    } else if (code === Op.CONCATENATION) {
      const parts = o.inputs.map((i) => ({ flat: v.get(i), ...around(shapeOf(i), o.options.axis) }));
      const res = [];
      for (let p = 0; p < parts[0].outer; p++) {
        for (const part of parts) res.push(...part.flat.slice(p * part.n * part.inner, (p + 1) * part.n * part.inner));
      }
      v.set(out, res);
    } else if (code === Op.MEAN) {
      const [a, b] = o.inputs;
      assert.deepEqual(constant(b), [1]);
      const { outer, n, inner } = around(shapeOf(a), 1);
      const flat = v.get(a);
      const res = [];
      for (let p = 0; p < outer; p++) {
        for (let i = 0; i < inner; i++) {
          let sum = 0;
          for (let k = 0; k < n; k++) sum += flat[(p * n + k) * inner + i];
          res.push(sum / n);
        }
      }
      v.set(out, res);
    } else throw new Error(`unexpected op ${code}`);
    assert.equal(v.get(out).length, shapeOf(out).reduce((x, y) => x * y, 1), `size of ${info.tensors[out].name}`);
  }
  return v.get(info.outputs[0]);
}

test('the landmark model: six outputs merged into 478 points, presence second', () => {
  const source = packedAssets(FACE_MESH).get('face_landmark_with_attention.tflite');
  const before = readModel(source);
  const after = readModel(readStoredZip(faceLandmarkerTask())[1].data);
  assert.deepEqual(after.inputs, before.inputs);
  assert.deepEqual(after.outputs.map((i) => [after.tensors[i].name, after.tensors[i].shape]), [
    ['landmarks', [1, 1, 1, 1434]], ['conv_faceflag', [1, 1, 1, 1]],
  ]);
  assert.deepEqual(after.operators.slice(0, before.operators.length), before.operators);
  assert.deepEqual(after.tensors.slice(0, before.tensors.length), before.tensors);
  before.buffers.forEach((data, i) => assert.ok(Buffer.from(after.buffers[i]).equals(Buffer.from(data)), `buffer ${i}`));
  const meta = after.metadata.find((m) => m.name === 'TFLITE_METADATA');
  assert.deepEqual(readInputNormalization(after.buffers[meta.buffer]), { name: 'image', mean: [0], std: [255], contentType: 2 });

  // Model outputs with recognisable values: mesh point i = (i, 1000 + i, 2000 + i);
  // refined point k of part p = (p * 10000 + k, p * 10000 + 5000 + k).
  const named = (n) => before.outputs.find((i) => before.tensors[i].name === n);
  const mesh = Array.from({ length: 468 }, (_, i) => [i, 1000 + i, 2000 + i]).flat();
  const parts = ['output_lips', 'output_left_eye', 'output_right_eye', 'output_left_iris', 'output_right_iris'];
  const values = [[named('output_mesh_identity'), mesh]];
  parts.forEach((n, p) => {
    const count = before.tensors[named(n)].shape[3] / 2;
    values.push([named(n), Array.from({ length: count }, (_, k) => [(p + 1) * 10000 + k, (p + 1) * 10000 + 5000 + k]).flat()]);
  });
  const out = run(after, values, after.operators.length - before.operators.length);
  assert.equal(out.length, 1434);
  const point = (i) => out.slice(3 * i, 3 * i + 3);
  assert.deepEqual(point(1), [1, 1001, 2001], 'the nose tip is the mesh point');
  assert.deepEqual(point(33), [20000, 25000, 2033], 'outer corner: first left-eye point, mesh depth');
  assert.deepEqual(point(263), [30000, 35000, 2263], 'other outer corner: first right-eye point');
  assert.deepEqual(point(61), [10000, 15000, 2061], 'mouth corner: first lips point');
  const leftContour = irisDepthSources()[0];
  const meanDepth = leftContour.reduce((s, i) => s + 2000 + i, 0) / leftContour.length;
  assert.deepEqual(point(468), [40000, 45000, meanDepth], 'left iris centre');
  assert.deepEqual(point(477).slice(0, 2), [50004, 55004], 'last right iris point');

  const rows = landmarkRows();
  assert.equal(new Set(rows).size, 478, 'every point has its own source row');
  assert.ok(rows.every((r) => r >= 0 && r < 700));
});

test('the tool refuses inputs it does not recognise', () => {
  const info = readModel(packedAssets(FACE_MESH).get('face_landmark_with_attention.tflite'));
  const renamed = { ...info, tensors: info.tensors.map((t) => (t.name === 'output_lips' ? { ...t, name: 'lips' } : t)) };
  assert.throws(() => landmarkPlan(renamed), /no output output_lips/);
  const resized = { ...info, tensors: info.tensors.map((t) => (t.name === 'conv_faceflag' ? { ...t, shape: [1, 2] } : t)) };
  assert.throws(() => landmarkPlan(resized), /conv_faceflag has 2 values, not 1/);

  const dir = mkdtempSync(join(tmpdir(), 'vz-facemesh-'));
  try {
    mkdirSync(dir, { recursive: true });
    copyFileSync(join(FACE_MESH, 'face_mesh_solution_packed_assets.data'), join(dir, 'face_mesh_solution_packed_assets.data'));
    writeFileSync(join(dir, 'face_mesh_solution_packed_assets_loader.js'), 'nothing here');
    assert.throws(() => packedAssets(dir), /file list not found/);
    writeFileSync(join(dir, 'face_mesh_solution_packed_assets_loader.js'),
      'loadPackage({"files": [{"filename": "/a/face_detection_short_range.tflite", "start": 0, "end": 99999999}]});');
    assert.throws(() => packedAssets(dir), /lies outside the data/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
