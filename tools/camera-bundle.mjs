// Build tool: the face-tracking files of the pages, under camera/ of the build output.
//
//   node tools/camera-bundle.mjs <out-dir>
//
// The runtime comes as it is from @mediapipe/tasks-vision. The face landmarker bundle
// is assembled here from the models that @mediapipe/face_mesh ships: the task runtime
// needs model metadata that those models lack, and one landmark output where the
// attention model has six (see tools/camera/MEDIAPIPE-README.md).
import { createHash } from 'node:crypto';
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { modelMetadata, Op, readModel, rewriteModel, TensorType, int32Bytes } from './camera/tflite.mjs';
import { storedZip } from './camera/zip.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const ROOT = resolve(HERE, '..');
const TASKS_DIR = join(ROOT, 'node_modules/@mediapipe/tasks-vision');
const FACE_MESH_DIR = join(ROOT, 'node_modules/@mediapipe/face_mesh');

export const WASM_FILES = [
  'vision_wasm_internal.js', 'vision_wasm_internal.wasm',
  'vision_wasm_module_internal.js', 'vision_wasm_module_internal.wasm',
  'vision_wasm_nosimd_internal.js', 'vision_wasm_nosimd_internal.wasm',
];

// Where the attention model's refined points go in the 478-point face mesh. These
// numberings belong to the model (its lips, eye and iris outputs, in output order).
const LIPS = [
  61, 146, 91, 181, 84, 17, 314, 405, 321, 375, 291, 185, 40, 39, 37, 0, 267, 269, 270, 409,
  78, 95, 88, 178, 87, 14, 317, 402, 318, 324, 308, 191, 80, 81, 82, 13, 312, 311, 310, 415,
  76, 77, 90, 180, 85, 16, 315, 404, 320, 307, 306, 184, 74, 73, 72, 11, 302, 303, 304, 408,
  62, 96, 89, 179, 86, 15, 316, 403, 319, 325, 292, 183, 42, 41, 38, 12, 268, 271, 272, 407,
];
const LEFT_EYE = [
  33, 7, 163, 144, 145, 153, 154, 155, 133, 246, 161, 160, 159, 158, 157, 173,
  130, 25, 110, 24, 23, 22, 26, 112, 243, 247, 30, 29, 27, 28, 56, 190,
  226, 31, 228, 229, 230, 231, 232, 233, 244, 113, 225, 224, 223, 222, 221, 189,
  35, 124, 46, 53, 52, 65, 143, 111, 117, 118, 119, 120, 121, 128, 245,
  156, 70, 63, 105, 66, 107, 55, 193,
];
const RIGHT_EYE = [
  263, 249, 390, 373, 374, 380, 381, 382, 362, 466, 388, 387, 386, 385, 384, 398,
  359, 255, 339, 254, 253, 252, 256, 341, 463, 467, 260, 259, 257, 258, 286, 414,
  446, 261, 448, 449, 450, 451, 452, 453, 464, 342, 445, 444, 443, 442, 441, 413,
  265, 353, 276, 283, 282, 295, 372, 340, 346, 347, 348, 349, 350, 357, 465,
  383, 300, 293, 334, 296, 336, 285, 417,
];
const MESH = 468;
const IRIS = 5;
const POINTS = MESH + 2 * IRIS;
// An iris's depth is the mean depth of its eye's contour: the first 16 points of the eye.
const CONTOUR = 16;

/** The rows of [mesh xy; lips; left eye; right eye; left iris; right iris] that make up the 478 points. */
export function landmarkRows() {
  const rows = Array.from({ length: POINTS }, (_, i) => i);
  let base = MESH;
  for (const map of [LIPS, LEFT_EYE, RIGHT_EYE]) {
    map.forEach((point, k) => { rows[point] = base + k; });
    base += map.length;
  }
  for (let k = 0; k < 2 * IRIS; k++) rows[MESH + k] = base + k;
  return rows;
}

/** The mesh points whose depths are averaged for each of the 10 iris points. */
export function irisDepthSources() {
  return [
    ...Array.from({ length: IRIS }, () => LEFT_EYE.slice(0, CONTOUR)),
    ...Array.from({ length: IRIS }, () => RIGHT_EYE.slice(0, CONTOUR)),
  ];
}

/** The files packed in face_mesh_solution_packed_assets.data, by base name. */
export function packedAssets(dir = FACE_MESH_DIR) {
  const loader = readFileSync(join(dir, 'face_mesh_solution_packed_assets_loader.js'), 'utf8');
  const m = loader.match(/loadPackage\((\{"files":.*?\})\);/s);
  if (!m) throw new Error('face_mesh: file list not found in the asset loader');
  const data = readFileSync(join(dir, 'face_mesh_solution_packed_assets.data'));
  const files = new Map();
  for (const f of JSON.parse(m[1]).files) {
    if (f.end > data.length || f.start > f.end) throw new Error(`face_mesh: ${f.filename} lies outside the data`);
    files.set(f.filename.split('/').pop(), data.subarray(f.start, f.end));
  }
  return files;
}

function outputIndex(info, name, size) {
  const index = info.outputs.find((i) => info.tensors[i].name === name);
  if (index === undefined) throw new Error(`landmark model: no output ${name}`);
  const n = info.tensors[index].shape.reduce((a, b) => a * b, 1);
  if (n !== size) throw new Error(`landmark model: ${name} has ${n} values, not ${size}`);
  return index;
}

/** Operators that merge the attention model's outputs into [478 x 3 landmarks, presence]. */
export function landmarkPlan(info) {
  const mesh = outputIndex(info, 'output_mesh_identity', MESH * 3);
  const parts = [
    outputIndex(info, 'output_lips', LIPS.length * 2),
    outputIndex(info, 'output_left_eye', LEFT_EYE.length * 2),
    outputIndex(info, 'output_right_eye', RIGHT_EYE.length * 2),
    outputIndex(info, 'output_left_iris', IRIS * 2),
    outputIndex(info, 'output_right_iris', IRIS * 2),
  ];
  const presence = outputIndex(info, 'conv_faceflag', 1);

  const tensors = [];
  const add = (name, shape, type = TensorType.FLOAT32, data) => {
    tensors.push({ name, shape, type, data });
    return info.tensors.length + tensors.length - 1;
  };
  const ints = (name, shape, values) => add(name, shape, TensorType.INT32, int32Bytes(values));
  const operators = [];
  const op = (o, inputs, outputs, options) => operators.push({ op: o, inputs, outputs, options });

  const reshape = (input, shape, name) => {
    const out = add(name, shape);
    op(Op.RESHAPE, [input, ints(`${name}/shape`, [shape.length], shape)], [out], { newShape: shape });
    return out;
  };
  const meshPoints = reshape(mesh, [MESH, 3], 'merge/mesh');
  const partPoints = parts.map((t, i) => reshape(t, [info.tensors[t].shape.reduce((a, b) => a * b, 1) / 2, 2], `merge/part${i}`));

  const meshXY = add('merge/mesh_xy', [MESH, 2]);
  op(Op.GATHER, [meshPoints, ints('merge/xy_columns', [2], [0, 1])], [meshXY], { axis: 1 });
  const meshZ = add('merge/mesh_z', [MESH, 1]);
  op(Op.GATHER, [meshPoints, ints('merge/z_column', [1], [2])], [meshZ], { axis: 1 });

  const allXY = add('merge/all_xy', [MESH + LIPS.length + LEFT_EYE.length + RIGHT_EYE.length + 2 * IRIS, 2]);
  op(Op.CONCATENATION, [meshXY, ...partPoints], [allXY], { axis: 0 });
  const xy = add('merge/xy', [POINTS, 2]);
  op(Op.GATHER, [allXY, ints('merge/rows', [POINTS], landmarkRows())], [xy], { axis: 0 });

  const irisSources = irisDepthSources();
  const irisDepths = add('merge/iris_depths', [2 * IRIS, CONTOUR, 1]);
  op(Op.GATHER, [meshZ, ints('merge/iris_sources', [2 * IRIS, CONTOUR], irisSources.flat())], [irisDepths], { axis: 0 });
  const irisZ = add('merge/iris_z', [2 * IRIS, 1]);
  op(Op.MEAN, [irisDepths, ints('merge/mean_axis', [1], [1])], [irisZ], { keepDims: false });
  const z = add('merge/z', [POINTS, 1]);
  op(Op.CONCATENATION, [meshZ, irisZ], [z], { axis: 0 });

  const points = add('merge/points', [POINTS, 3]);
  op(Op.CONCATENATION, [xy, z], [points], { axis: 1 });
  const landmarks = reshape(points, [1, 1, 1, POINTS * 3], 'landmarks');
  return { tensors, operators, outputs: [landmarks, presence] };
}

const LICENSE = 'Apache-2.0';
const AUTHOR = 'The MediaPipe Authors';

export function faceDetectorModel(bytes) {
  const info = readModel(bytes);
  const outputs = info.outputs.map((i) => ({ name: info.tensors[i].name }));
  const metadata = modelMetadata({
    name: 'face_detector', version: '1', author: AUTHOR, license: LICENSE,
    description: 'Short-range face detector: one 128 x 128 RGB image in, 896 anchor boxes and scores out.',
    inputs: [{ name: 'image', image: true, normalization: { mean: [127.5], std: [127.5] }, range: [-1, 1] }],
    outputs,
  });
  return rewriteModel(bytes, { metadata: { TFLITE_METADATA: metadata } });
}

export function faceLandmarksModel(bytes) {
  const info = readModel(bytes);
  const plan = landmarkPlan(info);
  const metadata = modelMetadata({
    name: 'face_landmarks_detector', version: '1', author: AUTHOR, license: LICENSE,
    description: 'Face mesh with refined lips, eyes and irises: one 192 x 192 RGB face crop in, 478 landmarks (x, y, z in input pixels) and a face-presence score out.',
    inputs: [{ name: 'image', image: true, normalization: { mean: [0], std: [255] }, range: [0, 1] }],
    outputs: [{ name: 'landmarks' }, { name: 'presence' }],
  });
  return rewriteModel(bytes, { ...plan, metadata: { TFLITE_METADATA: metadata } });
}

/** The face landmarker bundle (a zip archive) from the face_mesh package's models. */
export function faceLandmarkerTask(dir = FACE_MESH_DIR) {
  const assets = packedAssets(dir);
  const need = (name) => {
    const data = assets.get(name);
    if (!data) throw new Error(`face_mesh: ${name} is missing`);
    return data;
  };
  return storedZip([
    { name: 'face_detector.tflite', data: faceDetectorModel(need('face_detection_short_range.tflite')) },
    { name: 'face_landmarks_detector.tflite', data: faceLandmarksModel(need('face_landmark_with_attention.tflite')) },
    { name: 'geometry_pipeline_metadata_landmarks.binarypb', data: need('geometry_pipeline_metadata_landmarks.binarypb') },
  ]);
}

const sha256 = (data) => createHash('sha256').update(data).digest('hex');
const packageVersion = (dir) => JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8')).version;

/** Writes camera/ into the build output; returns the paths written, relative to outDir. */
export function writeCameraFiles(outDir, { tasksDir = TASKS_DIR, faceMeshDir = FACE_MESH_DIR } = {}) {
  const camera = join(outDir, 'camera');
  mkdirSync(join(camera, 'wasm'), { recursive: true });
  const written = [];
  const put = (rel, data) => { writeFileSync(join(camera, rel), data); written.push(`camera/${rel}`); };
  for (const name of WASM_FILES) {
    copyFileSync(join(tasksDir, 'wasm', name), join(camera, 'wasm', name));
    written.push(`camera/wasm/${name}`);
  }
  const task = faceLandmarkerTask(faceMeshDir);
  const digest = sha256(task);
  const tasksVersion = packageVersion(tasksDir);
  const faceMeshVersion = packageVersion(faceMeshDir);
  put('face_landmarker.task', task);
  put('origin.json', `${JSON.stringify({
    package: '@mediapipe/tasks-vision',
    version: tasksVersion,
    source: `npm @mediapipe/face_mesh ${faceMeshVersion}, face_mesh_solution_packed_assets.data, assembled by tools/camera-bundle.mjs`,
    sha256: digest,
  }, null, 2)}\n`);
  put('LICENSE-mediapipe.txt', readFileSync(join(HERE, 'camera/LICENSE-mediapipe.txt')));
  const readme = readFileSync(join(HERE, 'camera/MEDIAPIPE-README.md'), 'utf8')
    .replaceAll('{{TASKS_VERSION}}', tasksVersion)
    .replaceAll('{{FACE_MESH_VERSION}}', faceMeshVersion)
    .replaceAll('{{SHA256}}', digest);
  put('MEDIAPIPE-README.md', readme);
  return written;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const out = process.argv[2];
  if (!out) {
    console.error('usage: node tools/camera-bundle.mjs <out-dir>');
    process.exit(2);
  }
  const t0 = performance.now();
  const files = writeCameraFiles(resolve(out));
  console.log(`camera: ${files.length} files in ${(performance.now() - t0).toFixed(0)} ms`);
}
