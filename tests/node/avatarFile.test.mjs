// Avatar files: the format the builder writes, everything the parser refuses or drops,
// and the library tab's export and import flows over a fake bridge and image store.
import { test, before, beforeEach, mock } from 'node:test';
import assert from 'node:assert/strict';
import {
  AVATAR_FILE_NAME, AvatarFileError, buildAvatarFile, parseAvatarFile, dataUrlToBlob, blobToDataUrl,
  setupAvatarFile, exportCurrentAvatar, importAvatarFromFile,
} from '../../web/src/core/avatarFile.js';
import { normalizeProject, setProject, getProject, SLOT_KEYS } from '../../web/src/core/model.js';
import { openDb, setAfterSave, loadLibrary, saveLibrary, imagesUsed } from '../../web/src/core/storage.js';
import {
  installTemplateSheets, TEMPLATE_LAYERS, registerImage, hasImage, usingBuiltin, recomputeUsingBuiltin,
  imageRegistry, addImages,
} from '../../web/src/engine/layers.js';
import { MemoryStorage } from './memory-storage.mjs';
import { fakeIndexedDB } from './fake-indexeddb.mjs';

const b64 = (bytes) => Buffer.from(bytes).toString('base64');
const bytesOf = async (blob) => [...new Uint8Array(await blob.arrayBuffer())];
const PNG = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 255, 128];
const SVG = '<svg xmlns="http://www.w3.org/2000/svg"><text>ação</text></svg>';
const pngUrl = 'data:image/png;base64,' + b64(PNG);

/** The image store behind the fake IndexedDB; puts can be made to fail. */
const idb = { images: new Map(), refusePut: false };

const SHEETS = { parrot: 'data:image/png;base64,UA==', ghost: 'data:image/png;base64,Rw==', robot: 'data:image/png;base64,Ug==' };
let store;
let toasts;
before(async () => {
  globalThis.indexedDB = fakeIndexedDB(idb);
  assert.equal(await openDb(), true);
});
beforeEach(() => {
  store = new MemoryStorage();
  globalThis.localStorage = store;
  idb.images.clear();
  idb.refusePut = false;
  toasts = [];
  mock.method(console, 'warn', (t) => toasts.push(t)); // toasts land here without a #toast element
  mock.method(performance, 'now', () => 1e9 + Math.random() * 1e9); // no throttled toast hides another
  setAfterSave(() => {});
  installTemplateSheets(SHEETS);
  delete globalThis.__VOZIMBRA_BRIDGE__;
});

const expr = (id, name, layers) => ({ id, name, layers: { ...Object.fromEntries(SLOT_KEYS.map((k) => [k, []])), ...layers } });
const MESH = { poses: [0, 1, 2].map(() => [[0.1, 0.1], [0.9, 0.1], [0.5, 0.9]]), indices: [[0, 1, 2]] };

function ownProject() {
  return normalizeProject({
    template: 'custom',
    rig: { version: 2, pivot: [0.5, 0.4], mesh: MESH },
    expressions: [
      expr('e1', 'Normal', { base: ['png1'], m2: ['svg1', 'gone'], eyesClosed: ['png1'] }),
      expr('e2', 'Bravo', { m2: ['svg1'] }),
    ],
    active: 1,
    settings: {
      v: 4, source: 'mic', micId: 'mic-da-casa', gain: 1.5, thresholds: [0.3, 0.5, 0.7], holdMs: 90,
      motion: 'pulo', blink: true, bg: '#0047ff', stageWindow: { open: true, onTop: true },
      input: { enabled: true, left: ['grp:wasd'], right: ['mouse:left'], tapMs: 120 },
      idle: { enabled: true, breathe: true, breatheSec: 5 }, camera: { mirror: false, intensity: 1.5 },
    },
  });
}

test('an own avatar is written compactly, in member order, with its images and without machine settings', async () => {
  await registerImage('png1', new Blob([new Uint8Array(PNG)], { type: 'image/png' }));
  await registerImage('svg1', new Blob([SVG], { type: 'image/svg+xml' }));
  const project = ownProject();
  const copy = structuredClone(project);
  const text = await buildAvatarFile(project);
  assert.deepEqual(project, copy, 'the project in use is not changed');

  const s = project.settings;
  const want = {
    format: 'vozimbra',
    version: 4,
    rig: project.rig,
    expressions: project.expressions,
    active: 1,
    settings: {
      v: 4, gain: 1.5, thresholds: [0.3, 0.5, 0.7], holdMs: 90, attackMs: s.attackMs, variantMs: s.variantMs,
      noiseSup: s.noiseSup, timbre: s.timbre, animate: s.animate, motion: 'pulo', motionAmt: s.motionAmt,
      blink: true, blinkEvery: s.blinkEvery, bg: '#0047ff', idle: s.idle, camera: s.camera,
      input: { left: ['grp:wasd'], right: ['mouse:left'], tapMs: 120 },
    },
    // An id used twice is written once; "gone" has no image on this page and no entry.
    images: {
      png1: pngUrl,
      svg1: 'data:image/svg+xml;base64,' + b64(Buffer.from(SVG)),
    },
  };
  assert.equal(text, JSON.stringify(want));
  for (const key of ['"source"', '"micId"', '"stageWindow"']) assert.ok(!text.includes(key), key);
  assert.deepEqual(Object.keys(JSON.parse(text).settings.input), ['left', 'right', 'tapMs']);
});

test('a file reads back as the same avatar under fresh ids, on this machine\'s settings', async () => {
  await registerImage('png1', new Blob([new Uint8Array(PNG)], { type: 'image/png' }));
  await registerImage('svg1', new Blob([SVG], { type: 'image/svg+xml' }));
  const original = ownProject();
  const text = await buildAvatarFile(original);
  const current = { ...normalizeProject(null).settings, source: 'file', micId: 'outro', stageWindow: { open: false, onTop: true } };
  const { project, images } = parseAvatarFile(text, current);

  assert.equal(project.template, 'custom');
  assert.equal(images.size, 2);
  const [e1, e2] = project.expressions;
  const [pngId] = e1.layers.base;
  const [svgId] = e2.layers.m2;
  assert.ok(![pngId, svgId].some((id) => ['png1', 'svg1'].includes(id)), 'ids are replaced');
  assert.notEqual(pngId, svgId);
  // Same image, same new id; the id without an image is gone.
  assert.deepEqual(e1.layers.eyesClosed, [pngId]);
  assert.deepEqual(e1.layers.m2, [svgId]);
  assert.deepEqual([...images.keys()].sort(), [pngId, svgId].sort());
  assert.equal(images.get(pngId).type, 'image/png');
  assert.deepEqual(await bytesOf(images.get(pngId)), PNG);
  assert.equal(images.get(svgId).type, 'image/svg+xml');
  assert.equal(await images.get(svgId).text(), SVG);

  // Everything else is the exported avatar, machine settings aside.
  const rename = { [pngId]: 'png1', [svgId]: 'svg1' };
  for (const e of project.expressions) for (const k of SLOT_KEYS) e.layers[k] = e.layers[k].map((id) => rename[id]);
  const want = structuredClone(original);
  want.expressions[0].layers.m2 = ['svg1'];
  Object.assign(want.settings, { source: 'file', micId: 'outro', stageWindow: { open: false, onTop: true } });
  want.settings.input.enabled = false;
  assert.deepEqual(project, want);
});

test('a built-in character is written as copies of its images and comes back as an own avatar', async () => {
  setProject(normalizeProject({ template: 'ghost' }));
  const text = await buildAvatarFile(getProject());
  const file = JSON.parse(text);
  const filled = ['base', 'eyesClosed', 'm0', 'm1', 'm2', 'm3'];
  assert.deepEqual(Object.keys(file.images), filled.map((k) => `builtin-ghost-${k}-0`));
  assert.equal(file.template, undefined);
  for (const k of SLOT_KEYS) {
    assert.deepEqual(file.expressions[0].layers[k], filled.includes(k) ? [`builtin-ghost-${k}-0`] : []);
    if (!filled.includes(k)) continue;
    const url = file.images[`builtin-ghost-${k}-0`];
    const svg = decodeURIComponent(TEMPLATE_LAYERS.ghost[k][0].split(',')[1]);
    assert.equal(url, 'data:image/svg+xml;charset=utf-8;base64,' + b64(Buffer.from(svg)));
  }
  assert.equal(getProject().expressions[0].layers.base.length, 0, 'the project in use keeps no built-in ids');

  const { project, images } = parseAvatarFile(text, getProject().settings);
  assert.equal(project.template, 'custom');
  assert.equal(images.size, 6);
  const baseId = project.expressions[0].layers.base[0];
  assert.ok(!baseId.startsWith('builtin-'));
  assert.equal(images.get(baseId).type, 'image/svg+xml');
  assert.equal(await images.get(baseId).text(), decodeURIComponent(TEMPLATE_LAYERS.ghost.base[0].split(',')[1]));
});

test('the parser refuses what is not an avatar file of this version or older', () => {
  const kinds = [
    ['', 'json'], ['{format: "vozimbra"}', 'json'], ['{"format":"vozimbra"', 'json'],
    ['null', 'formato'], ['5', 'formato'], ['"vozimbra"', 'formato'], ['true', 'formato'], ['[]', 'formato'],
    ['[{"format":"vozimbra"}]', 'formato'], ['{}', 'formato'], ['{"format":"Vozimbra"}', 'formato'],
    ['{"format":"vozimbra "}', 'formato'], ['{"format":["vozimbra"]}', 'formato'],
    ['{"format":"vozimbra","version":5}', 'versao'], ['{"format":"vozimbra","version":4.5}', 'versao'],
    ['{"format":"Vozimbra","version":5}', 'formato'],
  ];
  for (const [text, kind] of kinds) {
    assert.throws(() => parseAvatarFile(text, {}), (err) => err instanceof AvatarFileError && err.message === kind, text);
  }
  for (const version of [undefined, 4, 3, 1, -2, '9', '4.5', null, [5], { v: 5 }]) {
    const { project } = parseAvatarFile(JSON.stringify({ format: 'vozimbra', version }), {});
    assert.equal(project.template, 'custom', String(version));
  }
});

test('images that are not image data URLs drop out with their uses, and extras are ignored', async () => {
  const svgText = '<svg xmlns="http://www.w3.org/2000/svg" data-x="50%"/>';
  const file = {
    format: 'vozimbra',
    template: 'parrot',
    nome: 'ignorado',
    expressions: [expr('e', 'Normal', {
      base: ['ok', 'texto', 'numero', 'ausente'],
      m0: ['svg', 'maiusculo', 'semvirgula', 'base64ruim', 'pct-ruim', 'ok'],
    })],
    images: {
      ok: pngUrl,
      texto: 'data:text/plain;base64,' + b64(Buffer.from('oi')),
      numero: 42,
      svg: 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(svgText),
      maiusculo: 'data:IMAGE/PNG;base64,' + b64(PNG),
      semvirgula: 'data:image/png;base64',
      base64ruim: 'data:image/png;base64,@@@',
      'pct-ruim': 'data:image/svg+xml,%E0%A4%A',
      sobra: pngUrl, // decodes, but nothing uses it
    },
  };
  const { project, images } = parseAvatarFile(JSON.stringify(file), {});
  assert.equal(project.template, 'custom');
  assert.equal(project.nome, undefined);
  const { base, m0 } = project.expressions[0].layers;
  assert.equal(base.length, 1);
  assert.deepEqual(m0.length, 2);
  assert.equal(m0[1], base[0], 'the same image keeps one new id');
  assert.equal(images.size, 2);
  const svg = images.get(m0[0]);
  assert.equal(svg.type, 'image/svg+xml');
  assert.equal(await svg.text(), svgText);

  // images as a list counts by position; anything else gives no images.
  const listed = parseAvatarFile(JSON.stringify({
    format: 'vozimbra', expressions: [expr('e', 'N', { base: ['0', '1'] })], images: [pngUrl, 7],
  }), {});
  assert.equal(listed.project.expressions[0].layers.base.length, 1);
  for (const images of ['texto', 12, null, true]) {
    const r = parseAvatarFile(JSON.stringify({ format: 'vozimbra', expressions: [expr('e', 'N', { base: ['0'] })], images }), {});
    assert.equal(r.images.size, 0);
    assert.deepEqual(r.project.expressions[0].layers.base, []);
  }
});

test('machine settings come from the machine; hands come in switched off', () => {
  const file = JSON.stringify({
    format: 'vozimbra',
    settings: {
      v: 4, source: 'file', micId: 'do-arquivo', gain: 2, stageWindow: { open: true, onTop: true },
      input: { enabled: true, left: ['grp:setas'], tapMs: 60 }, idle: { enabled: true, headAmt: 1.5 },
      camera: { mouth: 'camera' }, motion: 'balanco',
    },
  });
  const current = { source: 'mic', micId: 'casa', stageWindow: { open: true, onTop: false }, input: { enabled: true } };
  const { settings } = parseAvatarFile(file, current).project;
  assert.equal(settings.source, 'mic');
  assert.equal(settings.micId, 'casa');
  assert.deepEqual(settings.stageWindow, { open: true, onTop: false });
  assert.notEqual(settings.stageWindow, current.stageWindow, 'a copy');
  assert.deepEqual(settings.input, { enabled: false, left: ['grp:setas'], right: normalizeProject(null).settings.input.right, tapMs: 60 });
  assert.equal(settings.gain, 2);
  assert.equal(settings.motion, 'balanco');
  assert.equal(settings.idle.headAmt, 1.5);
  assert.equal(settings.camera.mouth, 'camera');

  // Settings of an older version are migrated by their own v.
  const old = JSON.stringify({ format: 'vozimbra', version: 4, settings: { v: 2, animate: true, motion: 'pulo', blink: true } });
  const migrated = parseAvatarFile(old, current).project.settings;
  assert.deepEqual([migrated.v, migrated.motion, migrated.blink], [4, 'parado', false]);
});

test('settings beyond what the controls offer come in at the nearest value they offer', () => {
  const read = (settings) => parseAvatarFile(JSON.stringify({ format: 'vozimbra', settings }), {}).project.settings;
  const s = read({
    gain: -50, holdMs: -1e9, attackMs: 1e9, variantMs: 5, motionAmt: 7, blinkEvery: 0,
    idle: { breatheSec: 0 }, camera: { smoothing: 3 }, input: { tapMs: 1 },
  });
  assert.deepEqual(
    [s.gain, s.holdMs, s.attackMs, s.variantMs, s.motionAmt, s.blinkEvery, s.idle.breatheSec, s.camera.smoothing, s.input.tapMs],
    [0.2, 20, 200, 60, 2, 1.5, 1.5, 1, 40]);
  // Thresholds: within 0.02..0.98, rising, 0.03 apart, as the sliders keep them.
  const cases = [
    [[5, -1, 0.5], [0.02, 0.5, 0.98]],
    [[0.5, 0.5, 0.5], [0.5, 0.53, 0.56]],
    [[1, 1, 1], [0.92, 0.95, 0.98]],
    [[-1, -1, -1], [0.02, 0.05, 0.08]],
    [[0.3, 0.5, 0.7], [0.3, 0.5, 0.7]],
  ];
  for (const [given, want] of cases) assert.deepEqual(read({ thresholds: given }).thresholds, want, JSON.stringify(given));
});

test('dataUrlToBlob and blobToDataUrl', async () => {
  const all = Uint8Array.from({ length: 70000 }, (_, i) => (i * 7) & 255); // spans the slices
  const url = await blobToDataUrl(new Blob([all], { type: 'image/webp' }));
  assert.equal(url, 'data:image/webp;base64,' + b64(all));
  const back = dataUrlToBlob(url);
  assert.equal(back.type, 'image/webp');
  assert.deepEqual(new Uint8Array(await back.arrayBuffer()), all);
  assert.equal(await blobToDataUrl(new Blob(['x'])), 'data:application/octet-stream;base64,eA==');

  const good = [
    ['data:image/gif;base64,R0lG', 'image/gif', [0x47, 0x49, 0x46]],
    ['data:image/svg+xml,%3Cb%3E%C3%A7 a', 'image/svg+xml', [...Buffer.from('<b>ç a')]], // percent-decoded, as UTF-8
    ['data:image/svg+xml;charset=utf-8;base64,PHN2Zy8+', 'image/svg+xml', [...Buffer.from('<svg/>')]],
    ['data:image/png;base64,R0lG,extra', 'image/png', null], // a comma in the body is the decoder's problem
  ];
  for (const [text, type, bytes] of good) {
    if (bytes === null) {
      assert.throws(() => dataUrlToBlob(text), text);
      continue;
    }
    const blob = dataUrlToBlob(text);
    assert.equal(blob.type, type, text);
    assert.deepEqual(await bytesOf(blob), bytes, text);
  }
  const refused = [
    ['data:image/png;base64', 'dataURL inválida'], ['', 'dataURL inválida'],
    ['data:text/html,<b>', 'não é imagem'], ['data:,abc', 'não é imagem'], ['image/png;base64,AAAA', 'não é imagem'],
    ['DATA:image/png;base64,AAAA', 'não é imagem'], ['data:Image/png;base64,AAAA', 'não é imagem'],
  ];
  for (const [text, message] of refused) assert.throws(() => dataUrlToBlob(text), { message }, text);
  assert.throws(() => dataUrlToBlob('data:image/png;base64,A'), { name: 'InvalidCharacterError' });
  assert.throws(() => dataUrlToBlob('data:image/svg+xml,%'), URIError);

  // A large image, made of pieces, holds every byte in order.
  const large = Buffer.alloc((9 << 20) + 1);
  for (let i = 0; i < large.length; i++) large[i] = Math.imul(i, 2654435761) >>> 24;
  const blob = dataUrlToBlob('data:image/png;base64,' + large.toString('base64'));
  assert.equal(blob.type, 'image/png');
  assert.ok(Buffer.from(await blob.arrayBuffer()).equals(large));
});

// ---- flows ----

function button() {
  return {
    disabled: false,
    textContent: '',
    attributes: {},
    handlers: [],
    addEventListener(type, fn) { this.handlers.push([type, fn]); },
    setAttribute(name, value) { this.attributes[name] = value; },
    removeAttribute(name) { delete this.attributes[name]; },
  };
}
let elements;
let commands;
function page(answers) {
  elements = { '#exportBtn': button(), '#importBtn': button(), '#importFile': button() };
  globalThis.document = { querySelector: (s) => elements[s] ?? null, getElementById: () => null };
  commands = [];
  globalThis.__VOZIMBRA_BRIDGE__ = {
    async invokeCommand(name, args) {
      commands.push([name, args]);
      const answer = answers[name];
      return typeof answer === 'function' ? answer(args) : answer;
    },
  };
}
const LIB = 'vozimbra.library.v1.local';
const PROJECT = 'vozimbra.project.v2.local';

test('export: the file goes to the native dialog, the button rests while it runs', async () => {
  await registerImage('png1', new Blob([new Uint8Array(PNG)], { type: 'image/png' }));
  setProject(ownProject());
  const cases = [
    [(args) => { assert.equal(elements['#exportBtn'].disabled, true); return `/home/ana/${args.suggestedName}`; },
      'Avatar exportado em /home/ana/meu-avatar.vozimbra.json'],
    [null, 'Exportação cancelada.'],
    [() => { throw 'não deu para gravar em /x.json: Permission denied'; }, // the bridge rejects with the text
      'Não foi possível exportar: não deu para gravar em /x.json: Permission denied'],
  ];
  for (const [answer, toast] of cases) {
    page({ export_avatar: answer });
    toasts = [];
    await exportCurrentAvatar();
    assert.deepEqual(toasts, [toast]);
    assert.equal(elements['#exportBtn'].disabled, false);
    const [[name, args]] = commands;
    assert.equal(name, 'export_avatar');
    assert.equal(args.suggestedName, AVATAR_FILE_NAME);
    assert.equal(args.contents, await buildAvatarFile(getProject()));
  }
});

test('import: a file becomes the active own avatar, and images nobody uses leave the store', async () => {
  // In use: an own project whose library entry is gone; "x" is also used by another avatar.
  saveLibrary({ active: 'builtin:parrot', avatars: [{ id: 'outro', name: 'Outro', project: { expressions: [{ layers: { base: ['x'] } }] } }] });
  setProject(normalizeProject({ template: 'custom', expressions: [expr('e', 'N', { base: ['x'], m0: ['y'] })] }));
  idb.images.set('x', new Blob(['x'])).set('y', new Blob(['y']));
  const file = JSON.stringify({
    format: 'vozimbra', version: 4,
    expressions: [expr('e', 'Normal', { base: ['a'], m1: ['a'] })],
    settings: { gain: 3, source: 'file' },
    images: { a: pngUrl },
  });
  page({ import_avatar: file });
  let refreshed = 0;
  setupAvatarFile(() => refreshed++);
  const [[type, click]] = elements['#importBtn'].handlers;
  assert.equal(type, 'click');
  click();
  for (let i = 0; i < 200 && toasts.length === 0; i++) await new Promise((ok) => setTimeout(ok, 5));

  assert.deepEqual(toasts, ['Avatar importado.']);
  assert.equal(refreshed, 1);
  const library = loadLibrary();
  const added = library.avatars.at(-1);
  assert.equal(added.name, 'Avatar importado');
  assert.equal(library.active, added.id);
  const project = getProject();
  assert.equal(project.template, 'custom');
  assert.equal(project.settings.gain, 3);
  assert.equal(project.settings.source, 'sim', 'the machine\'s source stays');
  const [id] = project.expressions[0].layers.base;
  assert.deepEqual(project.expressions[0].layers.m1, [id]);
  assert.deepEqual(added.project, project);
  assert.deepEqual(JSON.parse(store.getItem(PROJECT)), project);
  assert.deepEqual(await bytesOf(idb.images.get(id)), PNG);
  assert.ok(hasImage(id));
  assert.deepEqual([...idb.images.keys()].sort(), [id, 'x'].sort(), '"y" was used by nothing else');
  assert.equal(usingBuiltin(), false);
});

test('an import in progress shows on its button, and a second press does nothing', async () => {
  const file = JSON.stringify({ format: 'vozimbra', expressions: [expr('e', 'N', { base: ['a'] })], images: { a: pngUrl } });
  let answer;
  page({ import_avatar: () => new Promise((ok) => { answer = ok; }) });
  const importBtn = elements['#importBtn'];
  importBtn.textContent = 'Importar arquivo';
  setProject(normalizeProject({ template: 'parrot' }));
  toasts = [];
  const first = importAvatarFromFile();
  await new Promise((ok) => setImmediate(ok));
  assert.deepEqual([importBtn.disabled, importBtn.textContent, importBtn.attributes['aria-busy']], [true, 'Importando…', 'true']);
  await importAvatarFromFile(); // a second press while the first runs
  assert.equal(commands.length, 1, 'one dialog');
  answer(file);
  await first;
  assert.deepEqual(toasts, ['Avatar importado.']);
  assert.equal(loadLibrary().avatars.length, 1);
  assert.deepEqual([importBtn.disabled, importBtn.textContent, importBtn.attributes['aria-busy']], [false, 'Importar arquivo', undefined]);
});

test('decoding the images of an import gives the page its turn', async () => {
  const images = { a: pngUrl, b: pngUrl, c: pngUrl };
  const file = JSON.stringify({ format: 'vozimbra', expressions: [expr('e', 'N', { base: ['a', 'b', 'c'] })], images });
  let clock = 0;
  performance.now.mock.mockImplementation(() => (clock += 100)); // every image takes long
  let decodes = 0;
  const plainAtob = globalThis.atob;
  const atob = mock.method(globalThis, 'atob', (t) => { decodes++; return plainAtob(t); });
  let seen = null;
  // A task that waits from the moment the dialog answers.
  page({ import_avatar: () => { setTimeout(() => { seen = decodes; }, 0); return file; } });
  setProject(normalizeProject({ template: 'parrot' }));
  toasts = [];
  await importAvatarFromFile();
  atob.mock.restore();
  assert.deepEqual(toasts, ['Avatar importado.']);
  assert.equal(imagesUsed(getProject()).size, 3, 'every image came in');
  assert.equal(decodes, 3);
  assert.ok(seen !== null && seen < 3, `the waiting task ran after ${seen} of 3 decodes`);
});

test('import failures leave the avatar in use as it was, and nothing of theirs in the image store', async () => {
  const file = JSON.stringify({ format: 'vozimbra', expressions: [expr('e', 'N', { base: ['a'] })], images: { a: pngUrl } });
  const twoImages = JSON.stringify({ format: 'vozimbra', expressions: [expr('e', 'N', { base: ['a', 'b'] })], images: { a: pngUrl, b: pngUrl } });
  const cases = [
    ['cancelled', { import_avatar: null }, []],
    ['native failure', { import_avatar: () => { throw 'o arquivo é grande demais para ser um avatar'; } },
      ['Não foi possível abrir o arquivo: o arquivo é grande demais para ser um avatar']],
    ['empty file', { import_avatar: '' }, ['Esse arquivo não é um avatar do Vozimbra.']],
    ['wrong format', { import_avatar: '{"format":"outro"}' }, ['Esse arquivo não é um avatar do Vozimbra.']],
    ['newer', { import_avatar: '{"format":"vozimbra","version":5}' }, ['Esse avatar foi feito numa versão mais nova do Vozimbra.']],
    ['current not saved', { import_avatar: file }, ['Não foi possível guardar o personagem atual. Importação cancelada.'],
      () => { store.refuse = () => true; }],
    ['images not stored', { import_avatar: file }, ['Não foi possível guardar as imagens. O avatar anterior foi mantido.'],
      () => { idb.refusePut = true; }],
    ['second image not stored', { import_avatar: twoImages }, ['Não foi possível guardar as imagens. O avatar anterior foi mantido.'],
      () => { let n = 0; idb.refusePut = () => ++n === 2; }],
    ['library not written', { import_avatar: file }, ['Não foi possível guardar o avatar importado. O avatar anterior foi mantido.'],
      () => { store.refuse = (k) => k === LIB; }],
    // The final save of the imported project fails, in the project key or in the library.
    ['imported project not saved', { import_avatar: file }, ['Não foi possível guardar o avatar importado. O avatar anterior foi mantido.'],
      () => { let n = 0; store.refuse = (k) => k === PROJECT && ++n === 2; }],
    ['imported library copy not saved', { import_avatar: file }, ['Não foi possível guardar o avatar importado. O avatar anterior foi mantido.'],
      () => { let n = 0; store.refuse = (k) => k === LIB && ++n === 3; }],
  ];
  for (const [what, answers, want, arrange] of cases) {
    store.map.clear();
    store.refuse = () => false;
    idb.refusePut = false;
    const before = normalizeProject({ template: 'custom', expressions: [expr('e', 'N', { base: ['keep'] })] });
    setProject(before);
    idb.images.clear();
    idb.images.set('keep', new Blob([new Uint8Array(PNG)], { type: 'image/png' }));
    const registered = imageRegistry.images.size;
    page(answers);
    arrange?.();
    toasts = [];
    await importAvatarFromFile();
    assert.equal(toasts.at(-1), want.at(-1), what);
    if (want.length === 0) assert.deepEqual(toasts, [], what);
    assert.equal(getProject(), before, what);
    assert.deepEqual(imagesUsed(getProject()), new Set(['keep']), what);
    assert.equal(loadLibrary().avatars.length, 0, what);
    assert.equal(loadLibrary().active, 'builtin:parrot', what);
    const stored = store.getItem(PROJECT);
    if (stored !== null) assert.deepEqual(JSON.parse(stored), before, `${what}: the stored project`);
    assert.deepEqual(commands.map(([n]) => n), ['import_avatar'], what);
    assert.deepEqual([...idb.images.keys()], ['keep'], `${what}: the image store`);
    assert.equal(imageRegistry.images.size, registered, `${what}: the images shown`);
  }
  recomputeUsingBuiltin();
});

// The avatar in use, "A", holding one stored image; the store's answers wait for `open()`.
function inUseWithHeldStore() {
  const a = normalizeProject({ template: 'custom', expressions: [expr('e', 'N', { base: ['imgA'] })] });
  idb.images.set('imgA', new Blob([new Uint8Array(PNG)], { type: 'image/png' }));
  saveLibrary({ active: 'A', avatars: [{ id: 'A', name: 'Ana', project: a }] });
  setProject(a);
  let open;
  idb.gate = new Promise((ok) => { open = ok; });
  return { a, open: () => { open(); idb.gate = null; } };
}

const threePngs = () => [1, 2, 3].map((n) => new Blob([new Uint8Array([...PNG, n])], { type: 'image/png' }));
const avatarA = () => loadLibrary().avatars.find((x) => x.id === 'A');

test('images added while an import stores its own are refused with a message, and not stored', async () => {
  const file = JSON.stringify({ format: 'vozimbra', expressions: [expr('e', 'N', { base: ['a'] })], images: { a: pngUrl } });
  page({ import_avatar: file });
  const { a, open } = inUseWithHeldStore();
  const registered = imageRegistry.images.size;
  toasts = [];
  const importing = importAvatarFromFile();
  // The import has stored the avatar in use and waits on the store with its image.
  while (imageRegistry.images.size === registered) await new Promise((ok) => setImmediate(ok));
  const adding = addImages('m0', threePngs());
  open();
  const [answer] = await Promise.all([adding, importing]);
  assert.deepEqual(answer, { images: 3, added: 0, broken: [], large: [], refused: true });
  assert.deepEqual(toasts, ['Avatar importado.']);
  assert.deepEqual(avatarA().project.expressions[0].layers.m0, []);
  assert.deepEqual(a.expressions[0].layers.m0, []);
  const imported = [...imagesUsed(getProject())];
  assert.deepEqual([...idb.images.keys()].sort(), ['imgA', ...imported].sort(), 'nothing stored for them');
});

test('images being added when an import starts end up saved in the avatar they were added to', async () => {
  const file = JSON.stringify({ format: 'vozimbra', expressions: [expr('e', 'N', { base: ['a'] })], images: { a: pngUrl } });
  page({ import_avatar: file });
  const { a, open } = inUseWithHeldStore();
  const adding = addImages('m0', threePngs()); // its first store waits
  while (a.expressions[0].layers.m0.length === 0) await Promise.resolve();
  toasts = [];
  const importing = importAvatarFromFile();
  await new Promise((ok) => setImmediate(ok));
  open();
  const [answer] = await Promise.all([adding, importing]);
  assert.deepEqual(answer, { images: 3, added: 3, broken: [], large: [], refused: false });
  assert.deepEqual(toasts, ['Avatar importado.']);
  const kept = avatarA().project.expressions[0].layers.m0;
  assert.equal(kept.length, 3, 'Ana keeps all three');
  assert.equal(loadLibrary().active, loadLibrary().avatars[1].id, 'the imported avatar is in use');
  const imported = [...imagesUsed(getProject())];
  assert.deepEqual([...idb.images.keys()].sort(), ['imgA', ...kept, ...imported].sort());
});

test('the import worker\'s parse: answers that carry back each outcome, and the import reads a chosen file', async () => {
  const { parseRequest, parseAnswer, AvatarFileReadError } = await import('../../web/src/core/avatarParse.js');
  const file = JSON.stringify({ format: 'vozimbra', expressions: [expr('e', 'N', { base: ['a'] })], images: { a: pngUrl } });
  const unreadable = { text: async () => { throw new Error('o arquivo sumiu'); } };
  const cases = [
    ['text', file, null],
    ['chosen file', new Blob([file], { type: 'application/json' }), null],
    ['not JSON', '{', { refused: 'json' }],
    ['newer', '{"format":"vozimbra","version":5}', { refused: 'versao' }],
    ['not read', unreadable, { unreadable: 'o arquivo sumiu' }],
  ];
  for (const [what, source, refusal] of cases) {
    const answer = await parseRequest({ source, current: { source: 'mic' } });
    if (refusal) {
      assert.deepEqual(answer, refusal, what);
      const kind = Object.keys(refusal)[0];
      assert.throws(() => parseAnswer(answer), (err) => ({
        refused: err instanceof AvatarFileError && err.message === refusal.refused,
        unreadable: err instanceof AvatarFileReadError && err.message === refusal.unreadable,
      })[kind], what);
      continue;
    }
    const { project, images, dropped } = parseAnswer(structuredClone(answer)); // as it crosses to the page
    assert.equal(project.settings.source, 'mic', what);
    assert.equal(dropped, 0, what);
    const [id] = project.expressions[0].layers.base;
    assert.deepEqual(await bytesOf(images.get(id)), PNG, what);
  }
  assert.throws(() => parseAnswer({ failure: 'Maximum call stack size exceeded' }), { message: 'Maximum call stack size exceeded' });
  assert.throws(() => parseAnswer({}), /resposta inválida/);

  // A chosen file that cannot be read says so as a file that cannot be opened.
  page({ import_avatar: unreadable });
  setProject(normalizeProject({ template: 'parrot' }));
  toasts = [];
  await importAvatarFromFile();
  assert.deepEqual(toasts, ['Não foi possível abrir o arquivo: o arquivo sumiu']);
});

test('the parse counts the file\'s images that the avatar does not get', () => {
  const layers = (...ids) => [expr('e', 'N', { base: ids })];
  const cases = [
    // [what, members of the file, images kept, dropped]
    ['every image read', { expressions: layers('a', 'b'), images: { a: pngUrl, b: pngUrl } }, 2, 0],
    ['Base64 cut short', { expressions: layers('a'), images: { a: 'data:image/png;base64,' + b64(PNG).slice(0, 13) } }, 0, 1],
    ['a text, a number and one read', { expressions: layers('a', 'b', 'c'), images: { a: 'data:text/plain,oi', b: 7, c: pngUrl } }, 1, 2],
    ['expressions not a list', { expressions: 'Normal', images: { a: pngUrl, b: pngUrl } }, 0, 2],
    ['layers not lists', { expressions: [{ id: 'e', layers: { base: 'a' } }], images: { a: pngUrl } }, 0, 1],
    ['images not an object', { expressions: layers('a', 'b', 'a'), images: 'a,b' }, 0, 2],
    ['no images member', { expressions: layers('a') }, 0, 1],
    ['a blank avatar', { expressions: layers(), images: {} }, 0, 0],
    ['a blank avatar without images', { expressions: layers() }, 0, 0],
    // The exporting machine had lost an image: the file never held it.
    ['a layer naming an image the file does not hold', { expressions: layers('a', 'x'), images: { a: pngUrl } }, 1, 0],
  ];
  for (const [what, members, kept, dropped] of cases) {
    const parsed = parseAvatarFile(JSON.stringify({ format: 'vozimbra', ...members }), {});
    assert.deepEqual([parsed.images.size, parsed.dropped], [kept, dropped], what);
  }
});

test('an import keeps the images that load and within the bound, and says how many it left out', async () => {
  const { png } = await import('../imageFixtures.mjs');
  const url = (bytes) => 'data:image/png;base64,' + b64(bytes);
  // A decoder that loads PNGs only.
  globalThis.Image = class {
    set src(u) {
      void import('node:buffer').then(({ resolveObjectURL }) => resolveObjectURL(u).arrayBuffer())
        .then((b) => (new Uint8Array(b)[0] === 0x89 ? this.onload : this.onerror)?.());
    }
  };
  const small = url(png(8, 8));
  const huge = url(png(20000, 20000, { header: true }));
  const text = url(Buffer.from('isto é um texto'));
  // Cut to a length no Base64 decoder reads.
  const cut = (dataUrl) => dataUrl.slice(0, dataUrl.length - ((dataUrl.length - 'data:image/png;base64,'.length) % 4) - 3);
  const cases = [
    ['all read', { a: small, b: small }, 2, 'Avatar importado.'],
    ['a text labelled PNG', { a: text, b: small }, 1, 'Avatar importado, mas 1 imagem não pôde ser lida e ficou de fora.'],
    ['only a damaged image', { a: cut(small) }, 0,
      'Avatar importado, mas 1 imagem não pôde ser lida e ficou de fora.'],
    ['a huge image', { a: huge, b: small }, 1,
      'Avatar importado, mas 1 imagem é grande demais (20000 × 20000 pixels; o máximo é 8192 de lado) e ficou de fora.'],
    ['one of each', { a: huge, b: text, c: 5 }, 0,
      'Avatar importado, mas 3 imagens ficaram de fora: 2 não puderam ser lidas e 1 é grande demais (20000 × 20000 pixels; o máximo é 8192 de lado).'],
    ['a blank avatar', {}, 0, 'Avatar importado.'],
  ];
  try {
    for (const [what, images, kept, toast] of cases) {
      const file = JSON.stringify({ format: 'vozimbra', expressions: [expr('e', 'N', { base: Object.keys(images) })], images });
      page({ import_avatar: file });
      setProject(normalizeProject({ template: 'parrot' }));
      idb.images.clear();
      toasts = [];
      await importAvatarFromFile();
      assert.deepEqual(toasts, [toast], what);
      const used = imagesUsed(getProject());
      assert.equal(used.size, kept, what);
      assert.deepEqual([...idb.images.keys()].sort(), [...used].sort(), `${what}: only what the avatar uses is stored`);
      assert.ok([...used].every(hasImage), what);
      assert.equal(loadLibrary().avatars.at(-1).name, 'Avatar importado', what);
    }
  } finally {
    delete globalThis.Image;
  }
});
