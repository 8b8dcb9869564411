// Avatar files in Chromium under the pages' real content security policy: a built-in
// character exported through the download link comes back through the file input as
// an own avatar that looks the same.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { serveDev, launch } from './harness.mjs';

let server;
before(async () => { server = await serveDev(); });
after(async () => { await server.close(); });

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
