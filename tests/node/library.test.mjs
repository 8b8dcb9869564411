// Switching the avatar in use: switches asked for while one runs wait their turn, so
// that a caller told of a switch (a creation among them) has that avatar in use.
import { test, before, beforeEach, mock } from 'node:test';
import assert from 'node:assert/strict';
import { switchAvatar, switchRunning, createAvatar } from '../../web/src/main/library.js';
import { normalizeProject, setProject, getProject } from '../../web/src/core/model.js';
import { openDb, setAfterSave, loadLibrary, saveLibrary } from '../../web/src/core/storage.js';
import { installTemplateSheets } from '../../web/src/engine/layers.js';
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
