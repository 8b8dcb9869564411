// The real app under Xvfb shows the studio: the main page starts to the end, with the
// parrot drawn in the preview and the library listing the three models.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { Display, startApp, windowByTitle, closeAll } from './app.mjs';

let display;
before(async () => { display = await Display.start({ wm: true }); });
after(() => closeAll(display));

const STUDIO = `const poll = setInterval(() => {
  if (window.__VOZIMBRA_BRIDGE__?.windowLabel !== 'main') return clearInterval(poll);
  const base = document.getElementById('lBase');
  if (document.documentElement.dataset.ready !== 'true' || !base || base.hidden || !base.naturalWidth) return;
  clearInterval(poll);
  report('studio', {
    name: document.getElementById('previewName').textContent,
    badge: !document.getElementById('exampleBadge').hidden,
    title: document.getElementById('inspectorTitle').textContent,
    models: [...document.querySelectorAll('#avatarCatalog .card-title')].map((e) => e.textContent),
    tabs: [...document.querySelectorAll('[role=tab]')].filter((t) => !t.hidden).map((t) => t.textContent.trim()),
    stage: document.getElementById('stage').getBoundingClientRect().width > 200,
  });
  // Two frames later what was reported is on the screen.
  requestAnimationFrame(() => requestAnimationFrame(() => report('drawn', true)));
}, 100);`;

test('the main window shows the studio with the parrot drawn', async () => {
  const app = await startApp(display, { script: STUDIO });
  try {
    const r = await app.waitFor('studio', { window: 'main' });
    assert.deepEqual(r.value, {
      name: 'Papagaio', badge: true, title: 'Avatares', models: ['Papagaio', 'Fantasma', 'Robô'],
      tabs: ['Avatares', 'Camadas', 'Voz', 'Movimento', 'Extras', 'Transmissão'], stage: true,
    });
    await windowByTitle(display, 'Vozimbra');
    await app.waitFor('drawn', { window: 'main' });
    const shot = display.screenshot(join(app.home, 'studio.png'));
    if (process.env.VZ_SHOTS) display.screenshot(join(process.env.VZ_SHOTS, 'studio.png'));
    assert.ok(shot);
  } finally {
    await app.cleanup();
  }
});
