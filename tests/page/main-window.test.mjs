// The main window as it ships (build/web-dist, the app's content security policy):
// start-up, tabs, the avatar library, the layer editor and the theme.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serveDist, launch, openAll, closeAll } from './harness.mjs';

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64');
const png = (name) => ({ name, mimeType: 'image/png', buffer: PNG });

let server;
let browser;
before(async () => { [server, browser] = await openAll(() => serveDist(), () => launch()); });
after(() => closeAll(browser, server));

/** A fresh page of its own storage origin state: storage is cleared before the start. */
async function open({ width = 1280, height = 820, seed } = {}) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width, height });
  await page.goto(server.url + '/obs.html');
  await page.evaluate(async (seed) => {
    localStorage.clear();
    await new Promise((ok) => {
      const req = indexedDB.deleteDatabase('vozimbra');
      req.onsuccess = req.onerror = req.onblocked = () => ok();
    });
    for (const [k, v] of Object.entries(seed ?? {})) localStorage.setItem(k, JSON.stringify(v));
  }, seed);
  await page.goto(server.url + '/');
  await page.waitForSelector('html[data-ready="true"]');
  return page;
}

const text = (page, sel) => page.$eval(sel, (e) => e.textContent.trim());
const visible = (page, sel) => page.$eval(sel, (e) => !e.hidden && e.getClientRects().length > 0);
const heading = (page) => page.evaluate(() => ['inspectorLabel', 'inspectorTitle', 'inspectorSubtitle']
  .map((id) => document.getElementById(id).textContent));
const toast = (page) => page.waitForFunction(() => document.querySelector('#toast.show')?.textContent).then((h) => h.jsonValue());
const library = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('vozimbra.library.v1.local')));
const count = (page, slot) => text(page, `.slot[data-slot="${slot}"] .count`);
const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('vozimbra.project.v2.local')));

async function createBlank(page, name) {
  await page.click('#newAvatar');
  if (name !== undefined) await page.fill('#createName', name);
  await page.click('#createConfirm');
  await page.waitForFunction(() => !document.querySelector('#layerEditor').hidden);
}

test('first start: the parrot model in the library tab, drawn and moving, and saved', async () => {
  const page = await open();
  try {
    assert.equal(await text(page, '#previewName'), 'Papagaio');
    assert.equal(await visible(page, '#exampleBadge'), true);
    assert.deepEqual(await heading(page), ['PERSONAGENS', 'Avatares', 'Escolha quem entra em cena.']);
    assert.equal(await page.getAttribute('#t-library', 'aria-selected'), 'true');
    assert.equal(await visible(page, '#tab-library'), true);
    assert.equal(await visible(page, '#libraryEmpty'), true);
    assert.deepEqual(await page.$$eval('#avatarCatalog .avatar-card', (cards) => cards.map((c) => [
      c.querySelector('.card-title').textContent, c.querySelector('.card-hint').textContent,
      [...c.querySelectorAll('button')].map((b) => b.textContent + (b.disabled ? '/off' : '')),
    ])), [
      ['Papagaio', 'Em uso · modelo incluído', ['Em uso/off', 'Personalizar']],
      ['Fantasma', 'Modelo incluído', ['Usar', 'Personalizar']],
      ['Robô', 'Modelo incluído', ['Usar', 'Personalizar']],
    ]);
    // The chips are hidden for a model with one expression.
    assert.equal(await page.$eval('#exprs', (e) => e.hidden), true);
    // Start-up saved the project (store open) with the simulated voice.
    assert.equal((await stored(page)).settings.source, 'sim');
    assert.equal((await library(page))?.active ?? 'builtin:parrot', 'builtin:parrot');

    // Drawn: the body is shown, and the simulated voice moves the mouth.
    await page.waitForFunction(() => {
      const img = document.querySelector('#lBase');
      return !img.hidden && img.complete && img.naturalWidth > 0;
    });
    // The mouth changes while the simulated voice talks: every frame's mouth is noted.
    await page.waitForFunction(() => {
      const m = document.querySelector('#lMouth');
      (globalThis.__mouths ??= new Set()).add(m.hidden ? '' : m.src);
      return globalThis.__mouths.size >= 2;
    }, null, { seen: () => `mouths seen: ${JSON.stringify([...globalThis.__mouths])}` });
  } finally {
    await page.close();
  }
});

test('tabs: headings, panels, and the key cycle without the hidden hands tab', async () => {
  const page = await open();
  try {
    for (const [key, label] of [['avatar', 'PERSONALIZAR'], ['voz', 'ÁUDIO'], ['mov', 'EXPRESSÃO'], ['palco', 'AO VIVO'], ['library', 'PERSONAGENS']]) {
      await page.click('#t-' + key);
      assert.equal((await heading(page))[0], label);
      assert.deepEqual(await page.$$eval('.tabpanel', (ps) => ps.filter((p) => !p.hidden).map((p) => p.id)), ['tab-' + key]);
      assert.deepEqual(await page.$$eval('[role=tab]', (ts) => ts.filter((t) => t.getAttribute('aria-selected') === 'true').map((t) => [t.id, t.tabIndex])), [['t-' + key, 0]]);
    }
    assert.equal(await page.$eval('#t-maos', (t) => t.hidden), true);
    await page.focus('#t-library');
    await page.keyboard.press('ArrowUp');
    assert.deepEqual(await heading(page), ['AO VIVO', 'Transmissão', 'Leve seu personagem para a live.']);
    assert.equal(await page.evaluate(() => document.activeElement.id), 't-palco');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.id), 't-library');
    await page.keyboard.press('End');
    assert.equal(await page.evaluate(() => document.activeElement.id), 't-palco');
    const seen = [];
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press('ArrowLeft');
      seen.push(await page.evaluate(() => document.activeElement.dataset.tab));
    }
    assert.deepEqual(seen, ['extras', 'mov', 'voz', 'avatar', 'library', 'palco']);
    assert.equal(await page.getAttribute('#t-voz', 'title'), 'Voz');
  } finally {
    await page.close();
  }
});

test('create, rename and delete an own avatar; delete asks for confirmation for 4 s', async () => {
  const page = await open();
  try {
    await createBlank(page, '  Minha   arte  ');
    assert.equal(await toast(page), 'Avatar “Minha arte” criado.');
    assert.equal(await text(page, '#createdText'), '“Minha arte” foi criado e salvo em Meus avatares. Agora envie as imagens de cada camada.');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'createdBanner');
    assert.equal(await text(page, '#editingName'), 'Minha arte');
    assert.equal(await text(page, '#previewName'), 'Minha arte');
    assert.equal(await page.$eval('#exampleBadge', (e) => e.hidden), true);
    let lib = await library(page);
    assert.equal(lib.avatars.length, 1);
    assert.equal(lib.active, lib.avatars[0].id);

    // A second blank avatar with the name field left as suggested.
    await page.click('#newAvatarFromEditor');
    assert.equal(await page.inputValue('#createName'), 'Meu avatar');
    assert.equal(await text(page, '#createCancel'), 'Cancelar');
    await page.fill('#createName', '   ');
    await page.click('#createConfirm');
    await page.waitForFunction(() => document.querySelector('#editingName').textContent === 'Meu avatar');

    await page.click('#t-library');
    assert.deepEqual(await page.$$eval('#myAvatars .card-hint', (h) => h.map((e) => e.textContent)), ['1 expressão', 'Em uso · 1 expressão']);

    // Rename the first.
    const first = '#myAvatars .avatar-card:first-child';
    await page.fill(first + ' .card-name', '  Nova  ');
    await page.press(first + ' .card-name', 'Enter');
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('vozimbra.library.v1.local')).avatars[0].name === 'Nova');
    assert.equal(await page.getAttribute(first + ' .card-name', 'aria-label'), 'Nome do avatar Nova');

    // Delete the one in use: the confirmation lasts 4000 ms.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 60000);
    const del = '#myAvatars .avatar-card:last-child .btn.danger';
    await page.click(del);
    assert.equal(await text(page, del), 'Confirmar exclusão');
    await page.clock.runFor(3900);
    assert.equal(await text(page, del), 'Confirmar exclusão');
    await page.clock.runFor(200);
    assert.equal(await text(page, del), 'Excluir');
    await page.clock.resume();
    await page.click(del);
    await page.click(del);
    await page.waitForFunction(() => document.querySelectorAll('#myAvatars .avatar-card').length === 1);
    lib = await library(page);
    assert.equal(lib.active, 'builtin:parrot');
    assert.deepEqual(lib.avatars.map((a) => a.name), ['Nova']);
    assert.equal(await text(page, '#previewName'), 'Papagaio');
    assert.equal(await page.$eval('#exampleBadge', (e) => e.hidden), false);
  } finally {
    await page.close();
  }
});

test('an uploaded image goes to its slot and into the preview; expressions inherit and switch', async () => {
  const page = await open();
  try {
    await createBlank(page, 'Arte');
    assert.equal(await count(page, 'base'), 'vazia');
    await page.setInputFiles('#file-base', [png('corpo.png')]);
    await page.waitForFunction(() => document.querySelectorAll('.slot[data-slot="base"] .thumb').length === 1);
    assert.equal(await count(page, 'base'), '1 imagem');
    const thumbSrc = await page.$eval('.slot[data-slot="base"] .thumb img', (i) => i.src);
    assert.match(thumbSrc, /^blob:/);
    await page.waitForFunction((src) => {
      const img = document.querySelector('#lBase');
      return !img.hidden && img.src === src;
    }, thumbSrc);
    // Stored in the project and in the image store.
    const id = (await stored(page)).expressions[0].layers.base[0];
    assert.equal(await page.evaluate(async (id) => {
      const db = await new Promise((ok) => { const r = indexedDB.open('vozimbra'); r.onsuccess = () => ok(r.result); });
      return new Promise((ok) => { const g = db.transaction('images').objectStore('images').get(id); g.onsuccess = () => ok(g.result?.size); });
    }, id), PNG.length);

    // A text file dropped on a slot adds nothing.
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['oi'], 'nota.txt', { type: 'text/plain' }));
      document.querySelector('.slot[data-slot="m0"]').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    assert.equal(await toast(page), 'Escolha arquivos de imagem (PNG, GIF, WebP…).');
    assert.equal(await count(page, 'm0'), 'vazia');

    // A second expression inherits the body.
    await page.click('#exprs .add-chip');
    assert.deepEqual(await page.$$eval('#exprs .chip:not(.add-chip)', (cs) => cs.map((c) => [c.firstChild.textContent, c.getAttribute('aria-pressed')])),
      [['Normal', 'false'], ['Expressão 2', 'true']]);
    assert.equal(await page.inputValue('#exprName'), 'Expressão 2');
    assert.equal(await count(page, 'base'), 'herdada');
    assert.equal(await visible(page, '#exprDel'), true);
    assert.equal(await text(page, '#inheritNote'), 'Camadas vazias usam as da expressão “Normal”. Coloque aqui só o que muda (ex.: olhos bravos).');

    // Keys: 1 switches back, a digit typed into the name field stays text, 5 is no expression.
    await page.click('#stage');
    await page.keyboard.press('1');
    assert.equal((await stored(page)).active, 0);
    assert.equal(await visible(page, '#exprDel'), false);
    await page.keyboard.press('5');
    assert.equal((await stored(page)).active, 0);
    await page.keyboard.press('2');
    assert.equal((await stored(page)).active, 1);
    await page.fill('#exprName', '');
    await page.type('#exprName', 'Brava2');
    assert.equal((await stored(page)).active, 1);
    assert.equal((await stored(page)).expressions[1].name, 'Brava2');
    await page.fill('#exprName', '   ');
    await page.click('#stage');
    assert.equal(await page.inputValue('#exprName'), 'Expressão');

    // Delete the second expression: it asks first.
    await page.click('#exprDel');
    assert.equal(await text(page, '#exprDel'), 'Confirmar exclusão');
    await page.click('#exprDel');
    assert.equal(await toast(page), 'Expressão excluída.');
    assert.equal((await stored(page)).expressions.length, 1);
    assert.equal((await stored(page)).active, 0);
  } finally {
    await page.close();
  }
});

test('theme toggle switches the palette; narrow windows move the settings button into the header', async () => {
  const page = await open();
  try {
    const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(await bg(), 'rgb(244, 243, 237)');
    await page.click('#themeToggle');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    assert.equal(await text(page, '#themeToggle'), '☀ Claro');
    assert.equal(await bg(), 'rgb(12, 13, 27)');

    assert.equal(await page.$eval('#settingsBtn', (b) => b.parentElement.className), 'sidebar-bottom');
    await page.setViewportSize({ width: 800, height: 600 });
    await page.waitForFunction(() => document.querySelector('#settingsBtn').nextElementSibling?.id === 'palcoBtn');
    assert.equal(await page.getAttribute('.tabs', 'aria-orientation'), 'horizontal');
    await page.setViewportSize({ width: 1000, height: 700 });
    await page.waitForFunction(() => document.querySelector('.sidebar-bottom').firstElementChild?.id === 'settingsBtn');
    assert.equal(await page.getAttribute('.tabs', 'aria-orientation'), 'vertical');
  } finally {
    await page.close();
  }
});

const storedImageCount = (page) => page.evaluate(async () => {
  const db = await new Promise((ok) => { const r = indexedDB.open('vozimbra'); r.onsuccess = () => ok(r.result); });
  return new Promise((ok) => { const c = db.transaction('images').objectStore('images').count(); c.onsuccess = () => ok(c.result); });
});

test('models: "Usar" carries the settings; a customised copy survives a reload and leaves no images when deleted', async () => {
  const own = { template: 'custom', settings: { gain: 2.5, micId: 'antigo' }, expressions: [{ id: 'e1', name: 'Normal', layers: {} }, { id: 'e2', name: 'Bravo', layers: {} }] };
  const page = await open({
    seed: {
      'vozimbra.project.v2.local': { ...own, settings: { gain: 2.5, micId: 'usb' } },
      'vozimbra.library.v1.local': { active: 'meu', avatars: [{ id: 'meu', name: 'Meu bicho', project: own }] },
    },
  });
  try {
    assert.equal(await text(page, '#previewName'), 'Meu bicho');
    assert.equal((await stored(page)).settings.micId, 'usb');
    assert.deepEqual(await page.$$eval('#exprs .chip:not(.add-chip)', (cs) => cs.map((c) => c.textContent)), ['Normal1', 'Bravo2']);

    await page.click('#avatarCatalog [data-template="ghost"] .btn.primary');
    await page.waitForFunction(() => document.querySelector('#previewName').textContent === 'Fantasma');
    let p = await stored(page);
    assert.equal(p.template, 'ghost');
    assert.equal(p.settings.gain, 2.5);
    assert.equal(p.expressions.length, 1);
    assert.equal((await library(page)).active, 'builtin:ghost');
    assert.equal(await text(page, '#myAvatars .card-hint'), '2 expressões');

    // Customising a model from another model in use.
    await page.click('#avatarCatalog [data-template="robot"] .card-actions .btn:last-child');
    assert.deepEqual(await heading(page), ['PERSONALIZAR', 'Camadas', 'Crie um avatar e monte as camadas dele.']);
    assert.equal(await page.inputValue('#createName'), 'Meu robô');
    assert.equal(await page.$eval('#createStart input[value="robot"]', (r) => r.checked), true);
    assert.match(await text(page, '#createIntro'), /^O Fantasma é um modelo incluído e não pode ser editado\./);
    assert.equal(await text(page, '#createCancel'), 'Voltar aos avatares');
    // Choosing another option before typing changes the suggestion; typing keeps the name.
    await page.click('.start-option:has(input[value="parrot"])');
    assert.equal(await page.inputValue('#createName'), 'Meu papagaio');
    await page.click('.start-option:has(input[value="robot"])');
    await page.click('#createConfirm');
    await page.waitForFunction(() => document.querySelector('#previewName').textContent === 'Meu robô');
    assert.equal(await text(page, '#createdText'), '“Meu robô” foi criado com as camadas do Robô e salvo em Meus avatares. Troque o que quiser abaixo.');
    p = await stored(page);
    assert.equal(p.template, 'custom');
    assert.equal(p.settings.gain, 2.5);
    const copied = Object.entries(p.expressions[0].layers).filter(([, ids]) => ids.length).map(([k]) => k);
    assert.deepEqual(copied, ['base', 'eyesClosed', 'm0', 'm1', 'm2', 'm3']);
    assert.equal(await storedImageCount(page), 6);
    assert.equal(await count(page, 'm2'), '1 imagem');

    // Reload: the copy is still in use and its images come back from the store.
    await page.reload();
    await page.waitForSelector('html[data-ready="true"]');
    assert.equal(await text(page, '#previewName'), 'Meu robô');
    await page.waitForFunction(() => /^blob:/.test(document.querySelector('#lBase').src) && !document.querySelector('#lBase').hidden);
    assert.equal(await page.$eval('#exampleBadge', (e) => e.hidden), true);

    // Back to the own avatar: its settings, this computer's microphone.
    await page.click('#myAvatars .avatar-card:first-child .btn.primary');
    await page.waitForFunction(() => document.querySelector('#previewName').textContent === 'Meu bicho');
    assert.equal((await stored(page)).settings.micId, 'usb');

    const del = '#myAvatars .avatar-card:last-child .btn.danger';
    await page.click(del);
    await page.click(del);
    await page.waitForFunction(() => document.querySelectorAll('#myAvatars .avatar-card').length === 1);
    assert.equal(await storedImageCount(page), 0);
  } finally {
    await page.close();
  }
});

test('switching to an avatar whose image is missing keeps the avatar in use', async () => {
  const broken = { template: 'custom', expressions: [{ id: 'e', name: 'Normal', layers: { base: ['sumiu'] } }] };
  const page = await open({ seed: { 'vozimbra.library.v1.local': { active: 'builtin:robot', avatars: [{ id: 'b', name: 'Quebrado', project: broken }] } } });
  try {
    assert.equal(await text(page, '#previewName'), 'Robô');
    await page.click('#myAvatars .btn.primary');
    assert.equal(await toast(page), 'Uma imagem deste avatar não foi encontrada. Importe sua cópia de segurança.');
    assert.equal(await text(page, '#previewName'), 'Robô');
    assert.equal((await library(page)).active, 'builtin:robot');
  } finally {
    await page.close();
  }
});

test('hands, camera and updates come after the first frame: their modules are not fetched before it', async () => {
  const page = await browser.context.newPage();
  // Every request from the page, in order, with the start-up milestones between them.
  const seen = [];
  page.on('request', (r) => seen.push(new URL(r.url()).pathname));
  page.on('console', (m) => { if (m.text() === 'vz-dcl') seen.push('DOMContentLoaded'); });
  await page.addInitScript(() => addEventListener('DOMContentLoaded', () => console.log('vz-dcl')));
  await page.goto(server.url + '/');
  await page.waitForSelector('html[data-ready="true"]');
  const at = seen.indexOf('DOMContentLoaded');
  assert.ok(at > 0, seen.join(' '));
  const early = seen.slice(0, at).filter((p) => p.endsWith('.js'));
  const later = seen.slice(at).filter((p) => p.endsWith('.js'));
  assert.ok(early.some((p) => /\/main-[^/]*\.js$/.test(p)), early.join(' '));
  assert.ok(later.length > 0, 'every module came with the first view: ' + early.join(' '));
  // Once ready, the deferred features are in place and work.
  assert.ok(await page.$('#tab-extras #cameraBox'));
  await page.click('#updatesBtn');
  await page.waitForSelector('#updatesDialog[open]');
  await page.close();
});

test('the fonts the style sheets name are asked for with the markup, before DOMContentLoaded', async () => {
  const page = await browser.context.newPage();
  const seen = [];
  page.on('request', (r) => seen.push(new URL(r.url()).pathname));
  page.on('console', (m) => { if (m.text() === 'vz-dcl') seen.push('DOMContentLoaded'); });
  await page.addInitScript(() => addEventListener('DOMContentLoaded', () => console.log('vz-dcl')));
  await page.goto(server.url + '/');
  await page.waitForSelector('html[data-ready="true"]');
  const { named, preloaded } = await page.evaluate(() => {
    const named = new Set();
    for (const sheet of document.styleSheets) {
      for (const rule of sheet.cssRules) {
        if (!(rule instanceof CSSFontFaceRule)) continue;
        for (const m of rule.style.getPropertyValue('src').matchAll(/url\("?([^")]+\.woff2)"?\)/g)) named.add(new URL(m[1], location.href).pathname);
      }
    }
    const preloaded = [...document.querySelectorAll('link[rel="preload"][as="font"]')].map((l) => new URL(l.href).pathname);
    return { named: [...named].sort(), preloaded: preloaded.sort() };
  });
  assert.ok(named.length > 0, 'the page names its fonts');
  assert.deepEqual(preloaded, named);
  const dcl = seen.indexOf('DOMContentLoaded');
  for (const font of named) {
    const at = seen.indexOf(font);
    assert.ok(at >= 0 && at < dcl, `${font} asked for before DOMContentLoaded: ${seen.join(' ')}`);
  }
  await page.close();
});
