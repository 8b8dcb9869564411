import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { TAB_HEADINGS, headingFor, tabKeyTarget } from '../../web/src/main/tabs.js';
import {
  cleanAvatarName, suggestAvatarName, avatarHint, slotCountText, createIntro, createdText,
  chipText, expressionKeyIndex, addImagesText,
} from '../../web/src/main/names.js';
import { dataUrlToBlob } from '../../web/src/core/avatarFile.js';
import { restoreLibrary, imagesToLoad } from '../../web/src/main/restore.js';
import { previewNameFor } from '../../web/src/main/shell.js';
import { getProject, normalizeProject, setProject } from '../../web/src/core/model.js';
import { loadLibrary, setSaveDisabled, setAfterSave } from '../../web/src/core/storage.js';
import { usingBuiltin } from '../../web/src/engine/layers.js';
import { MemoryStorage } from './memory-storage.mjs';

test('tab headings by key; an unknown key gets the library heading', () => {
  assert.deepEqual(headingFor('library'), { eyebrow: 'PERSONAGENS', title: 'Avatares', subtitle: 'Escolha quem entra em cena.' });
  assert.deepEqual(headingFor('palco'), { eyebrow: 'AO VIVO', title: 'Transmissão', subtitle: 'Leve seu personagem para a live.' });
  assert.deepEqual(headingFor('avatar').eyebrow, 'PERSONALIZAR');
  for (const key of ['', 'nope', 'toString', '__proto__', undefined]) assert.equal(headingFor(key), TAB_HEADINGS.library, String(key));
  assert.deepEqual(Object.keys(TAB_HEADINGS), ['library', 'avatar', 'voz', 'maos', 'mov', 'extras', 'palco']);
});

test('tab keys move through the cycle and wrap', () => {
  const cases = [
    ['ArrowDown', 0, 1], ['ArrowRight', 5, 0], ['ArrowUp', 0, 5], ['ArrowLeft', 3, 2],
    ['Home', 4, 0], ['End', 1, 5], ['Enter', 2, -1], ['a', 2, -1], ['Tab', 0, -1],
  ];
  for (const [key, from, to] of cases) assert.equal(tabKeyTarget(key, from, 6), to, `${key} from ${from}`);
});

test('avatar names are cleaned of spaces and cut at 40', () => {
  const cases = [
    ['  Meu   lindo\t avatar  ', 'Meu lindo avatar'],
    ['   ', ''],
    [null, ''],
    ['a'.repeat(39) + ' b', 'a'.repeat(39)],
    ['x'.repeat(45), 'x'.repeat(40)],
    ['x'.repeat(39) + '😀', 'x'.repeat(39)],
  ];
  for (const [given, want] of cases) assert.equal(cleanAvatarName(given), want, JSON.stringify(given));
});

test('suggested names take the next free number, in any letter case', () => {
  assert.equal(suggestAvatarName('blank', []), 'Meu avatar');
  assert.equal(suggestAvatarName('blank', ['MEU AVATAR', 'meu  avatar 2 ']), 'Meu avatar 3');
  assert.equal(suggestAvatarName('blank', ['Meu avatar 2']), 'Meu avatar');
  assert.equal(suggestAvatarName('parrot', ['Meu avatar']), 'Meu papagaio');
  assert.equal(suggestAvatarName('robot', ['MEU ROBÔ']), 'Meu robô 2');
  assert.equal(suggestAvatarName('ghost', ['Meu fantasma', 'Meu fantasma 2', 'Meu fantasma 3']), 'Meu fantasma 4');
  assert.equal(suggestAvatarName('other', []), 'Meu avatar');
});

test('library, card and editor texts', () => {
  assert.equal(avatarHint(1, false), '1 expressão');
  assert.equal(avatarHint(3, true), 'Em uso · 3 expressões');
  assert.deepEqual([[0, false], [0, true], [1, false], [4, true]].map(([n, i]) => slotCountText(n, i)),
    ['vazia', 'herdada', '1 imagem', '4 imagens']);
  assert.equal(createIntro('parrot'), 'O Papagaio é um modelo incluído e não pode ser editado. Crie o seu avatar para montar as camadas. Ele só é criado quando você clicar em “Criar avatar”.');
  assert.equal(createIntro('custom'), 'Dê um nome e escolha como começar. Ele só é criado quando você clicar em “Criar avatar”.');
  assert.equal(createdText('Zé', 'blank'), '“Zé” foi criado e salvo em Meus avatares. Agora envie as imagens de cada camada.');
  assert.equal(createdText('Zé', 'ghost'), '“Zé” foi criado com as camadas do Fantasma e salvo em Meus avatares. Troque o que quiser abaixo.');
  assert.equal(chipText({ name: '' }, 2), 'Expressão 3');
  assert.equal(chipText({ name: 'Bravo' }, 0), 'Bravo');
});

test('what the layer editor says after an add', () => {
  const cases = [
    [{ images: 2, added: 2, broken: [], refused: false }, null],
    [{ images: 0, added: 0, broken: [], refused: false }, 'Escolha arquivos de imagem (PNG, GIF, WebP…).'],
    [{ images: 3, added: 0, broken: [], refused: true },
      'As imagens não foram adicionadas porque o avatar está sendo trocado. Adicione de novo quando a troca terminar.'],
    [{ images: 3, added: 0, broken: [], refused: false }, 'As imagens não foram adicionadas: a expressão foi excluída ou o avatar foi trocado.'],
    [{ images: 1, added: 1, broken: ['quebrada.png'], refused: false }, 'O arquivo “quebrada.png” não é uma imagem e não foi adicionado.'],
    [{ images: 0, added: 0, broken: ['a.png', ''], refused: false }, 'Os arquivos “a.png” e “sem nome” não são imagens e não foram adicionados.'],
    [{ images: 0, added: 0, broken: ['1', '2', '3', '4', '5', '6', '7'], refused: false },
      'Os arquivos “1”, “2”, “3”, “4”, “5” e mais 2 não são imagens e não foram adicionados.'],
    [{ images: 1, added: 1, broken: [], large: [{ name: 'enorme.png', width: 20000, height: 20000 }], refused: false },
      'O arquivo “enorme.png” é grande demais (20000 × 20000 pixels; o máximo é 8192 de lado) e não foi adicionado.'],
    [{ images: 0, added: 0, broken: [], large: [{ name: 'foto.jpg', width: 5000, height: 5000 }], refused: false },
      'O arquivo “foto.jpg” é grande demais (5000 × 5000 pixels; o máximo é a área de 4096 × 4096) e não foi adicionado.'],
    [{ images: 0, added: 0, broken: ['a.png'], large: [{ name: 'b.png', width: 9000, height: 10 }, { name: '', width: 5000, height: 5000 }], refused: false },
      'O arquivo “a.png” não é uma imagem e não foi adicionado. Os arquivos “b.png” (9000 × 10) e “sem nome” (5000 × 5000)'
      + ' são grandes demais (o máximo é 8192 pixels de lado e a área de 4096 × 4096) e não foram adicionados.'],
  ];
  for (const [result, want] of cases) assert.equal(addImagesText(result), want, JSON.stringify(result));
});

test('keys 1 to 9 choose an expression except while typing', () => {
  const ev = (key, target = { tagName: 'BODY' }, mods = {}) => ({ key, target, ...mods });
  const cases = [
    [ev('1'), 0], [ev('9'), 8], [ev('0'), -1], [ev('a'), -1], [ev('12'), -1],
    [ev('2', { tagName: 'INPUT', type: 'text' }), -1],
    [ev('2', { tagName: 'INPUT', type: 'range' }), 1],
    [ev('2', { tagName: 'INPUT', type: 'checkbox' }), 1],
    [ev('2', { tagName: 'INPUT', type: 'radio' }), -1],
    [ev('2', { tagName: 'SELECT' }), -1], [ev('2', { tagName: 'TEXTAREA' }), -1],
    [ev('2', undefined, { ctrlKey: true }), -1], [ev('2', undefined, { altKey: true }), -1],
    [ev('2', undefined, { metaKey: true }), -1], [ev('3', { tagName: 'BUTTON' }), 2],
  ];
  for (const [e, want] of cases) assert.equal(expressionKeyIndex(e), want, JSON.stringify(e));
});

test('data addresses become blobs without fetch', async () => {
  const svg = dataUrlToBlob('data:image/svg+xml;charset=utf-8,' + encodeURIComponent('<svg a="1%"/>'));
  assert.equal(svg.type, 'image/svg+xml');
  assert.equal(await svg.text(), '<svg a="1%"/>');
  const png = dataUrlToBlob('data:image/png;base64,' + Buffer.from([0x89, 0x50, 0, 255]).toString('base64'));
  assert.equal(png.type, 'image/png');
  assert.deepEqual([...new Uint8Array(await png.arrayBuffer())], [0x89, 0x50, 0, 255]);
  assert.throws(() => dataUrlToBlob('blob:x'));
});

// ---- start-up's choice of the project ----


const PROJECT = 'vozimbra.project.v2.local';
const LIBRARY = 'vozimbra.library.v1.local';
const LEGACY = 'vozimbra.project.v1';
let store;
beforeEach(() => {
  store = new MemoryStorage();
  globalThis.localStorage = store;
  setSaveDisabled(false);
  setAfterSave(() => {});
  setProject(normalizeProject(null));
});
const put = (key, value) => store.setItem(key, JSON.stringify(value));
const custom = (ids, settings = {}) => ({ template: 'custom', settings, expressions: [{ id: 'e', name: 'Normal', layers: { base: ids } }] });

test('first run: the parrot model is in use', () => {
  restoreLibrary();
  assert.equal(getProject().template, 'parrot');
  assert.equal(loadLibrary().active, 'builtin:parrot');
  assert.equal(usingBuiltin(), true);
  assert.equal(store.getItem('vozimbra.profile.v1'), 'local');
  assert.equal(previewNameFor(getProject(), loadLibrary()), 'Papagaio');
});

test('the active own avatar is loaded with this computer\'s machine settings', () => {
  put(PROJECT, custom(['x'], { source: 'mic', micId: 'usb', gain: 3, input: { enabled: true }, stageWindow: { open: true, onTop: true } }));
  put(LIBRARY, { active: 'a1', avatars: [{ id: 'a1', name: 'Zé', project: custom(['y'], { source: 'sim', micId: 'other', gain: 0.5 }) }] });
  restoreLibrary();
  const p = getProject();
  assert.deepEqual(p.expressions[0].layers.base, ['y']);
  assert.equal(p.settings.gain, 0.5);
  assert.equal(p.settings.source, 'mic');
  assert.equal(p.settings.micId, 'usb');
  assert.deepEqual(p.settings.stageWindow, { open: true, onTop: true });
  assert.equal(previewNameFor(p, loadLibrary()), 'Zé');
});

test('a custom project with images outside the library is recovered as an avatar', () => {
  put(PROJECT, custom(['x']));
  put(LIBRARY, { active: 'builtin:parrot', avatars: [] });
  restoreLibrary();
  const lib = loadLibrary();
  assert.equal(lib.avatars.length, 1);
  assert.equal(lib.avatars[0].name, 'Avatar recuperado');
  assert.equal(lib.active, lib.avatars[0].id);
  assert.equal(getProject().template, 'custom');
});

test('a custom project without images follows a model chosen in the library', () => {
  put(PROJECT, custom([]));
  put(LIBRARY, { active: 'builtin:robot', avatars: [] });
  restoreLibrary();
  assert.equal(getProject().template, 'robot');
  assert.equal(loadLibrary().avatars.length, 0);
});

test('a legacy project with images becomes "Meu avatar anterior"; one without gives its settings', () => {
  put(LEGACY, custom(['old'], { gain: 2 }));
  restoreLibrary();
  const lib = loadLibrary();
  assert.equal(lib.avatars[0].name, 'Meu avatar anterior');
  assert.equal(lib.active, lib.avatars[0].id);
  assert.deepEqual(getProject().expressions[0].layers.base, ['old']);
  assert.equal(store.getItem(LEGACY), null);
  assert.deepEqual(JSON.parse(store.getItem(PROJECT)).expressions[0].layers.base, ['old']);

  store = new MemoryStorage();
  globalThis.localStorage = store;
  put(LEGACY, { settings: { gain: 2.5 } });
  restoreLibrary();
  assert.equal(getProject().settings.gain, 2.5);
  assert.equal(getProject().template, 'parrot');
  assert.equal(store.getItem(LEGACY), null);
  assert.equal(loadLibrary().avatars.length, 0);
});

test('a legacy project stays stored when saving it fails', () => {
  put(LEGACY, custom(['old']));
  setSaveDisabled(true);
  restoreLibrary();
  assert.notEqual(store.getItem(LEGACY), null);
});

test('images to load: the current project first, each id once', () => {
  const project = normalizeProject(custom(['b', 'a']));
  const library = { avatars: [{ project: normalizeProject(custom(['a', 'c'])) }, { project: normalizeProject(custom(['d', 'b'])) }] };
  assert.deepEqual(imagesToLoad(project, library), ['b', 'a', 'c', 'd']);
});

test('preview names', () => {
  const lib = { active: 'x', avatars: [{ id: 'y', name: 'Y' }] };
  assert.equal(previewNameFor({ template: 'custom' }, lib), 'Meu personagem');
  assert.equal(previewNameFor({ template: 'ghost' }, lib), 'Fantasma');
  assert.equal(previewNameFor({ template: 'robot' }, lib), 'Robô');
});
