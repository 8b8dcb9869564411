// Avatar files in Chromium under the pages' real content security policy: a built-in
// character exported through the download link comes back through the file input as
// an own avatar that looks the same.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { serveDev, serveDist, launch, openAll, closeAll } from './harness.mjs';
import { LARGE_MB, RED_PNG, importTimed, writeLargeAvatar } from './largeAvatar.mjs';
import { ceiling } from '../wait.mjs';
import { png as bombPng } from '../imageFixtures.mjs';

let server;
let dist;
before(async () => { [server, dist] = await openAll(() => serveDev(), () => serveDist()); });
after(() => closeAll(server, dist));

const toast = (page, text) => page.waitForFunction((t) => document.getElementById('toast').textContent === t, text);

test('plain browser: export a built-in character, import it back as an own avatar', async () => {
  const browser = await launch();
  try {
    const { page } = browser;
    await page.goto(server.url + '/tests/page/fixtures/avatarFile.html');
    await page.waitForFunction(() => document.body.dataset.ready === '1');
    await page.evaluate(() => {
      const s = window.__input;
      s.setProject(s.normalizeProject({ template: 'ghost', settings: { source: 'mic', micId: 'm1', gain: 1.7 } }));
      s.saveProject(s.getProject());
    });

    const downloaded = page.waitForEvent('download');
    await page.click('#exportBtn');
    const download = await downloaded;
    await toast(page, 'Avatar exportado como meu-avatar.vozimbra.json.');
    assert.equal(download.suggestedFilename(), 'meu-avatar.vozimbra.json');
    const text = readFileSync(await download.path(), 'utf8');
    const file = JSON.parse(text);
    assert.deepEqual(Object.keys(file), ['format', 'version', 'expressions', 'active', 'settings', 'images']);
    assert.equal(Object.keys(file.images).length, 6);
    for (const url of Object.values(file.images)) assert.match(url, /^data:image\/svg\+xml;charset=utf-8;base64,/);
    assert.equal(file.settings.gain, 1.7);
    assert.equal(file.settings.micId, undefined);

    const chooser = page.waitForEvent('filechooser');
    await page.click('#importBtn');
    await (await chooser).setFiles({ name: 'meu-avatar.vozimbra.json', mimeType: 'application/json', buffer: Buffer.from(text) });
    await toast(page, 'Avatar importado.');

    const r = await page.evaluate(async () => {
      const s = window.__input;
      const l = window.__layers;
      const p = s.getProject();
      const library = s.loadLibrary();
      const active = library.avatars.find((a) => a.id === library.active);
      const baseId = p.expressions[0].layers.base[0];
      const stored = await s.getImage(baseId);
      const before = await window.__pixels(l.TEMPLATE_LAYERS.ghost.base[0]);
      const after = await window.__pixels(l.imageUrl(baseId));
      let differing = 0;
      for (let i = 0; i < before.length; i++) if (Math.abs(before[i] - after[i]) > 2) differing++;
      const opaque = after.filter((v, i) => i % 4 === 3 && v > 0).length;
      return {
        template: p.template, name: active?.name, ids: [...s.imagesUsed(p)].length,
        storedType: stored?.type, builtin: l.usingBuiltin(), source: p.settings.source, micId: p.settings.micId,
        gain: p.settings.gain, refreshed: window.__refreshed, differing, opaque, importValue: document.getElementById('importFile').value,
      };
    });
    assert.deepEqual(r, {
      template: 'custom', name: 'Avatar importado', ids: 6, storedType: 'image/svg+xml', builtin: false,
      source: 'mic', micId: 'm1', gain: 1.7, refreshed: 1, differing: 0, opaque: r.opaque, importValue: '',
    });
    assert.ok(r.opaque > 10000, `the imported base draws the character (${r.opaque} opaque pixels)`);
  } finally {
    await browser.close();
  }
});

test('files the parse refuses or trims: the worker answers as the page\'s own parse did', async () => {
  const browser = await launch();
  try {
    const { page } = browser;
    const workers = [];
    page.on('worker', (worker) => workers.push(worker.url()));
    await page.goto(server.url + '/tests/page/fixtures/avatarFile.html');
    await page.waitForFunction(() => document.body.dataset.ready === '1');
    const png = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR42mP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC';
    const withImages = (images) => JSON.stringify({ format: 'vozimbra', expressions: [{ id: 'e', name: 'E', layers: { base: Object.keys(images) } }], images });
    const deep = (n) => '['.repeat(n) + ']'.repeat(n);
    const cases = [
      ['not JSON', '{"format":"vozimbra"', 'Esse arquivo não é um avatar do Vozimbra.', null],
      ['empty', '', 'Esse arquivo não é um avatar do Vozimbra.', null],
      ['a list', '[]', 'Esse arquivo não é um avatar do Vozimbra.', null],
      ['newer', '{"format":"vozimbra","version":5}', 'Esse avatar foi feito numa versão mais nova do Vozimbra.', null],
      ['deep list', deep(200000), 'Esse arquivo não é um avatar do Vozimbra.', null],
      ['deep settings', `{"format":"vozimbra","settings":${deep(200000)},"rig":{"a":${deep(200000)}}}`, 'Avatar importado.', 0],
      ['bad Base64 and a text', withImages({ a: 'data:image/png;base64,A', b: 'data:text/plain,oi', c: png }),
        'Avatar importado, mas 2 imagens não puderam ser lidas e ficaram de fora.', 1],
    ];
    for (const [what, text, toast, images] of cases) {
      // What the page's own parse (the import before its worker) makes of the text.
      const own = await page.evaluate((text) => {
        try {
          return { images: window.__input.parseAvatarFile(text, {}).images.size };
        } catch (err) {
          return { kind: err.message };
        }
      }, text);
      assert.deepEqual(own, images === null ? own : { images }, what);
      const expected = own.kind === 'versao' ? 'Esse avatar foi feito numa versão mais nova do Vozimbra.'
        : own.kind ? 'Esse arquivo não é um avatar do Vozimbra.' : toast;
      assert.equal(expected, toast, what);

      await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
      const chooser = page.waitForEvent('filechooser');
      await page.click('#importBtn');
      await (await chooser).setFiles({ name: 'a.vozimbra.json', mimeType: 'application/json', buffer: Buffer.from(text) });
      await page.waitForFunction(() => document.getElementById('toast').textContent !== '');
      const seen = await page.evaluate(() => ({
        toast: document.getElementById('toast').textContent,
        images: window.__input.imagesUsed(window.__input.getProject()).size,
      }));
      assert.equal(seen.toast, toast, what);
      if (images !== null) assert.equal(seen.images, images, what);
    }
    assert.equal(workers.filter((url) => url.includes('avatarFile.worker')).length, cases.length, 'one worker per import');
  } finally {
    await browser.close();
  }
});

test('a very large avatar file: the page keeps answering while it reads and decodes it, and nothing is lost', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'vz-large-avatar-'));
  const browser = await launch();
  try {
    const path = join(dir, 'grande.vozimbra.json');
    const bigHash = writeLargeAvatar(path, LARGE_MB);
    const { page } = browser;
    // The main page as it ships: the worker comes from the build, under the app's policy.
    const timed = await importTimed(page, dist.url, path, LARGE_MB);
    const r = await page.evaluate(async () => {
      const project = JSON.parse(localStorage.getItem('vozimbra.project.v2.local'));
      const library = JSON.parse(localStorage.getItem('vozimbra.library.v1.local'));
      const db = await new Promise((ok, fail) => {
        const req = indexedDB.open('vozimbra');
        req.onsuccess = () => ok(req.result);
        req.onerror = () => fail(req.error);
      });
      const get = (id) => new Promise((ok, fail) => {
        const req = db.transaction('images').objectStore('images').get(id);
        req.onsuccess = () => ok(req.result);
        req.onerror = () => fail(req.error);
      });
      const hex = async (blob) => [...new Uint8Array(await crypto.subtle.digest('SHA-256', await blob.arrayBuffer()))]
        .map((b) => b.toString(16).padStart(2, '0')).join('');
      const [e1, e2] = project.expressions;
      const big = await get(e1.layers.base[0]);
      const small = await get(e1.layers.m0[0]);
      db.close();
      return {
        template: project.template, active: project.active, gain: project.settings.gain,
        layers: project.expressions.map((e) => Object.fromEntries(Object.entries(e.layers).filter(([, ids]) => ids.length > 0))),
        sameSmall: e1.layers.m0[0] === e2.layers.base[0],
        big: { type: big?.type, size: big?.size, hash: big && await hex(big) },
        small: { type: small?.type, size: small?.size },
        inUse: library.avatars.find((a) => a.id === library.active)?.name,
      };
    });
    const [bigId] = r.layers[0].base;
    const [smallId] = r.layers[0].m0;
    assert.deepEqual(r, {
      template: 'custom', active: 1, gain: 2.5,
      layers: [{ base: [bigId], m0: [smallId] }, { base: [smallId] }],
      sameSmall: true,
      big: { type: 'image/png', size: RED_PNG.length + (LARGE_MB << 20), hash: bigHash },
      small: { type: 'image/png', size: RED_PNG.length },
      inUse: 'Avatar importado',
    });
    assert.notEqual(bigId, 'big');
    // A ceiling that only catches a page that stops answering: how long it may go
    // without a turn while the file is read is a speed figure, which `make bench`
    // reports (bench/avatar-file-bench.mjs).
    console.log(`# ${LARGE_MB} MB image: read and decoded in ${timed.decoding} ms, longest block meanwhile ${timed.longest} ms; `
      + `longest block while it was stored and shown ${timed.after} ms`);
    assert.ok(timed.longest < ceiling(5000), `the page went ${timed.longest} ms without a turn while the file was read and decoded (${timed.decoding} ms)`);
  } finally {
    await browser.close();
    rmSync(dir, { recursive: true, force: true });
  }
});

test('hostile images in an avatar file: only images that load, within the bound, are stored, and the message says what was left out', async () => {
  const browser = await launch();
  try {
    const { page } = browser;
    await page.goto(server.url + '/tests/page/fixtures/avatarFile.html');
    await page.waitForFunction(() => document.body.dataset.ready === '1');
    const url = (bytes) => 'data:image/png;base64,' + bytes.toString('base64');
    const small = url(RED_PNG);
    // 20000 x 20000 pixels in 48 kB: 1.6 GB once decoded.
    const huge = url(bombPng(20000, 20000));
    const text = url(Buffer.from('isto é um texto, não uma imagem'));
    const cut = 'data:image/png;base64,' + RED_PNG.toString('base64').slice(0, 13);
    const file = (expressions, images) => JSON.stringify({ format: 'vozimbra', expressions, images });
    const uses = (...ids) => [{ id: 'e', name: 'E', layers: { base: ids } }];
    const cases = [
      ['a huge image beside a small one', file(uses('g', 's'), { g: huge, s: small }), 1,
        'Avatar importado, mas 1 imagem é grande demais (20000 × 20000 pixels; o máximo é 8192 de lado) e ficou de fora.'],
      ['a text labelled PNG', file(uses('t', 's'), { t: text, s: small }), 1,
        'Avatar importado, mas 1 imagem não pôde ser lida e ficou de fora.'],
      ['its only image cut short', file(uses('c'), { c: cut }), 0, 'Avatar importado, mas 1 imagem não pôde ser lida e ficou de fora.'],
      ['images of the wrong type', file(uses('a', 'b'), 'a,b'), 0, 'Avatar importado, mas 2 imagens não puderam ser lidas e ficaram de fora.'],
      ['expressions of the wrong type', file({ base: ['s'] }, { s: small }), 0, 'Avatar importado, mas 1 imagem não pôde ser lida e ficou de fora.'],
      ['a blank avatar', file(uses(), {}), 0, 'Avatar importado.'],
    ];
    for (const [what, text, kept, toast] of cases) {
      await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
      const chooser = page.waitForEvent('filechooser');
      await page.click('#importBtn');
      await (await chooser).setFiles({ name: 'a.vozimbra.json', mimeType: 'application/json', buffer: Buffer.from(text) });
      await page.waitForFunction(() => document.getElementById('toast').textContent !== '');
      const seen = await page.evaluate(async () => {
        const s = window.__input;
        const used = [...s.imagesUsed(s.getProject())];
        const stored = await Promise.all(used.map((id) => s.getImage(id)));
        // What the avatar does not use is not in the store either.
        const keys = await new Promise((ok) => {
          const open = indexedDB.open('vozimbra');
          open.onsuccess = () => {
            const r = open.result.transaction('images').objectStore('images').getAllKeys();
            r.onsuccess = () => { ok(r.result.map(String)); open.result.close(); };
          };
        });
        // Two frames drawn: the page is not held.
        await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
        return {
          toast: document.getElementById('toast').textContent,
          used: used.length,
          sizes: stored.map((b) => b?.size),
          stray: keys.filter((k) => !s.loadLibrary().avatars.some((a) => s.imagesUsed(a.project).has(k))),
        };
      });
      assert.deepEqual(seen, { toast, used: kept, sizes: Array(kept).fill(RED_PNG.length), stray: [] }, what);
    }
  } finally {
    await browser.close();
  }
});
