// Just enough of the TFLite model format to read a model's graph and to give it a new
// root: extra buffers, tensors and operators appended to its first subgraph, other
// graph outputs, and a model-metadata entry.
//
// The old model is kept byte for byte: a FlatBuffer is built from the end towards the
// front, so a builder seeded with the old bytes can write the new root in front of
// them and point at every old table, vector and weight buffer where it already lies.
// Only the tables that change are written again.
import { Builder, ByteBuffer } from 'flatbuffers';

export const TensorType = { FLOAT32: 0, INT32: 2 };
export const Op = { CONCATENATION: 2, RESHAPE: 22, GATHER: 36, MEAN: 40 };
// Index in the BuiltinOptions union, and the options table's fields.
const OPTIONS = {
  [Op.CONCATENATION]: { type: 10, write: (b, o) => fields(b, 2, [[0, 'i32', o.axis ?? 0]]) },
  [Op.RESHAPE]: {
    type: 17,
    write: (b, o) => { const v = intVector(b, o.newShape); return fields(b, 1, [[0, 'off', v]]); },
  },
  [Op.GATHER]: { type: 23, write: (b, o) => fields(b, 2, [[0, 'i32', o.axis ?? 0]]) },
  [Op.MEAN]: { type: 27, write: (b, o) => fields(b, 1, [[0, 'bool', o.keepDims ?? false]]) },
};

// Field slots of the tables we read or write (schema order).
const MODEL = { version: 0, operatorCodes: 1, subgraphs: 2, description: 3, buffers: 4, metadataBuffer: 5, metadata: 6, signatureDefs: 7 };
const SUBGRAPH = { tensors: 0, inputs: 1, outputs: 2, operators: 3, name: 4 };
const TENSOR = { shape: 0, type: 1, buffer: 2, name: 3 };
const OPCODE = { deprecatedCode: 0, customCode: 1, version: 2, code: 3 };

/** A table of a FlatBuffer, read in place. */
class Table {
  constructor(bb, pos) {
    this.bb = bb;
    this.pos = pos;
  }
  /** Absolute position of a field, or 0 when absent. */
  field(slot) {
    const o = this.bb.__offset(this.pos, 4 + 2 * slot);
    return o ? this.pos + o : 0;
  }
  has(slot) { return this.field(slot) !== 0; }
  int8(slot, dflt = 0) { const f = this.field(slot); return f ? this.bb.readInt8(f) : dflt; }
  int32(slot, dflt = 0) { const f = this.field(slot); return f ? this.bb.readInt32(f) : dflt; }
  uint32(slot, dflt = 0) { const f = this.field(slot); return f ? this.bb.readUint32(f) : dflt; }
  string(slot) { const f = this.field(slot); return f ? this.bb.__string(f) : null; }
  /** Absolute position of what an offset field points at (a vector's length word, a table). */
  target(slot) { const f = this.field(slot); return f ? f + this.bb.readUint32(f) : 0; }
  vectorLength(slot) { const f = this.field(slot); return f ? this.bb.__vector_len(f) : 0; }
  tables(slot) {
    const f = this.field(slot);
    if (!f) return [];
    const start = this.bb.__vector(f);
    return Array.from({ length: this.bb.__vector_len(f) }, (_, i) => new Table(this.bb, this.bb.__indirect(start + 4 * i)));
  }
  ints(slot) {
    const f = this.field(slot);
    if (!f) return [];
    const start = this.bb.__vector(f);
    return Array.from({ length: this.bb.__vector_len(f) }, (_, i) => this.bb.readInt32(start + 4 * i));
  }
  bytes(slot) {
    const f = this.field(slot);
    if (!f) return new Uint8Array(0);
    const start = this.bb.__vector(f);
    return this.bb.bytes().subarray(start, start + this.bb.__vector_len(f));
  }
  /** Slots present in the table's vtable. */
  presentSlots() {
    const vt = this.pos - this.bb.readInt32(this.pos);
    const count = (this.bb.readInt16(vt) - 4) / 2;
    return Array.from({ length: count }, (_, i) => i).filter((i) => this.has(i));
  }
}

function rootTable(bytes, identifier) {
  const bb = new ByteBuffer(bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes));
  if (identifier && !bb.__has_identifier(identifier)) throw new Error(`not a ${identifier} flatbuffer`);
  return new Table(bb, bb.readInt32(bb.position()) + bb.position());
}

/** The parts of a model that the tools look at. */
export function readModel(bytes) {
  const model = rootTable(bytes, 'TFL3');
  const subgraph = model.tables(MODEL.subgraphs)[0];
  const tensors = subgraph.tables(SUBGRAPH.tensors).map((t) => ({
    name: t.string(TENSOR.name),
    shape: t.ints(TENSOR.shape),
    type: t.int8(TENSOR.type),
    buffer: t.uint32(TENSOR.buffer),
  }));
  const codes = model.tables(MODEL.operatorCodes).map((c) => ({
    code: Math.max(c.int8(OPCODE.deprecatedCode), c.int32(OPCODE.code)),
    custom: c.string(OPCODE.customCode),
    version: c.int32(OPCODE.version, 1),
  }));
  const operators = subgraph.tables(SUBGRAPH.operators).map((o) => {
    const op = { opcode: o.uint32(0), inputs: o.ints(1), outputs: o.ints(2), optionsType: o.int8(3) };
    // The options of the operators this tool writes; others stay unread.
    const opts = o.has(4) ? new Table(o.bb, o.target(4)) : null;
    if (opts && (op.optionsType === OPTIONS[Op.GATHER].type || op.optionsType === OPTIONS[Op.CONCATENATION].type)) {
      op.options = { axis: opts.int32(0) };
    } else if (opts && op.optionsType === OPTIONS[Op.MEAN].type) {
      op.options = { keepDims: opts.int8(0) !== 0 };
    } else if (opts && op.optionsType === OPTIONS[Op.RESHAPE].type) {
      op.options = { newShape: opts.ints(0) };
    }
    return op;
  });
  const buffers = model.tables(MODEL.buffers).map((b) => b.bytes(0));
  const metadata = model.tables(MODEL.metadata).map((m) => ({ name: m.string(0), buffer: m.uint32(1) }));
  return {
    version: model.uint32(MODEL.version),
    description: model.string(MODEL.description),
    subgraphCount: model.vectorLength(MODEL.subgraphs),
    inputs: subgraph.ints(SUBGRAPH.inputs),
    outputs: subgraph.ints(SUBGRAPH.outputs),
    tensors, codes, operators, buffers, metadata,
  };
}

// ---- writing helpers ------------------------------------------------------------

function fields(b, count, list) {
  b.startObject(count);
  for (const [slot, kind, value] of list) {
    if (value === undefined || value === null) continue;
    if (kind === 'off') b.addFieldOffset(slot, value, 0);
    else if (kind === 'i32') b.addFieldInt32(slot, value, 0);
    else if (kind === 'u32') b.addFieldInt32(slot, value, 0);
    else if (kind === 'i8') b.addFieldInt8(slot, value, 0);
    else if (kind === 'bool') b.addFieldInt8(slot, value ? 1 : 0, 0);
    else throw new Error(`field kind ${kind}`);
  }
  return b.endObject();
}

function intVector(b, values) {
  b.startVector(4, values.length, 4);
  for (let i = values.length - 1; i >= 0; i--) b.addInt32(values[i]);
  return b.endVector();
}

function floatVector(b, values) {
  b.startVector(4, values.length, 4);
  for (let i = values.length - 1; i >= 0; i--) b.addFloat32(values[i]);
  return b.endVector();
}

function offsetVector(b, offsets) {
  b.startVector(4, offsets.length, 4);
  for (let i = offsets.length - 1; i >= 0; i--) b.addOffset(offsets[i]);
  return b.endVector();
}

function byteVector(b, bytes, alignment) {
  b.startVector(1, bytes.length, alignment);
  b.space -= bytes.length;
  b.bb.bytes().set(bytes, b.space);
  return b.endVector();
}

/** A builder whose last bytes are `old`; returns it and a map from old positions to builder offsets. */
function seededBuilder(old, extra) {
  const padded = (old.length + 15) & ~15;  // keeps the old buffers' 16-byte alignment
  const b = new Builder(padded + extra);
  const cap = b.bb.capacity();
  b.bb.bytes().set(old, cap - padded);
  b.space = cap - padded;
  b.minalign = 16;
  return { b, at: (pos) => padded - pos };
}

/** Little-endian bytes of a typed list. */
export function int32Bytes(values) {
  return new Uint8Array(Int32Array.from(values).buffer);
}

/**
 * A new model: the old one with `plan` applied to its first subgraph.
 *   buffers:   [Uint8Array] constant data, referred to as {buffer: 'new', index}
 *   tensors:   [{name, shape, type, data?: Uint8Array}] appended after the old tensors
 *   operators: [{op, inputs, outputs, options}] appended; tensor indices are absolute
 *   outputs:   the subgraph's outputs, or undefined to keep them
 *   metadata:  {name: bytes} entries added to the model's metadata
 */
export function rewriteModel(bytes, plan) {
  const old = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  const model = rootTable(old, 'TFL3');
  const known = new Set(Object.values(MODEL));
  for (const slot of model.presentSlots()) if (!known.has(slot)) throw new Error(`model field ${slot} is not handled`);
  if (model.has(MODEL.signatureDefs)) throw new Error('models with signatures are not handled');
  const subgraphs = model.tables(MODEL.subgraphs);
  if (subgraphs.length !== 1) throw new Error('only single-subgraph models are handled');
  const sg = subgraphs[0];
  for (const slot of sg.presentSlots()) if (!Object.values(SUBGRAPH).includes(slot)) throw new Error(`subgraph field ${slot} is not handled`);

  const extraData = (plan.tensors || []).reduce((n, t) => n + (t.data ? t.data.length + 64 : 0), 0)
    + Object.values(plan.metadata || {}).reduce((n, m) => n + m.length + 64, 0);
  const { b, at } = seededBuilder(old, extraData + 65536);

  // Operator codes: reuse a builtin code of version 1 when the model has it.
  const oldCodes = model.tables(MODEL.operatorCodes);
  const codeOffsets = oldCodes.map((c) => at(c.pos));
  const codeIndex = new Map();
  oldCodes.forEach((c, i) => {
    const code = Math.max(c.int8(OPCODE.deprecatedCode), c.int32(OPCODE.code));
    if (!c.has(OPCODE.customCode) && c.int32(OPCODE.version, 1) === 1 && !codeIndex.has(code)) codeIndex.set(code, i);
  });
  for (const { op } of plan.operators || []) {
    if (codeIndex.has(op)) continue;
    codeIndex.set(op, codeOffsets.length);
    // Both the old byte-wide field and the newer int field, as current converters write.
    codeOffsets.push(fields(b, 4, [[OPCODE.deprecatedCode, 'i8', Math.min(op, 127)], [OPCODE.code, 'i32', op]]));
  }

  // Buffers: the old ones, then one per constant tensor, then the metadata.
  const bufferOffsets = model.tables(MODEL.buffers).map((t) => at(t.pos));
  const tensorOffsets = sg.tables(SUBGRAPH.tensors).map((t) => at(t.pos));
  for (const t of plan.tensors || []) {
    let buffer = 0;  // buffer 0 is the empty one: a computed tensor
    if (t.data) {
      const data = byteVector(b, t.data, 16);
      bufferOffsets.push(fields(b, 3, [[0, 'off', data]]));
      buffer = bufferOffsets.length - 1;
    }
    const name = b.createString(t.name);
    const shape = intVector(b, t.shape);
    tensorOffsets.push(fields(b, 10, [
      [TENSOR.shape, 'off', shape], [TENSOR.buffer, 'u32', buffer], [TENSOR.name, 'off', name],
      [TENSOR.type, 'i8', t.type],
    ]));
  }
  const metadataOffsets = model.tables(MODEL.metadata).map((t) => at(t.pos));
  for (const [name, data] of Object.entries(plan.metadata || {})) {
    const vec = byteVector(b, data, 16);
    bufferOffsets.push(fields(b, 3, [[0, 'off', vec]]));
    const nameOff = b.createString(name);
    metadataOffsets.push(fields(b, 2, [[0, 'off', nameOff], [1, 'u32', bufferOffsets.length - 1]]));
  }

  const operatorOffsets = sg.tables(SUBGRAPH.operators).map((t) => at(t.pos));
  for (const o of plan.operators || []) {
    const writer = OPTIONS[o.op];
    if (!writer) throw new Error(`operator ${o.op} is not handled`);
    const options = writer.write(b, o.options || {});
    const inputs = intVector(b, o.inputs);
    const outputs = intVector(b, o.outputs);
    operatorOffsets.push(fields(b, 5, [
      [0, 'u32', codeIndex.get(o.op)], [1, 'off', inputs], [2, 'off', outputs],
      [4, 'off', options], [3, 'i8', writer.type],
    ]));
  }

  const tensorsVec = offsetVector(b, tensorOffsets);
  const operatorsVec = offsetVector(b, operatorOffsets);
  const outputsVec = plan.outputs ? intVector(b, plan.outputs) : at(sg.target(SUBGRAPH.outputs));
  const sgOff = fields(b, 5, [
    [SUBGRAPH.tensors, 'off', tensorsVec],
    [SUBGRAPH.inputs, 'off', sg.has(SUBGRAPH.inputs) ? at(sg.target(SUBGRAPH.inputs)) : null],
    [SUBGRAPH.outputs, 'off', outputsVec],
    [SUBGRAPH.operators, 'off', operatorsVec],
    [SUBGRAPH.name, 'off', sg.has(SUBGRAPH.name) ? at(sg.target(SUBGRAPH.name)) : null],
  ]);
  const codesVec = offsetVector(b, codeOffsets);
  const subgraphsVec = offsetVector(b, [sgOff]);
  const buffersVec = offsetVector(b, bufferOffsets);
  const metadataVec = offsetVector(b, metadataOffsets);
  const root = fields(b, 8, [
    [MODEL.version, 'u32', model.uint32(MODEL.version)],
    [MODEL.operatorCodes, 'off', codesVec],
    [MODEL.subgraphs, 'off', subgraphsVec],
    [MODEL.description, 'off', model.has(MODEL.description) ? at(model.target(MODEL.description)) : null],
    [MODEL.buffers, 'off', buffersVec],
    [MODEL.metadataBuffer, 'off', model.has(MODEL.metadataBuffer) ? at(model.target(MODEL.metadataBuffer)) : null],
    [MODEL.metadata, 'off', metadataVec],
  ]);
  b.finish(root, 'TFL3');
  return Uint8Array.from(b.asUint8Array());
}

// ---- model metadata (the "M001" schema) -------------------------------------------

const CONTENT_FEATURE = 1;
const CONTENT_IMAGE = 2;
const COLOR_RGB = 1;
const UNIT_NORMALIZATION = 1;

function tensorMetadata(b, t) {
  const name = b.createString(t.name);
  const description = t.description ? b.createString(t.description) : null;
  let props;
  if (t.image) props = fields(b, 2, [[0, 'i8', COLOR_RGB]]);
  else props = fields(b, 0, []);
  const content = fields(b, 3, [[0, 'i8', t.image ? CONTENT_IMAGE : CONTENT_FEATURE], [1, 'off', props]]);
  let units = null;
  let stats = null;
  if (t.normalization) {
    const mean = floatVector(b, t.normalization.mean);
    const std = floatVector(b, t.normalization.std);
    const norm = fields(b, 2, [[0, 'off', mean], [1, 'off', std]]);
    units = offsetVector(b, [fields(b, 2, [[0, 'i8', UNIT_NORMALIZATION], [1, 'off', norm]])]);
  }
  if (t.range) {
    const max = floatVector(b, [t.range[1]]);
    const min = floatVector(b, [t.range[0]]);
    stats = fields(b, 2, [[0, 'off', max], [1, 'off', min]]);
  }
  return fields(b, 7, [[0, 'off', name], [1, 'off', description], [3, 'off', content], [4, 'off', units], [5, 'off', stats]]);
}

/**
 * The model-metadata buffer ("TFLITE_METADATA") that tells the task runtime how to feed
 * the image input: {name, description, version, author, license, inputs: [tensor],
 * outputs: [tensor]}, where tensor = {name, description?, image?, normalization?: {mean,
 * std}, range?: [min, max]}.
 */
export function modelMetadata(m) {
  const b = new Builder(1024);
  const inputs = offsetVector(b, m.inputs.map((t) => tensorMetadata(b, t)));
  const outputs = offsetVector(b, m.outputs.map((t) => tensorMetadata(b, t)));
  const subgraph = fields(b, 4, [[2, 'off', inputs], [3, 'off', outputs]]);
  const subgraphs = offsetVector(b, [subgraph]);
  const str = (s) => (s ? b.createString(s) : null);
  const name = str(m.name);
  const description = str(m.description);
  const version = str(m.version);
  const author = str(m.author);
  const license = str(m.license);
  const parser = str('1.0.0');
  const root = fields(b, 8, [
    [0, 'off', name], [1, 'off', description], [2, 'off', version], [3, 'off', subgraphs],
    [4, 'off', author], [5, 'off', license], [7, 'off', parser],
  ]);
  b.finish(root, 'M001');
  return Uint8Array.from(b.asUint8Array());
}

/** What a metadata buffer says about the first input: for tests and checks. */
export function readInputNormalization(metadataBytes) {
  const root = rootTable(metadataBytes, 'M001');
  const sg = root.tables(3)[0];
  const input = sg.tables(2)[0];
  const unit = input.tables(4)[0];
  if (!unit || unit.int8(0) !== UNIT_NORMALIZATION) return null;
  const norm = new Table(root.bb, unit.target(1));
  const floats = (slot) => {
    const f = norm.field(slot);
    const start = root.bb.__vector(f);
    return Array.from({ length: root.bb.__vector_len(f) }, (_, i) => root.bb.readFloat32(start + 4 * i));
  };
  const content = new Table(root.bb, input.target(3));
  return { name: input.string(0), mean: floats(0), std: floats(1), contentType: content.int8(0) };
}
