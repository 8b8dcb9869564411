// Switching the avatar in use: switches asked for while one runs wait their turn, so
// that a caller told of a switch (a creation among them) has that avatar in use.
import { test, before, beforeEach, mock } from 'node:test';
import assert from 'node:assert/strict';
import { switchAvatar, switchRunning, createAvatar } from '../../web/src/main/library.js';
import { normalizeProject, setProject, getProject } from '../../web/src/core/model.js';
import { openDb, setAfterSave, loadLibrary, saveLibrary } from '../../web/src/core/storage.js';
import { installTemplateSheets, addImages } from '../../web/src/engine/layers.js';
import { MemoryStorage } from './memory-storage.mjs';
import { fakeIndexedDB } from './fake-indexeddb.mjs';

// An image store whose reads wait until the test lets them through.
const idb = { images: new Map(), gate: Promise.resolve() };

const SHEETS = { parrot: 'data:image/png;base64,UA==', ghost: 'data:image/png;base64,Rw==', robot: 'data:image/png;base64,Ug==' };

before(async () => {
  globalThis.indexedDB = fakeIndexedDB(idb);
  assert.equal(await openDb(), true);
  installTemplateSheets(SHEETS);
});

let release;
beforeEach(() => {
  globalThis.localStorage = new MemoryStorage();
  idb.images.clear();
  idb.gate = new Promise((ok) => { release = ok; });
  setAfterSave(() => {});
  mock.method(console, 'warn', () => {});
  setProject(normalizeProject({ template: 'parrot' }));
});

const withImage = (id, name, imageId) => ({
  id,
  name,
  project: normalizeProject({ template: 'custom', expressions: [{ id: 'e', name: 'Normal', layers: { base: [imageId] } }] }),
});

test('a creation while a switch runs waits for it, and its avatar ends up in use', async () => {
  idb.images.set('imgA', new Blob(['a'], { type: 'image/png' }));
  saveLibrary({ active: 'builtin:parrot', avatars: [withImage('A', 'Ana', 'imgA'), withImage('B', 'Bia', 'lost')] });

  const first = switchAvatar('A'); // waits on the image store
  const failing = switchAvatar('B'); // its image is missing: this one fails
  const creating = createAvatar('Novo', 'blank');
  assert.equal(switchRunning(), true, 'switches pending');
  release();

  await first;
  await assert.rejects(failing, { message: 'Uma imagem deste avatar não foi encontrada. Importe sua cópia de segurança.' });
  const created = await creating;
  assert.equal(switchRunning(), false);
  const library = loadLibrary();
  assert.equal(library.active, created.id, 'the created avatar is the one in use');
  assert.deepEqual(library.avatars.map((a) => a.name), ['Ana', 'Bia', 'Novo']);
  assert.equal(getProject().template, 'custom');
  assert.deepEqual(getProject().expressions[0].layers.base, [], 'the blank avatar, not Ana');
});

test('switches run in the order asked for; the last one stands', async () => {
  idb.images.set('imgA', new Blob(['a'], { type: 'image/png' }));
  saveLibrary({ active: 'builtin:parrot', avatars: [withImage('A', 'Ana', 'imgA')] });
  const order = [];
  const a = switchAvatar('A').then(() => order.push(loadLibrary().active));
  const ghost = switchAvatar('builtin:ghost').then(() => order.push(loadLibrary().active));
  release();
  await Promise.all([a, ghost]);
  assert.deepEqual(order, ['A', 'builtin:ghost']);
  assert.equal(getProject().template, 'ghost');
});

test('images added while a switch waits on the image store are refused, and not stored', async () => {
  idb.images.set('imgB', new Blob(['b'], { type: 'image/png' }));
  const own = withImage('A', 'Ana', 'imgA');
  idb.images.set('imgA', new Blob(['a'], { type: 'image/png' }));
  saveLibrary({ active: 'A', avatars: [own, withImage('B', 'Bia', 'imgB')] });
  setProject(normalizeProject(own.project));

  const switching = switchAvatar('B'); // waits on the image store for imgB
  await new Promise((ok) => setImmediate(ok));
  const png = (n) => new Blob([String(n)], { type: 'image/png' });
  const adding = addImages('m0', [png(1), png(2), png(3)]);
  release();
  const [answer] = await Promise.all([adding, switching]);
  assert.deepEqual(answer, { images: 3, added: 0, broken: [], large: [], refused: true });
  assert.deepEqual(loadLibrary().avatars[0].project.expressions[0].layers.m0, []);
  assert.deepEqual([...idb.images.keys()].sort(), ['imgA', 'imgB'], 'nothing stored for them');
  assert.equal(loadLibrary().active, 'B');
});

test('images being added when a switch starts end up saved in the avatar they were added to', async () => {
  const own = withImage('A', 'Ana', 'imgA');
  idb.images.set('imgA', new Blob(['a'], { type: 'image/png' }));
  saveLibrary({ active: 'A', avatars: [own, withImage('B', 'Bia', 'imgB')] });
  idb.images.set('imgB', new Blob(['b'], { type: 'image/png' }));
  const projectA = normalizeProject(own.project);
  setProject(projectA);

  const png = (n) => new Blob([String(n)], { type: 'image/png' });
  const adding = addImages('m0', [png(1), png(2), png(3)]); // its first store waits
  while (projectA.expressions[0].layers.m0.length === 0) await Promise.resolve();
  const switching = switchAvatar('B');
  release();
  const [answer] = await Promise.all([adding, switching]);
  assert.deepEqual(answer, { images: 3, added: 3, broken: [], large: [], refused: false });
  const savedA = loadLibrary().avatars[0].project.expressions[0].layers.m0;
  assert.equal(savedA.length, 3, 'Ana keeps all three');
  assert.deepEqual([...idb.images.keys()].sort(), ['imgA', 'imgB', ...savedA].sort());
  assert.equal(loadLibrary().active, 'B');
  assert.equal(getProject().expressions[0].layers.base[0], 'imgB');
});
