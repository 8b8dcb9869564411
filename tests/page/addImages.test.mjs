// Images the user adds in "Camadas" as the main window ships (build/web-dist, the app's
// content security policy): while an avatar switch or an import replaces the avatar in
// use, a failed import, and files that are not images.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serveDist, launch, openAll, closeAll } from './harness.mjs';
import { png as bombPng } from '../imageFixtures.mjs';

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64');
const png = (name) => ({ name, mimeType: 'image/png', buffer: PNG });
const pngs = (n) => Array.from({ length: n }, (_, i) => png(`arte-${i + 1}.png`));
const pngUrl = 'data:image/png;base64,' + PNG.toString('base64');

const REFUSED = 'As imagens não foram adicionadas porque o avatar está sendo trocado. Adicione de novo quando a troca terminar.';

let server;
let browser;
before(async () => { [server, browser] = await openAll(() => serveDist(), () => launch()); });
after(() => closeAll(browser, server));

const own = (name, base = []) => ({ template: 'custom', expressions: [{ id: 'e', name: 'Normal', layers: { base } }] });

/** A fresh page; `seed` goes to local storage and `images` (id → text) to the image store after start-up. */
async function open({ seed, images } = {}) {
  const page = await browser.context.newPage();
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
  await page.evaluate(async (images) => {
    const db = await new Promise((ok) => { const r = indexedDB.open('vozimbra'); r.onsuccess = () => ok(r.result); });
    await new Promise((ok) => {
      const tx = db.transaction('images', 'readwrite');
      for (const [id, text] of Object.entries(images ?? {})) tx.objectStore('images').put(new Blob([text], { type: 'image/svg+xml' }), id);
      tx.oncomplete = ok;
    });
    window.__db = db;
    holdStore();

    // A write of an image larger than `state.quota` bytes aborts its transaction, as a
    // full quota does (the DevTools quota override did not take in this Chromium).
    // The image store's answers can be held: reads (`hold('get')`) until their success is
    // let through, writes (`hold('put')`) until their transaction's completion is.
    // Everything asked for while held waits for the next `release` of that kind.
    function holdStore() {
      const gates = { get: null, put: null };
      const state = { seen: { get: [], put: [] }, waiting: 0, quota: Infinity };
      const defer = (target, prop, gate) => {
        let handler = null;
        Object.defineProperty(target, prop, { configurable: true, get: () => handler, set: (h) => { handler = h; } });
        target.addEventListener(prop.slice(2), (event) => void gate.then(() => handler?.call(target, event)));
      };
      const wrap = (name, kind, props) => {
        const plain = IDBObjectStore.prototype[name];
        IDBObjectStore.prototype[name] = function (...args) {
          const req = plain.apply(this, args);
          if (kind === 'put' && args[0]?.size > state.quota) this.transaction.abort();
          state.seen[kind].push(kind === 'put' ? args[1] : args[0]);
          const gate = gates[kind];
          if (gate) {
            state.waiting++;
            void gate.then(() => state.waiting--);
            for (const prop of props) defer(kind === 'put' ? this.transaction : req, prop, gate);
          }
          return req;
        };
      };
      wrap('get', 'get', ['onsuccess', 'onerror']);
      wrap('put', 'put', ['oncomplete', 'onabort', 'onerror']);
      window.__store = {
        state,
        hold(kind) {
          let open;
          gates[kind] = new Promise((ok) => { open = ok; });
          gates[kind].open = open;
        },
        release(kind) {
          gates[kind]?.open();
          gates[kind] = null;
        },
      };
    }
  }, images);
  return page;
}

const toast = (page, text) => page.waitForFunction((t) => document.querySelector('#toast.show')?.textContent === t, text,
  { seen: () => document.querySelector('#toast')?.textContent });
const library = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('vozimbra.library.v1.local')));
const avatarNamed = async (page, name) => (await library(page)).avatars.find((a) => a.name === name);
const seen = (page, kind) => page.evaluate((k) => window.__store.state.seen[k].slice(), kind);
const waitSeen = (page, kind, n) => page.waitForFunction(({ k, n }) => window.__store.state.seen[k].length >= n, { k: kind, n });
const storeHeld = (page, kind) => page.evaluate((k) => window.__store.hold(k), kind);
const storeReleased = (page, kind) => page.evaluate((k) => window.__store.release(k), kind);
const nothingWaiting = (page) => page.waitForFunction(() => window.__store.state.waiting === 0);
const previewName = (page, name) => page.waitForFunction((n) => document.querySelector('#previewName').textContent === n, name);

/** The ids in the image store. */
const storedIds = (page) => page.evaluate(() => new Promise((ok) => {
  const r = window.__db.transaction('images').objectStore('images').getAllKeys();
  r.onsuccess = () => ok(r.result.map(String).sort());
}));

/** Stored images that no library avatar and not the project in use refers to. */
const unused = (page) => page.evaluate(async () => {
  const ids = (p) => (p?.expressions ?? []).flatMap((e) => Object.values(e.layers ?? {}).flat());
  const used = new Set(ids(JSON.parse(localStorage.getItem('vozimbra.project.v2.local'))));
  for (const a of JSON.parse(localStorage.getItem('vozimbra.library.v1.local')).avatars) for (const id of ids(a.project)) used.add(id);
  const keys = await new Promise((ok) => {
    const r = window.__db.transaction('images').objectStore('images').getAllKeys();
    r.onsuccess = () => ok(r.result.map(String));
  });
  return keys.filter((k) => !used.has(k));
});

test('an avatar switch: images added while it runs are refused with a message; an add it meets is kept by its avatar', async () => {
  const page = await open({
    seed: {
      'vozimbra.project.v2.local': own('Ana'),
      'vozimbra.library.v1.local': { active: 'A', avatars: [{ id: 'A', name: 'Ana', project: own('Ana') }, { id: 'B', name: 'Bia', project: own('Bia', ['imgB']) }] },
    },
    // Stored after start-up: the switch to Bia reads it from the store.
    images: { imgB: '<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>' },
  });
  try {
    // Added while the switch waits on the store, and stored while it ends.
    await storeHeld(page, 'get');
    await storeHeld(page, 'put');
    await page.click('#myAvatars .avatar-card[data-id="B"] .btn.primary');
    await waitSeen(page, 'get', 1);
    await page.setInputFiles('#file-base', pngs(3));
    await toast(page, REFUSED);
    await storeReleased(page, 'get');
    await previewName(page, 'Bia');
    await storeReleased(page, 'put');
    await nothingWaiting(page);
    assert.deepEqual((await avatarNamed(page, 'Ana')).project.expressions[0].layers.base, []);
    assert.deepEqual(await storedIds(page), ['imgB']);

    // Added before a switch starts, and still being stored: the switch waits for them.
    const puts = (await seen(page, 'put')).length;
    await storeHeld(page, 'put');
    await page.setInputFiles('#file-base', pngs(3));
    await waitSeen(page, 'put', puts + 1);
    await page.click('#myAvatars .avatar-card[data-id="A"] .btn.primary');
    await storeReleased(page, 'put');
    await previewName(page, 'Ana');
    const kept = (await avatarNamed(page, 'Bia')).project.expressions[0].layers.base;
    assert.equal(kept.length, 4, 'Bia keeps her image and the three added');
    assert.deepEqual(await storedIds(page), [...kept].sort());
    assert.deepEqual(await unused(page), []);
  } finally {
    await page.close();
  }
});

test('an import: images added while it stores its own are refused with a message, and nothing is left in the store', async () => {
  const page = await open({
    seed: {
      'vozimbra.project.v2.local': own('Ana'),
      'vozimbra.library.v1.local': { active: 'A', avatars: [{ id: 'A', name: 'Ana', project: own('Ana') }] },
    },
  });
  try {
    const file = JSON.stringify({ format: 'vozimbra', expressions: [{ id: 'e', name: 'N', layers: { base: ['a'] } }], images: { a: pngUrl } });
    await storeHeld(page, 'put');
    const chooser = page.waitForEvent('filechooser');
    await page.click('#importBtn');
    await (await chooser).setFiles({ name: 'x.vozimbra.json', mimeType: 'application/json', buffer: Buffer.from(file) });
    await waitSeen(page, 'put', 1); // the import stores its image
    await page.setInputFiles('#file-base', pngs(3));
    await toast(page, REFUSED);
    await storeReleased(page, 'put');
    await toast(page, 'Avatar importado.');
    await nothingWaiting(page);
    assert.deepEqual((await avatarNamed(page, 'Ana')).project.expressions[0].layers.base, []);
    const imported = (await avatarNamed(page, 'Avatar importado')).project.expressions[0].layers.base;
    assert.deepEqual(await storedIds(page), imported);
    assert.deepEqual(await seen(page, 'put'), imported, 'nothing of the refused images was stored');
  } finally {
    await page.close();
  }
});

test('imports refused by the storage quota take back the images they stored', async () => {
  const page = await open();
  try {
    // A copy of the robot model: six images in the store.
    await page.click('#avatarCatalog [data-template="robot"] .card-actions .btn:last-child');
    await page.click('#createConfirm');
    await previewName(page, 'Meu robô');
    assert.equal((await storedIds(page)).length, 6);
    await page.click('#t-library');

    // Room for a small image, not for a large one.
    await page.evaluate(() => { window.__store.state.quota = 64 * 1024; });
    // An image, followed by filler that decoders leave alone.
    const big = 'data:image/png;base64,' + Buffer.concat([PNG, Buffer.alloc(256 * 1024, 7)]).toString('base64');
    const file = JSON.stringify({
      format: 'vozimbra', expressions: [{ id: 'e', name: 'N', layers: { base: ['small', 'big'] } }], images: { small: pngUrl, big },
    });
    for (let round = 1; round <= 2; round++) {
      const chooser = page.waitForEvent('filechooser');
      await page.click('#importBtn');
      await (await chooser).setFiles({ name: 'grande.vozimbra.json', mimeType: 'application/json', buffer: Buffer.from(file) });
      await toast(page, 'Não foi possível guardar as imagens. O avatar anterior foi mantido.');
      await page.waitForFunction(() => !document.querySelector('#importBtn').disabled);
      assert.equal((await storedIds(page)).length, 6, `after import ${round}`);
      assert.ok((await seen(page, 'put')).length >= 6 + 2 * round, `import ${round} stored its small image first`);
    }
    assert.deepEqual(await unused(page), []);
    assert.equal((await library(page)).avatars.length, 1);
  } finally {
    await page.close();
  }
});

test('a file that is not an image is named and adds nothing; the images beside it are added', async () => {
  const page = await open({
    seed: {
      'vozimbra.project.v2.local': own('Ana'),
      'vozimbra.library.v1.local': { active: 'A', avatars: [{ id: 'A', name: 'Ana', project: own('Ana') }] },
    },
  });
  try {
    const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8"/></svg>';
    await page.setInputFiles('#file-base', [
      png('corpo.png'),
      { name: 'quebrada.png', mimeType: 'image/png', buffer: Buffer.from('isto é um texto, não uma imagem') },
      { name: 'olhos.svg', mimeType: 'image/svg+xml', buffer: Buffer.from(svg) },
    ]);
    await toast(page, 'O arquivo “quebrada.png” não é uma imagem e não foi adicionado.');
    await page.waitForFunction(() => document.querySelector('.slot[data-slot="base"] .count').textContent === '2 imagens');
    const ids = (await avatarNamed(page, 'Ana')).project.expressions[0].layers.base;
    assert.equal(ids.length, 2);
    assert.deepEqual(await storedIds(page), [...ids].sort());
    // Every thumbnail shows its image.
    assert.deepEqual(await page.$$eval('.slot[data-slot="base"] .thumb img', (imgs) => imgs.map((i) => i.complete && i.naturalWidth > 0)), [true, true]);

    // Only broken files: nothing added, nothing stored.
    await page.setInputFiles('#file-m0', [
      { name: 'a.png', mimeType: 'image/png', buffer: Buffer.from('a') },
      { name: 'b.gif', mimeType: 'image/gif', buffer: Buffer.from('b') },
    ]);
    await toast(page, 'Os arquivos “a.png” e “b.gif” não são imagens e não foram adicionados.');
    assert.equal(await page.$eval('.slot[data-slot="m0"] .count', (e) => e.textContent), 'vazia');
    assert.equal((await storedIds(page)).length, 2);
  } finally {
    await page.close();
  }
});

const HUGE = 'O arquivo “enorme.png” é grande demais (20000 × 20000 pixels; o máximo é 8192 de lado) e não foi adicionado.';
/** Resolves once the page has drawn two more frames: it is not held. */
const answers = (page) => page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(() => ok(true)))));

test('an image of huge dimensions is refused with its size before anything stores or draws it', async () => {
  const page = await open({
    seed: {
      'vozimbra.project.v2.local': own('Ana'),
      'vozimbra.library.v1.local': { active: 'A', avatars: [{ id: 'A', name: 'Ana', project: own('Ana') }] },
    },
  });
  try {
    // 20000 x 20000 pixels in 48 kB: 1.6 GB once decoded.
    const huge = { name: 'enorme.png', mimeType: 'image/png', buffer: bombPng(20000, 20000) };
    await page.setInputFiles('#file-base', [png('corpo.png'), huge]);
    await toast(page, HUGE);
    await page.waitForFunction(() => document.querySelector('.slot[data-slot="base"] .count').textContent === '1 imagem');
    const ids = (await avatarNamed(page, 'Ana')).project.expressions[0].layers.base;
    assert.equal(ids.length, 1);
    assert.deepEqual(await storedIds(page), ids);
    assert.equal(await answers(page), true);

    // Alone, in a slot of its own: nothing at all.
    await page.setInputFiles('#file-m0', [huge]);
    await toast(page, HUGE);
    assert.equal(await page.$eval('.slot[data-slot="m0"] .count', (e) => e.textContent), 'vazia');
    assert.deepEqual(await storedIds(page), ids);
  } finally {
    await page.close();
  }
});

test('an image of huge dimensions stored before the check is not drawn after a restart, and stays stored', async () => {
  const page = await open({
    seed: {
      'vozimbra.project.v2.local': own('Ana', ['huge', 'small']),
      'vozimbra.library.v1.local': { active: 'A', avatars: [{ id: 'A', name: 'Ana', project: own('Ana', ['huge', 'small']) }] },
    },
  });
  try {
    await page.evaluate(async ([huge, small]) => {
      const bytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      await new Promise((ok) => {
        const tx = window.__db.transaction('images', 'readwrite');
        tx.objectStore('images').put(new Blob([bytes(huge)], { type: 'image/png' }), 'huge');
        tx.objectStore('images').put(new Blob([bytes(small)], { type: 'image/png' }), 'small');
        tx.oncomplete = ok;
      });
    }, [bombPng(20000, 20000).toString('base64'), PNG.toString('base64')]);
    // The start-up load reads both from the store.
    await page.reload();
    await page.waitForSelector('html[data-ready="true"]');
    await page.click('#t-avatar');
    await page.waitForFunction(() => document.querySelector('.slot[data-slot="base"] .count')?.textContent === '1 imagem');
    await page.waitForFunction(() => document.querySelector('#lBase').naturalWidth > 0);
    assert.equal(await answers(page), true);
    const shown = await page.evaluate(() => ({
      thumbs: [...document.querySelectorAll('.slot[data-slot="base"] .thumb img')].map((i) => i.naturalWidth),
      base: document.querySelector('#lBase').naturalWidth,
    }));
    assert.deepEqual(shown, { thumbs: [1], base: 1 }, 'the small image shows, the huge one nowhere');
    const stored = await page.evaluate(() => new Promise((ok) => {
      const db = indexedDB.open('vozimbra');
      db.onsuccess = () => {
        const r = db.result.transaction('images').objectStore('images').getAllKeys();
        r.onsuccess = () => { ok(r.result.map(String).sort()); db.result.close(); };
      };
    }));
    assert.deepEqual(stored, ['huge', 'small']);
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('vozimbra.project.v2.local'))).expressions[0].layers.base,
      ['huge', 'small'], 'the avatar keeps naming it');
  } finally {
    await page.close();
  }
});
