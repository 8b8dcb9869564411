import { test, beforeEach, mock } from 'node:test';
import assert from 'node:assert/strict';
import {
  templateLayerSvg, buildTemplateLayers, installTemplateSheets, TEMPLATE_LAYERS, TEMPLATE_NAMES,
  registerImage, hasImage, imageUrl, imageBlob, releaseImage, slotImages, composeLayers, isFullPose,
  usingBuiltin, recomputeUsingBuiltin, addImages, removeImage, moveImageLeft, imageRegistry, holdImageAdds,
} from '../../web/src/engine/layers.js';
import { normalizeProject, setProject, getProject, SLOT_KEYS } from '../../web/src/core/model.js';
import { setAfterSave } from '../../web/src/core/storage.js';
import { MemoryStorage } from './memory-storage.mjs';

const decode = (url) => decodeURIComponent(url.replace(/^data:image\/svg\+xml;charset=utf-8,/, ''));
const SHEETS = { parrot: 'data:image/png;base64,UA==', ghost: 'data:image/png;base64,Rw==', robot: 'data:image/png;base64,Ug==' };

let saves;
let revoked;
let store;
beforeEach(() => {
  store = new MemoryStorage();
  globalThis.localStorage = store;
  saves = 0;
  setAfterSave(() => saves++);
  revoked = [];
  mock.method(URL, 'revokeObjectURL', (u) => revoked.push(u));
  mock.method(console, 'warn', () => {});
  installTemplateSheets(SHEETS);
});

test('a built-in layer is a window onto its sheet: ghost, eyes closed', () => {
  const url = TEMPLATE_LAYERS.ghost.eyesClosed[0];
  assert.ok(url.startsWith('data:image/svg+xml;charset=utf-8,'));
  assert.equal(decode(url),
    '<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox="0 0 512 512">'
    + '<defs><mask id="face" maskUnits="userSpaceOnUse" x="0" y="0" width="512" height="512">'
    + '<rect x="212" y="141" width="174" height="74" fill="white"/></mask></defs>'
    + '<g mask="url(#face)"><svg x="6" y="8" width="512" height="512" viewBox="512 512 512 512">'
    + '<image href="data:image/png;base64,Rw==" width="1536" height="1024"/></svg></g></svg>');
  assert.equal(decode(TEMPLATE_LAYERS.parrot.base[0]),
    '<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox="0 0 512 512"><g>'
    + '<svg x="0" y="0" width="512" height="512" viewBox="0 0 512 512">'
    + '<image href="data:image/png;base64,UA==" width="1536" height="1024"/></svg></g></svg>');
  const parrotEyes = decode(TEMPLATE_LAYERS.parrot.eyesClosed[0]);
  assert.match(parrotEyes, /<rect x="200" y="124" width="67" height="62" fill="white"\/><rect x="280" y="124" width="67" height="62" fill="white"\/>/);
  // Cell 3 sits at column 0, row 1; cell 2 at column 2, row 0.
  assert.match(decode(TEMPLATE_LAYERS.robot.m3[0]), /<svg x="0" y="1" width="512" height="512" viewBox="0 512 512 512">/);
  assert.match(decode(TEMPLATE_LAYERS.ghost.m2[0]), /<rect x="240" y="213" width="130" height="105" fill="white"\/>.*<svg x="15" y="0" width="512" height="512" viewBox="1024 0 512 512">/);
  assert.match(decode(templateLayerSvg('S', 0, [0, 0], [[1, 2, 3, 4]])), /viewBox="0 0 512 512"><image href="S"/);
});

test('every built-in character fills base, the four mouths and closed eyes only', () => {
  assert.deepEqual(Object.keys(TEMPLATE_NAMES), ['parrot', 'ghost', 'robot']);
  for (const layers of Object.values(buildTemplateLayers(SHEETS))) {
    assert.deepEqual(Object.keys(layers), SLOT_KEYS);
    for (const key of SLOT_KEYS) {
      const filled = ['base', 'm0', 'm1', 'm2', 'm3', 'eyesClosed'].includes(key);
      assert.equal(layers[key].length, filled ? 1 : 0, key);
    }
    assert.notEqual(layers.base[0], layers.m0[0]);
  }
});

test('composeLayers', () => {
  const full = 'data:image/svg+xml,' + encodeURIComponent('<svg data-vozimbra-full-pose="true"/>');
  const fullClosed = full + '#closed';
  const cases = [
    // [base, eyesOpen, mouth, closed, eyesClosed] -> {base, eyes, mouth}
    [['B', 'E', 'M', false, 'C'], { base: 'B', eyes: 'E', mouth: 'M' }],
    [['B', 'E', 'M', true, 'C'], { base: 'B', eyes: 'C', mouth: 'M' }],
    [['B', 'E', 'M', true, undefined], { base: 'B', eyes: 'E', mouth: 'M' }],
    [['B', undefined, undefined, false, undefined], { base: 'B', eyes: null, mouth: null }],
    [['B', 'E', full, false, fullClosed], { base: null, eyes: null, mouth: full }],
    [['B', 'E', full, true, fullClosed], { base: null, eyes: null, mouth: fullClosed }],
    [['B', 'E', full, true, 'C'], { base: null, eyes: null, mouth: full }],
  ];
  for (const [args, want] of cases) assert.deepEqual(composeLayers(...args), want, JSON.stringify(args));
  assert.equal(isFullPose('data:image/svg+xml,%3Csvg%3E'), false);
  assert.equal(isFullPose(null), false);
});

test('isFullPose reads a data URL once, however often it is asked', () => {
  const url = 'data:image/svg+xml,' + encodeURIComponent('<svg data-vozimbra-full-pose="true"/>') + '#once';
  const includes = String.prototype.includes;
  let scans = 0;
  String.prototype.includes = function (...args) {
    if (String(this) === url) scans++;
    return includes.apply(this, args);
  };
  try {
    for (let i = 0; i < 5; i++) assert.equal(isFullPose(url), true);
  } finally {
    String.prototype.includes = includes;
  }
  assert.equal(scans, 1);
});

test('registry: re-registration revokes, full poses are found asynchronously', async () => {
  const svg = new Blob(['<svg data-vozimbra-full-pose="true"></svg>'], { type: 'image/svg+xml' });
  const pending = registerImage('pose', svg);
  const url = imageUrl('pose');
  assert.equal(isFullPose(url), false, 'ordinary until the text is read');
  await pending;
  assert.equal(isFullPose(url), true);
  const png = new Blob(['x'], { type: 'image/png' });
  await registerImage('pose', png);
  assert.ok(revoked.includes(url));
  assert.equal(isFullPose(url), false);
  assert.equal(imageBlob('pose'), png);

  // A second registration while the first is still being read wins.
  const first = registerImage('race', svg);
  await registerImage('race', new Blob(['<svg/>'], { type: 'image/svg+xml' }));
  await first;
  assert.equal(isFullPose(imageUrl('race')), false);
  assert.equal(imageRegistry.fullPoses.size, 0);
  assert.equal(hasImage('race'), true);
  assert.equal(imageUrl('nope'), null);
});

test('slotImages: built-in, custom, registered images, inheritance', async () => {
  setProject(normalizeProject(null));
  assert.equal(recomputeUsingBuiltin(), true);
  assert.deepEqual(slotImages('m2'), TEMPLATE_LAYERS.parrot.m2);
  assert.deepEqual(slotImages('eyesOpen'), []);

  setProject(normalizeProject({ template: 'custom' }));
  assert.equal(recomputeUsingBuiltin(), false, 'custom never shows the built-in');
  assert.deepEqual(slotImages('base'), []);

  await registerImage('a', new Blob(['a'], { type: 'image/png' }));
  await registerImage('b', new Blob(['b'], { type: 'image/png' }));
  setProject(normalizeProject({
    template: 'robot',
    expressions: [
      { id: 'e0', layers: { eyesOpen: ['a'], base: ['missing', 'b'] } },
      { id: 'e1', layers: { base: ['missing'] } },
    ],
    active: 1,
  }));
  assert.equal(recomputeUsingBuiltin(), false);
  assert.equal(usingBuiltin(), false);
  assert.deepEqual(slotImages('eyesOpen'), [imageUrl('a')], 'inherited from the first expression');
  assert.deepEqual(slotImages('base'), [imageUrl('b')], 'unregistered ids are skipped');
  getProject().expressions[1].layers.eyesOpen.push('b');
  assert.deepEqual(slotImages('eyesOpen'), [imageUrl('b')]);
  assert.deepEqual(slotImages('m0'), []);

  setProject(normalizeProject({ template: 'robot', expressions: [{ layers: { base: ['unknown'] } }] }));
  assert.equal(recomputeUsingBuiltin(), true, 'ids that nothing registered do not count');
  assert.deepEqual(slotImages('base'), TEMPLATE_LAYERS.robot.base);
});

test('editing: add, move, remove and release', async () => {
  setProject(normalizeProject({ template: 'parrot', expressions: [{ id: 'e0' }, { id: 'e1' }] }));
  recomputeUsingBuiltin();
  assert.deepEqual(await addImages('m1', [{ type: 'text/plain' }]), { images: 0, added: 0, broken: [], large: [], refused: false });
  assert.equal(saves, 0);
  const files = [new Blob(['1'], { type: 'image/png' }), new Blob(['2'], { type: 'text/plain' }), new Blob(['3'], { type: 'image/gif' })];
  assert.deepEqual(await addImages('m1', files), { images: 2, added: 2, broken: [], large: [], refused: false });
  const ids = [...getProject().expressions[0].layers.m1];
  assert.equal(ids.length, 2);
  assert.ok(ids.every(hasImage));
  assert.equal(imageBlob(ids[1]), files[2]);
  assert.equal(usingBuiltin(), false);
  assert.equal(saves, 1);

  for (const index of [0, 2, -1, 1.5]) moveImageLeft('m1', index);
  assert.equal(saves, 1, 'nothing moved, nothing saved');
  moveImageLeft('m1', 1);
  assert.deepEqual(getProject().expressions[0].layers.m1, [ids[1], ids[0]]);
  assert.equal(saves, 2);

  // Still used by another expression: leaves the slot, keeps its URL.
  getProject().expressions[1].layers.base.push(ids[0]);
  const url0 = imageUrl(ids[0]);
  removeImage('m1', ids[0]);
  assert.deepEqual(getProject().expressions[0].layers.m1, [ids[1]]);
  assert.equal(imageUrl(ids[0]), url0);
  assert.ok(!revoked.includes(url0));

  // Used by an avatar of another profile's library: kept too.
  store.setItem('vozimbra.library.v1.other', JSON.stringify({ avatars: [{ id: 'x', project: { expressions: [{ layers: { m1: [ids[1]] } }] } }] }));
  removeImage('m1', ids[1]);
  assert.ok(hasImage(ids[1]));
  store.removeItem('vozimbra.library.v1.other');
  releaseImage(ids[1]);
  assert.equal(hasImage(ids[1]), false);
  assert.equal(usingBuiltin(), false, 'ids[0] is still registered and used');
  getProject().expressions[1].layers.base.length = 0;
  releaseImage(ids[0]);
  assert.equal(hasImage(ids[0]), false);
  assert.equal(recomputeUsingBuiltin(), true);
});

// Resolves in the microtask that sees an add's first image go into the list.
async function firstStored(list) {
  while (list.length === 0) await Promise.resolve();
  assert.equal(list.length, 1);
}

test('images go to the expression active when added; once it is gone none stay', async () => {
  const png = (n) => new Blob([String(n)], { type: 'image/png' });
  const cases = [
    ['another expression chosen', (p) => { p.active = 0; }, 3],
    ['the expression deleted', (p) => { p.expressions.splice(1, 1); p.active = 0; }, 0],
    // Switches and imports hold adds off; anything else that replaces the project
    // leaves the images to no avatar, so they go.
    ['another avatar loaded', () => setProject(normalizeProject({ template: 'custom', expressions: [{ id: 'x' }] })), 0],
  ];
  for (const [what, meanwhile, want] of cases) {
    const project = normalizeProject({ template: 'custom', expressions: [{ id: 'e0' }, { id: 'e1' }], active: 1 });
    setProject(project);
    const target = project.expressions[1];
    const registered = imageRegistry.images.size;
    const adding = addImages('base', [png(1), png(2), png(3)]);
    await firstStored(target.layers.base);
    meanwhile(getProject()); // while the first image is being stored
    const answer = await adding;
    assert.deepEqual([answer.images, answer.added, answer.refused], [3, want, false], what);
    assert.equal(target.layers.base.length, want, what);
    assert.equal(imageRegistry.images.size, registered + want, `${what}: what is left out is forgotten`);
    assert.deepEqual(project.expressions[0].layers.base, [], `${what}: nothing in the first expression`);
    if (getProject() !== project) assert.deepEqual(getProject().expressions[0].layers.base, [], `${what}: nothing in the new avatar`);
  }
});

test('while the avatar in use is being replaced, adds are refused; the replacement waits for adds already running', async () => {
  const png = (n) => new Blob([String(n)], { type: 'image/png' });
  const project = normalizeProject({ template: 'custom', expressions: [{ id: 'e0' }] });
  setProject(project);
  const release = await holdImageAdds();
  assert.deepEqual(await addImages('base', [png(1), png(2)]), { images: 2, added: 0, broken: [], large: [], refused: true });
  assert.deepEqual(project.expressions[0].layers.base, []);
  assert.equal(saves, 0);
  release();
  release(); // a second call changes nothing

  const adding = addImages('base', [png(1), png(2)]);
  await firstStored(project.expressions[0].layers.base);
  let seen = null;
  const holding = holdImageAdds().then((r) => { seen = [project.expressions[0].layers.base.length, saves]; return r; });
  assert.equal((await adding).added, 2);
  (await holding)();
  assert.deepEqual(seen, [2, 1], 'held once both images were in and saved');
  assert.equal((await addImages('base', [png(3)])).added, 1, 'released: adds run again');
});

test('a file that only claims to be an image is named and adds nothing', async () => {
  // An image decoder that knows PNG and GIF by their first bytes.
  const { resolveObjectURL } = await import('node:buffer');
  class FakeImage {
    set src(url) {
      void resolveObjectURL(url).text().then((t) => (/^(\x89PNG|GIF8)/.test(t) ? this.onload?.() : this.onerror?.()));
    }
  }
  globalThis.Image = FakeImage;
  try {
    setProject(normalizeProject({ template: 'custom', expressions: [{ id: 'e0' }] }));
    const files = [
      new File(['\x89PNG corpo'], 'corpo.png', { type: 'image/png' }),
      new File(['isto é texto'], 'quebrada.png', { type: 'image/png' }),
      new File(['GIF89a'], 'pisca.gif', { type: 'image/gif' }),
      new File(['nota'], 'nota.txt', { type: 'text/plain' }),
    ];
    assert.deepEqual(await addImages('base', files), { images: 2, added: 2, broken: ['quebrada.png'], large: [], refused: false });
    const ids = getProject().expressions[0].layers.base;
    assert.deepEqual(ids.map((id) => imageBlob(id).name), ['corpo.png', 'pisca.gif']);
    assert.equal(saves, 1);
    assert.deepEqual(await addImages('m0', [files[1]]), { images: 0, added: 0, broken: ['quebrada.png'], large: [], refused: false });
    assert.deepEqual(getProject().expressions[0].layers.m0, []);
    assert.equal(saves, 1);
  } finally {
    delete globalThis.Image;
  }
});

test('an image beyond the bound on size is named with its size and adds nothing, before anything decodes it', async () => {
  const { png } = await import('../imageFixtures.mjs');
  const { resolveObjectURL } = await import('node:buffer');
  const loaded = [];
  globalThis.Image = class {
    set src(url) {
      loaded.push(resolveObjectURL(url)?.size);
      queueMicrotask(() => this.onload?.());
    }
  };
  try {
    setProject(normalizeProject({ template: 'custom', expressions: [{ id: 'e0' }] }));
    const files = [
      new File([png(20000, 20000, { header: true })], 'enorme.png', { type: 'image/png' }),
      new File([png(8, 8)], 'corpo.png', { type: 'image/png' }),
      new File([png(5000, 5000, { header: true })], 'foto.png', { type: 'image/png' }),
    ];
    assert.deepEqual(await addImages('base', files), {
      images: 1, added: 1, broken: [], refused: false,
      large: [{ name: 'enorme.png', width: 20000, height: 20000 }, { name: 'foto.png', width: 5000, height: 5000 }],
    });
    assert.ok(loaded.length > 0 && loaded.every((size) => size === files[1].size), 'only the small image was loaded');
    assert.deepEqual(getProject().expressions[0].layers.base.map((id) => imageBlob(id).name), ['corpo.png']);
    assert.equal(saves, 1);
  } finally {
    delete globalThis.Image;
  }
});

test('a stored image beyond the bound on size is not shown, and stays stored', async () => {
  const { png } = await import('../imageFixtures.mjs');
  const { registerStoredImage } = await import('../../web/src/engine/layers.js');
  const warn = console.warn;
  const big = new Blob([png(20000, 20000, { header: true })], { type: 'image/png' });
  const small = new Blob([png(8, 8)], { type: 'image/png' });
  assert.equal(await registerStoredImage('grande', big), false);
  assert.equal(hasImage('grande'), false);
  assert.equal(warn.mock.callCount(), 1);
  assert.equal(await registerStoredImage('grande', big), false);
  assert.equal(warn.mock.callCount(), 1, 'asked once');
  assert.equal(await registerStoredImage('pequena', small), true);
  assert.equal(imageBlob('pequena'), small);
  setProject(normalizeProject({ template: 'custom', expressions: [{ id: 'e0', layers: { base: ['grande', 'pequena'] } }] }));
  assert.deepEqual(slotImages('base'), [imageUrl('pequena')]);
});
