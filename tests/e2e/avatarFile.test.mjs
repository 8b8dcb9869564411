// The avatar file dialogs in the real app: GTK's file chooser driven with xdotool.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Display, chooseInDialog, startApp, windowByTitle, closeAll } from './app.mjs';

let display;
before(async () => { display = await Display.start({ wm: true }); });
after(() => closeAll(display));

const TEXT = '{"format":"vozimbra","nome":"Ação 🦜"}';
const PROBE = `addEventListener('load', async () => {
  if (!window.__VOZIMBRA_BRIDGE__ || window.__VOZIMBRA_BRIDGE__.windowLabel !== 'main') return;
  const b = window.__VOZIMBRA_BRIDGE__;
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
  report('export', await settle(b.invokeCommand('export_avatar', { contents: ${JSON.stringify(TEXT)}, suggestedName: 'meu-avatar.vozimbra.json' })));
  report('import', await settle(b.invokeCommand('import_avatar')));
  report('cancel', await settle(b.invokeCommand('import_avatar')));
});`;

const choose = (title, path) => chooseInDialog(display, title, path);

test('export writes the chosen file, import reads it back, Escape cancels', async () => {
  const app = await startApp(display, { script: PROBE });
  try {
    const target = join(app.home, 'copia.vozimbra.json');
    await choose('Exportar avatar', target);
    assert.deepEqual((await app.waitFor('export')).value, { ok: target });
    assert.equal(readFileSync(target, 'utf8'), TEXT);

    await choose('Importar avatar', target);
    assert.deepEqual((await app.waitFor('import')).value, { ok: TEXT });

    const id = await windowByTitle(display, 'Importar avatar');
    display.xdotool('windowactivate', '--sync', id);
    display.xdotool('key', 'Escape');
    assert.deepEqual((await app.waitFor('cancel')).value, { ok: null });
  } finally {
    await app.cleanup();
  }
});

// The layer editor's image input, as the page's own markup has it, covering the window
// so that a real click lands on it (a file input opens only for a user's click).
const PICKER = `addEventListener('load', () => {
  if (!window.__VOZIMBRA_BRIDGE__ || window.__VOZIMBRA_BRIDGE__.windowLabel !== 'main') return;
  const input = document.createElement('input');
  input.type = 'file';
  input.accept = 'image/*';
  input.multiple = true;
  input.style.cssText = 'position:fixed;inset:0;width:100vw;height:100vh;opacity:0.01;z-index:2147483647';
  input.addEventListener('change', () => report('picked', [...input.files].map((f) => f.name)));
  document.body.append(input);
  requestAnimationFrame(() => requestAnimationFrame(() => report('ready', true)));
});`;

test('a page image input opens our Portuguese image dialog, not the web view default', async () => {
  const app = await startApp(display, { script: PICKER });
  try {
    await app.waitFor('ready');
    const picture = join(app.home, 'camada.png');
    writeFileSync(picture, Buffer.from('89504e470d0a1a0a', 'hex'));
    const main = await windowByTitle(display, 'Vozimbra');
    display.xdotool('windowactivate', '--sync', main);
    display.xdotool('mousemove', '--window', main, '300', '300', 'click', '1');
    // Found by its title: "Adicionar imagens", never the default "Select Files".
    await choose('Adicionar imagens', picture);
    assert.deepEqual((await app.waitFor('picked')).value, ['camada.png']);
  } finally {
    await app.cleanup();
  }
});

// The main page's import button, round after round: each round clears the message,
// presses the button and reports, once the import has ended, the message shown, the
// image ids of the project in use and how many import workers were started so far.
const IMPORT = `addEventListener('load', async () => {
  if (!window.__VOZIMBRA_BRIDGE__ || window.__VOZIMBRA_BRIDGE__.windowLabel !== 'main') return;
  const Plain = window.Worker;
  let workers = 0;
  window.Worker = class extends Plain {
    constructor(...args) {
      super(...args);
      if (String(args[0]).includes('avatarFile.worker')) workers++;
    }
  };
  const pause = () => new Promise((r) => setTimeout(r, 20));
  while (document.documentElement.dataset.ready !== 'true') await pause();
  const toast = document.querySelector('#toast');
  const button = document.querySelector('#importBtn');
  for (let round = 1; round <= 3; round++) {
    toast.textContent = '';
    button.click();
    while (button.getAttribute('aria-busy') === 'true') await pause();
    const project = JSON.parse(localStorage.getItem('vozimbra.project.v2.local') || 'null');
    report('round' + round, { toast: toast.textContent, base: project?.expressions?.[0]?.layers?.base ?? [], workers });
  }
});`;

test('the import button: its worker asks for the file, and reports a file it cannot read or a cancel as before', async () => {
  const app = await startApp(display, { script: IMPORT });
  try {
    const png = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR42mP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC';
    const good = join(app.home, 'bom.vozimbra.json');
    writeFileSync(good, JSON.stringify({
      format: 'vozimbra', version: 4, expressions: [{ id: 'e', name: 'E', layers: { base: ['a'] } }],
      images: { a: 'data:image/png;base64,' + png },
    }));
    const latin1 = join(app.home, 'latin1.vozimbra.json');
    writeFileSync(latin1, Buffer.from('{"format":"vozimbra","nome":"A\xe7\xe3o"}', 'latin1'));

    await choose('Importar avatar', good);
    const first = (await app.waitFor('round1', { timeout: 60000 })).value;
    assert.equal(first.toast, 'Avatar importado.');
    assert.equal(first.workers, 1);
    assert.equal(first.base.length, 1);
    assert.notEqual(first.base[0], 'a', 'the image has a fresh id');

    await choose('Importar avatar', latin1);
    assert.deepEqual((await app.waitFor('round2', { timeout: 60000 })).value, {
      toast: `Não foi possível abrir o arquivo: não deu para ler ${latin1}: o conteúdo não é texto UTF-8 válido`,
      base: first.base, workers: 2,
    });

    const id = await windowByTitle(display, 'Importar avatar');
    display.xdotool('windowactivate', '--sync', id);
    display.xdotool('key', 'Escape');
    assert.deepEqual((await app.waitFor('round3', { timeout: 60000 })).value, { toast: '', base: first.base, workers: 3 });
  } finally {
    await app.cleanup();
  }
});
