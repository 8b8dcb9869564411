// Files dropped on a layer slot in the real web view: each must load as an image, within
// the bound on size, before it is stored, so a text file that claims to be a PNG and an
// image of huge dimensions are named and left out, while a PNG and an SVG go in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Display, startApp, closeAll } from './app.mjs';
import { png } from '../imageFixtures.mjs';

let display;
before(async () => { display = await Display.start(); });
after(() => closeAll(display));

const OWN = { template: 'custom', expressions: [{ id: 'e', name: 'Normal', layers: {} }] };
const LIBRARY = { active: 'A', avatars: [{ id: 'A', name: 'Ana', project: OWN }] };
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';
const SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8"/></svg>';
// 20000 x 20000 pixels in 48 kB: 1.6 GB once decoded.
const HUGE = png(20000, 20000).toString('base64');

// Stored before start-up reads it: an own avatar in use, so that Camadas shows its slots.
const PROBE = `addEventListener('load', () => {
  if (window.__VOZIMBRA_BRIDGE__?.windowLabel !== 'main') return;
  if (!sessionStorage.getItem('vz-seeded')) {
    sessionStorage.setItem('vz-seeded', '1');
    localStorage.setItem('vozimbra.project.v2.local', ${JSON.stringify(JSON.stringify(OWN))});
    localStorage.setItem('vozimbra.library.v1.local', ${JSON.stringify(JSON.stringify(LIBRARY))});
    location.reload();
    return;
  }
  const poll = setInterval(() => {
    const slot = document.querySelector('.slot[data-slot="base"]');
    if (document.documentElement.dataset.ready !== 'true' || !slot) return;
    clearInterval(poll);
    const bytes = Uint8Array.from(atob('${PNG}'), (c) => c.charCodeAt(0));
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], 'corpo.png', { type: 'image/png' }));
    dt.items.add(new File(['isto é um texto'], 'quebrada.png', { type: 'image/png' }));
    dt.items.add(new File([${JSON.stringify(SVG)}], 'olhos.svg', { type: 'image/svg+xml' }));
    dt.items.add(new File([Uint8Array.from(atob('${HUGE}'), (c) => c.charCodeAt(0))], 'enorme.png', { type: 'image/png' }));
    slot.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    const done = setInterval(() => {
      const toast = document.getElementById('toast');
      if (!toast.classList.contains('show')) return;
      clearInterval(done);
      report('added', {
        toast: toast.textContent,
        count: document.querySelector('.slot[data-slot="base"] .count').textContent,
        stored: JSON.parse(localStorage.getItem('vozimbra.project.v2.local')).expressions[0].layers.base.length,
      });
    }, 50);
  }, 50);
});`;

test('a text file named .png and a huge image are named and left out; the PNG and the SVG beside them go in', async () => {
  const app = await startApp(display, { script: PROBE });
  try {
    const r = await app.waitFor('added', { window: 'main' });
    assert.deepEqual(r.value, {
      toast: 'O arquivo “quebrada.png” não é uma imagem e não foi adicionado. O arquivo “enorme.png” é grande demais'
        + ' (20000 × 20000 pixels; o máximo é 8192 de lado) e não foi adicionado.',
      count: '2 imagens', stored: 2,
    });
  } finally {
    await app.cleanup();
  }
});
