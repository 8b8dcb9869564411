import { test, mock, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  loadLibrary, saveLibrary, addLibraryAvatar, setActiveAvatar, renameAvatar, deleteAvatar,
  saveProject, loadProject, setAfterSave, setSaveDisabled, imageInUse, imagesUsed, newId,
  currentProfile, setProfile, loadLegacyProject, putImage, deleteImage, getImage, showToast,
} from '../../web/src/core/storage.js';
import { normalizeProject } from '../../web/src/core/model.js';
import { MemoryStorage } from './memory-storage.mjs';

let store;
let warnings;
let clock = 1e6;
mock.method(performance, 'now', () => clock);
beforeEach(() => {
  store = new MemoryStorage();
  globalThis.localStorage = store;
  warnings = [];
  mock.method(console, 'warn', (t) => warnings.push(t));
  setSaveDisabled(false);
  setAfterSave(() => {});
  clock += 60000; // every test starts outside the previous test's toast window
});

const LIB = 'vozimbra.library.v1.local';
const project = (ids = []) => normalizeProject({ template: 'custom', expressions: [{ id: 'e', layers: { base: ids } }] });

test('profile falls back to "local"', () => {
  assert.equal(currentProfile(), 'local');
  setProfile('');
  assert.equal(store.getItem('vozimbra.profile.v1'), 'local');
  setProfile('twitch');
  assert.equal(currentProfile(), 'twitch');
  saveLibrary({ active: 'x', avatars: [] });
  assert.ok(store.getItem('vozimbra.library.v1.twitch'));
});

test('reading the library', () => {
  const def = { active: 'builtin:parrot', avatars: [] };
  for (const text of [null, '{', '[]', '5', '{"avatars":{}}', '{"active":"a"}', 'null']) {
    if (text === null) store.removeItem(LIB); else store.setItem(LIB, text);
    assert.deepEqual(loadLibrary(), def, String(text));
  }
  store.setItem(LIB, JSON.stringify({
    active: 7,
    avatars: [
      { id: 'a', name: 12, project: null, updated: 5, extra: { keep: true } },
      { id: 3, name: 'dropped' },
      null,
      { id: 'b', name: 0 },
      { id: 'c', name: 'x'.repeat(50) },
    ],
  }));
  const lib = loadLibrary();
  assert.equal(lib.active, 'builtin:parrot');
  assert.deepEqual(lib.avatars.map((a) => a.id), ['a', 'b', 'c']);
  assert.deepEqual(lib.avatars.map((a) => a.name), ['12', 'Meu avatar', 'x'.repeat(40)]);
  assert.deepEqual(Object.keys(lib.avatars[0]), ['id', 'name', 'project', 'updated', 'extra']);
  assert.deepEqual(lib.avatars[0].extra, { keep: true });
  assert.equal(lib.avatars[0].project.template, 'parrot');
});

test('library operations', () => {
  const a = addLibraryAvatar('   ', normalizeProject({ template: 'robot' }));
  assert.equal(a.name, 'Meu avatar');
  assert.equal(a.project.template, 'custom');
  const b = addLibraryAvatar('  ' + 'n'.repeat(50), null);
  assert.equal(b.name, 'n'.repeat(40));
  assert.equal(loadLibrary().active, 'builtin:parrot');
  setActiveAvatar(b.id);
  renameAvatar(b.id, '  Novo  ');
  renameAvatar(a.id, '   ');
  let lib = loadLibrary();
  assert.deepEqual(lib.avatars.map((x) => x.name), ['Meu avatar', 'Novo']);
  const before = store.getItem(LIB);
  store.full = true; // a rename of an unknown id must not write at all
  renameAvatar('nobody', 'X');
  store.full = false;
  assert.equal(store.getItem(LIB), before);
  deleteAvatar(b.id);
  lib = loadLibrary();
  assert.equal(lib.active, 'builtin:parrot');
  assert.deepEqual(lib.avatars.map((x) => x.id), [a.id]);
  deleteAvatar('nobody');
  store.full = true;
  assert.throws(() => setActiveAvatar(a.id), /quota/);
});

test('saving the project: built-in, own avatar, hook, read-only', () => {
  let hooks = 0;
  setAfterSave(() => hooks++);
  const own = addLibraryAvatar('Eu', null);
  const libBefore = store.getItem(LIB);
  const p = project(['img1']);
  assert.equal(saveProject(p), true);
  assert.equal(store.getItem(LIB), libBefore, 'built-in active: library untouched');
  assert.deepEqual(loadProject(), p);
  setActiveAvatar(own.id);
  mock.method(Date, 'now', () => 424242);
  assert.equal(saveProject(p), true);
  Date.now.mock.restore();
  const saved = loadLibrary().avatars[0];
  assert.deepEqual(saved.project, p);
  assert.equal(saved.updated, 424242);
  assert.equal(hooks, 2);

  setSaveDisabled(true);
  store.map.delete('vozimbra.project.v2.local');
  assert.equal(saveProject(p), false);
  assert.equal(store.getItem('vozimbra.project.v2.local'), null);
  assert.equal(hooks, 2);
  assert.deepEqual(warnings, []);
});

test('a failing after-save hook does not turn a stored save into a failure', () => {
  const errors = [];
  mock.method(console, 'error', (e) => errors.push(e));
  setAfterSave(() => { throw new Error('sync broke'); });
  assert.equal(saveProject(project()), true);
  assert.deepEqual(warnings, [], 'no storage toast');
  assert.equal(errors[0].message, 'sync broke');
});

test('storage failures: one toast per 30 s, project and images alike', async () => {
  let hooks = 0;
  setAfterSave(() => hooks++);
  store.full = true;
  assert.equal(saveProject(project()), false);
  assert.equal(hooks, 0);
  assert.equal(warnings.length, 1);
  assert.match(warnings[0], /^Não foi possível salvar as configurações/);
  clock += 29999;
  assert.equal(saveProject(project()), false);
  assert.equal(await putImage('i', new Blob(['x'])), false, 'no database');
  assert.equal(warnings.length, 1);
  clock += 1;
  assert.equal(await putImage('i', new Blob(['x'])), false);
  assert.equal(warnings.length, 2);
  assert.match(warnings[1], /^As imagens funcionam agora/);
  // Read-only pages fail quietly.
  clock += 60000;
  setSaveDisabled(true);
  assert.equal(await putImage('i', new Blob(['x'])), false);
  assert.equal(await deleteImage('i'), null);
  assert.equal(warnings.length, 2);
  assert.equal(await getImage('i'), null);
});

test('a failure in the library update keeps the project text written before it', () => {
  const own = addLibraryAvatar('Eu', null);
  setActiveAvatar(own.id);
  const p = project(['z']);
  const real = store.setItem.bind(store);
  store.setItem = (k, v) => { if (k === LIB) throw new Error('quota'); real(k, v); };
  assert.equal(saveProject(p), false);
  assert.deepEqual(loadProject(), p);
  assert.equal(warnings.length, 1);
});

test('a save writes the library back as read, normalised, whoever wrote it last', () => {
  store.setItem(LIB, JSON.stringify({
    active: 'me',
    avatars: [null, { id: 7, project: { expressions: [{ layers: { base: ['old'] } }] } }, { id: 'me', name: 'Eu', project: null, extra: 1 }],
  }));
  // An unreadable entry makes every image count as used: nothing can be freed.
  assert.equal(imageInUse('free'), true);
  assert.equal(saveProject(project(['mine'])), true);
  const stored = () => JSON.parse(store.getItem(LIB));
  assert.deepEqual(stored().avatars.map((a) => a.id), ['me']);
  assert.deepEqual(stored().avatars[0].project, project(['mine']));
  assert.equal(stored().avatars[0].extra, 1);
  assert.deepEqual(stored(), JSON.parse(JSON.stringify(loadLibrary())), 'what loadLibrary reads');
  assert.equal(imageInUse('free'), false);
  assert.equal(imageInUse('mine'), true);

  // The next saves follow the stored text, also when another write changed it.
  assert.equal(saveProject(project(['again'])), true);
  assert.deepEqual(stored().avatars[0].project, project(['again']));
  renameAvatar('me', 'Outro');
  store.setItem(LIB, store.getItem(LIB).replace('"avatars":[', '"avatars":[{"id":"new","name":null},'));
  assert.equal(saveProject(project(['third'])), true);
  assert.deepEqual(stored().avatars.map((a) => [a.id, a.name]), [['new', 'Meu avatar'], ['me', 'Outro']]);
  assert.deepEqual(stored().avatars[1].project, project(['third']));
  assert.equal(stored().avatars[0].project.template, 'parrot');
});

test('imageInUse looks at every profile and distrusts unreadable libraries', () => {
  const avatar = (ids) => ({ id: 'a', project: project(ids) });
  store.setItem('vozimbra.library.v1.other', JSON.stringify({ avatars: [avatar(['x'])] }));
  store.setItem(LIB, JSON.stringify({ avatars: [avatar(['y'])] }));
  store.setItem('vozimbra.project.v2.local', JSON.stringify(project(['p'])));
  const cases = [['x', true], ['y', true], ['p', false], ['nope', false]];
  for (const [id, want] of cases) assert.equal(imageInUse(id), want, id);
  store.setItem('vozimbra.library.v1.nolist', JSON.stringify({ active: 'a' }));
  assert.equal(imageInUse('nope'), false, 'a library without avatars does not count');
  for (const bad of ['{oops', 'null', '{"avatars":5}', '{"avatars":[null]}']) {
    store.setItem('vozimbra.library.v1.broken', bad);
    assert.equal(imageInUse('nope'), true, bad);
  }
  globalThis.localStorage = undefined;
  assert.equal(imageInUse('nope'), true);
});

test('imagesUsed collects every slot of every expression', () => {
  const p = normalizeProject({ expressions: [{ layers: { base: ['a'], m1: ['b', 'a'] } }, { layers: { handRActive: ['c'] } }] });
  assert.deepEqual([...imagesUsed(p)].sort(), ['a', 'b', 'c']);
  assert.equal(imagesUsed(null).size, 0);
});

test('project loading and the legacy key', () => {
  assert.equal(loadProject().template, 'parrot');
  store.setItem('vozimbra.project.v2.local', '{broken');
  assert.equal(loadProject().template, 'parrot');
  assert.equal(loadLegacyProject(), null);
  store.setItem('vozimbra.project.v1', '{"template":"ghost"}');
  assert.equal(loadLegacyProject().template, 'ghost');
  store.setItem('vozimbra.project.v1', '{');
  assert.throws(() => loadLegacyProject(), SyntaxError);
});

test('newId: twelve base-36 characters; same millisecond differs in the random part', () => {
  mock.method(Date, 'now', () => 1700000000000);
  const a = newId();
  const b = newId();
  Date.now.mock.restore();
  assert.match(a, /^[0-9a-z]{12}$/);
  assert.notEqual(a, b);
  assert.equal(a.slice(-5), b.slice(-5));
  mock.method(Math, 'random', () => 0.5);
  assert.match(newId(), /^i[0-9a-z]{5}$/);
  Math.random.mock.restore();
});

test('showToast shows for 3600 ms and restarts on a new message', () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  const classes = new Set();
  const el = { textContent: '', classList: { add: (c) => classes.add(c), remove: (c) => classes.delete(c) } };
  globalThis.document = { getElementById: (id) => (id === 'toast' ? el : null) };
  try {
    showToast('um');
    mock.timers.tick(3000);
    showToast('dois');
    mock.timers.tick(3000);
    assert.equal(el.textContent, 'dois');
    assert.ok(classes.has('show'));
    mock.timers.tick(600);
    assert.ok(!classes.has('show'));
  } finally {
    delete globalThis.document;
    mock.timers.reset();
  }
});
