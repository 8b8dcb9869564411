// The shared page modules in a real browser: image store, theme across windows,
// capture from a (fake) microphone, and the built-in characters as they are drawn.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { serveDev, launch, tempTone, closeAll } from './harness.mjs';

const FIXTURE = '/tests/page/fixtures/core.html';
let server;
before(async () => { server = await serveDev(); });
after(() => closeAll(server));

async function open(page) {
  await page.goto(server.url + FIXTURE);
  await page.waitForFunction(() => document.body.dataset.ready === '1');
}

test('image store: put, get, delete, and no delete while a library uses the image', async () => {
  const browser = await launch();
  try {
    const { page } = browser;
    await open(page);
    const r = await page.evaluate(async () => {
      const s = window.__input;
      const out = {};
      out.getBeforeOpen = await s.getImage('a');
      out.opened = await s.openDb();
      out.put = await s.putImage('a', new Blob(['<svg/>'], { type: 'image/svg+xml' }));
      const got = await s.getImage('a');
      out.got = got && [got.type, await got.text()];
      out.missing = await s.getImage('nope');
      localStorage.setItem('vozimbra.library.v1.outro', JSON.stringify({
        active: 'x', avatars: [{ id: 'x', project: { expressions: [{ layers: { m2: ['a'] } }] } }],
      }));
      out.refused = await s.deleteImage('a');
      out.stillThere = Boolean(await s.getImage('a'));
      localStorage.setItem('vozimbra.library.v1.outro', '{not json');
      out.refusedUnreadable = await s.deleteImage('a');
      localStorage.removeItem('vozimbra.library.v1.outro');
      out.deleted = await s.deleteImage('a');
      out.gone = await s.getImage('a');
      // A second page of the same profile sees the same store.
      return out;
    });
    assert.deepEqual(r, {
      getBeforeOpen: null, opened: true, put: true, got: ['image/svg+xml', '<svg/>'], missing: null,
      refused: null, stillThere: true, refusedUnreadable: null, deleted: true, gone: null,
    });
  } finally {
    await browser.close();
  }
});

test('toggling the theme in one window switches every open window', async () => {
  const browser = await launch();
  try {
    const a = browser.page;
    const b = await browser.context.newPage();
    await open(a);
    await open(b);
    const state = (p) => p.evaluate(() => {
      const btn = document.getElementById('themeToggle');
      return [document.documentElement.dataset.theme, btn.textContent, btn.getAttribute('aria-label'), btn.getAttribute('aria-pressed')];
    });
    assert.deepEqual(await state(b), ['light', '☾ Escuro', 'Ativar tema escuro', 'false']);
    await a.click('#themeToggle');
    assert.deepEqual(await state(a), ['dark', '☀ Claro', 'Ativar tema claro', 'true']);
    await b.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    assert.deepEqual(await state(b), ['dark', '☀ Claro', 'Ativar tema claro', 'true']);
    await b.click('#themeToggle');
    await a.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    // A new window starts in the stored theme.
    await b.click('#themeToggle');
    const c = await browser.context.newPage();
    await open(c);
    assert.equal((await state(c))[0], 'dark');
  } finally {
    await browser.close();
  }
});

test('a fake microphone playing a tone gives the level and centroid of the formulas', async (t) => {
  // 1600 Hz sits mid-way in the centroid's scale; amplitude 0.1 is rms 0.0707, -23 dB.
  const tone = tempTone(3);
  const browser = await launch({ audio: tone.path });
  try {
    const { page } = browser;
    await open(page);
    const r = await page.evaluate(async () => {
      const s = window.__input;
      s.setProject(s.normalizeProject({ settings: { source: 'mic', noiseSup: false } }));
      const label = await s.startMic();
      const samples = [];
      await new Promise((done) => {
        const t0 = performance.now();
        const tick = () => {
          if (performance.now() - t0 > 400) samples.push(s.measureLevel());
          if (samples.length < 30) requestAnimationFrame(tick); else done();
        };
        requestAnimationFrame(tick);
      });
      const median = (k) => samples.map((x) => x[k]).sort((p, q) => p - q)[samples.length >> 1];
      s.stopMic();
      return { label: typeof label, level: median('level'), centroid: median('centroid'), open: Boolean(s.audioState.micStream) };
    });
    const expected = (20 * Math.log10(0.1 / Math.SQRT2) + 60) / 55;
    t.diagnostic(`measured level ${r.level.toFixed(4)} (formula ${expected.toFixed(4)}), centroid ${r.centroid.toFixed(3)}`);
    assert.equal(r.label, 'string');
    assert.ok(Math.abs(r.level - expected) < 0.03, `level ${r.level}, expected ${expected}`);
    assert.ok(Math.abs(r.centroid - 0.5) < 0.08, `centroid ${r.centroid}`);
    assert.equal(r.open, false);
  } finally {
    await browser.close();
    tone.remove();
  }
});

const MASKS = {
  parrot: { mouth: [218, 170, 116, 132], eyes: [[200, 124, 67, 62], [280, 124, 67, 62]] },
  ghost: { mouth: [240, 213, 130, 105], eyes: [[212, 141, 174, 74]] },
  robot: { mouth: [233, 188, 100, 54], eyes: [[171, 120, 207, 69]] },
};

test('built-in characters: cells line up, mouths and blinks change pixels only inside their rectangles', async () => {
  const browser = await launch();
  const shots = process.env.VZ_SHOTS; // a folder to keep the screenshots in, for review
  try {
    const { page } = browser;
    await page.setViewportSize({ width: 600, height: 600 });
    await open(page);
    const stage = page.locator('#stage');
    const shoot = async (name) => {
      const png = await stage.screenshot();
      if (shots) { mkdirSync(shots, { recursive: true }); writeFileSync(join(shots, name + '.png'), png); }
      return png.toString('base64');
    };
    for (const [template, masks] of Object.entries(MASKS)) {
      await page.evaluate(([t]) => window.__show(t, null, false), [template]);
      const base = await shoot(`${template}-base`);
      const cases = [
        // [step, blink, rectangles allowed to change, must something change?]
        [0, false, [masks.mouth], false],
        [1, false, [masks.mouth], true],
        [2, false, [masks.mouth], true],
        [3, false, [masks.mouth], true],
        [0, true, masks.eyes, true],
        [3, true, [masks.mouth, ...masks.eyes], true],
      ];
      for (const [step, blink, rects, changes] of cases) {
        await page.evaluate(([t, s, b]) => window.__show(t, s, b), [template, step, blink]);
        const shot = await shoot(`${template}-m${step}${blink ? '-blink' : ''}`);
        const d = await page.evaluate(([a, b, r]) => window.__diff(a, b, r), [base, shot, rects]);
        const what = `${template} step ${step}${blink ? ' blinking' : ''}`;
        assert.equal(d.outside, 0, `${what}: first change outside at ${d.first}`);
        if (changes) assert.ok(d.inside > 200, `${what}: only ${d.inside} pixels changed`);
        else assert.equal(d.inside, 0, `${what}: the closed mouth differs from the base`);
      }
      // Whole cells placed at their offsets line up with cell 0: they differ only
      // where their mouth or their eyes are.
      for (const [cell, rects] of [[1, [masks.mouth]], [2, [masks.mouth]], [3, [masks.mouth]], [4, masks.eyes]]) {
        await page.evaluate(([t, c]) => window.__showCell(t, c), [template, cell]);
        const shot = await shoot(`${template}-cell${cell}`);
        const d = await page.evaluate(([a, b, r]) => window.__diff(a, b, r), [base, shot, rects]);
        assert.equal(d.outside, 0, `${template} cell ${cell}: first difference outside at ${d.first}`);
      }
    }
  } finally {
    await browser.close();
  }
});
