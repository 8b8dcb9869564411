// The main window's hands tab over a DOM: the switch that only switches off, the
// status it tells the settings window, and the trigger editor.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from 'happy-dom';
import { createHandsPanel, STATUS_OFF, STATUS_OFF_BROWSER } from '../../web/src/main/handsPanel.js';
import { getProject, setProject, normalizeProject } from '../../web/src/core/model.js';
import { loadProject, setSaveDisabled, setAfterSave } from '../../web/src/core/storage.js';
import { setInputFrame, handInput } from '../../web/src/engine/hands.js';
import { MemoryStorage } from './memory-storage.mjs';

let window;
let container;
let synced;
let calls;
let stageOpen;

beforeEach(() => {
  window = new Window();
  globalThis.document = window.document;
  globalThis.localStorage = new MemoryStorage();
  document.body.innerHTML = '<div id="tab-maos" hidden></div><div id="toast"></div>';
  container = document.getElementById('tab-maos');
  synced = [];
  calls = [];
  stageOpen = false;
  delete globalThis.__VOZIMBRA_BRIDGE__;
  setSaveDisabled(false);
  setAfterSave(() => {});
  setProject(normalizeProject({ settings: { input: { tapMs: 87.4 } } }));
});

function inAppBridge() {
  globalThis.__VOZIMBRA_BRIDGE__ = {
    async invokeCommand(name) {
      calls.push(name);
      return null;
    },
  };
}

function panel() {
  return createHandsPanel(container, { sendSync: (m) => synced.push(m), stageWindowOpen: () => stageOpen });
}

const chips = (id) => [...container.querySelector('#' + id).children].map((el) => {
  const own = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join('');
  return `${el.className}|${own}|${el.getAttribute('aria-pressed') ?? ''}`;
});

const keydown = (code) => {
  const e = new window.KeyboardEvent('keydown', { code, key: code, bubbles: true, cancelable: true });
  document.body.dispatchEvent(e);
  return e;
};

test('the tab holds its controls in order, and the panel stays hidden', () => {
  panel();
  assert.equal(container.hidden, true);
  const ids = [...container.querySelectorAll('[id]')].map((el) => el.id);
  assert.deepEqual(ids, ['inputEnabled', 'inputStatus', 'liveL', 'liveR', 'trigLeft', 'trigRight', 'tapMsOut', 'tapMs']);
  const slider = container.querySelector('#tapMs');
  assert.deepEqual([slider.type, slider.min, slider.max, slider.step], ['range', '40', '250', '10']);
  assert.equal(container.querySelector('.hands-live').getAttribute('aria-hidden'), 'true');
  assert.equal(container.querySelector('details summary').textContent, 'Mapeamento das mãos');
  assert.equal(container.lastElementChild.textContent, 'As imagens das mãos podem ser editadas em Camadas.');
});

test('start-up inside the app: switched off, saved, and told to the settings window', async () => {
  inAppBridge();
  const p = panel();
  p.bindHandsControls();
  getProject().settings.input.enabled = true; // never so after loading; here to see it go
  p.refreshHandsControls();
  assert.equal(container.querySelector('#inputEnabled').checked, true);
  assert.equal(container.querySelector('#tapMsOut').textContent, '87 ms');
  setInputFrame({ keys: ['KeyA'], buttons: [], moving: false }, 1);
  assert.equal(handInput().left.held.size, 1);

  await p.setInputEnabled(false);
  assert.equal(container.querySelector('#inputStatus').textContent, STATUS_OFF);
  assert.equal(container.querySelector('#inputStatus').classList.contains('warn'), false);
  assert.equal(container.querySelector('#inputEnabled').checked, false);
  assert.equal(getProject().settings.input.enabled, false);
  assert.equal(loadProject().settings.input.enabled, false);
  assert.equal(handInput().left.held.size, 0, 'the engine lets go of the hands');
  assert.deepEqual(synced.at(-1), { t: 'input-status', text: STATUS_OFF, warn: false });

  // A "hello" from the settings window gets the same status again.
  synced = [];
  p.resendInputStatus();
  assert.deepEqual(synced, [{ t: 'input-status', text: STATUS_OFF, warn: false }]);
});

test('asking to switch on switches off, and overlapping requests are dropped', async () => {
  inAppBridge();
  const p = panel();
  p.bindHandsControls();
  const box = container.querySelector('#inputEnabled');
  box.checked = true;
  box.dispatchEvent(new window.Event('change'));
  const second = p.setInputEnabled(true); // while the first is still switching
  await second;
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(box.checked, false);
  assert.equal(getProject().settings.input.enabled, false);
  assert.equal(synced.filter((m) => m.t === 'input-status' && m.text === STATUS_OFF).length, 2, 'bind and one switch');
  assert.ok(!calls.includes('input_start'));
});

test('in a plain browser the first status says so', () => {
  const p = panel();
  p.bindHandsControls();
  assert.equal(container.querySelector('#inputStatus').textContent, STATUS_OFF_BROWSER);
  p.setInputStatus('Atenção', true);
  assert.equal(container.querySelector('#inputStatus').classList.contains('warn'), true);
  assert.deepEqual(synced.at(-1), { t: 'input-status', text: 'Atenção', warn: true });
});

test('frames are relayed to the stage only from a plain browser with the stage open', () => {
  const p = panel();
  const f = { keys: ['KeyA'], buttons: [], moving: false };
  p.relayInputFrame(f);
  stageOpen = true;
  p.relayInputFrame(f);
  inAppBridge();
  p.relayInputFrame(f);
  assert.deepEqual(synced, [{ t: 'input', frame: f }]);
});

test('the live indicator changes only when the active hands change', () => {
  const p = panel();
  p.bindHandsControls();
  const liveL = container.querySelector('#liveL');
  const liveR = container.querySelector('#liveR');
  const state = (l, r) => ({ hands: { left: { active: l, variant: 0 }, right: { active: r, variant: 0 } } });
  p.updateHandsIndicator(state(false, false));
  assert.equal(liveL.className + liveR.className, '');
  p.updateHandsIndicator(state(true, false));
  assert.deepEqual([liveL.classList.contains('on'), liveR.classList.contains('on')], [true, false]);
  liveL.classList.remove('on'); // not redrawn while nothing changes
  p.updateHandsIndicator(state(true, false));
  assert.equal(liveL.classList.contains('on'), false);
  p.updateHandsIndicator(state(false, true));
  assert.deepEqual([liveL.classList.contains('on'), liveR.classList.contains('on')], [false, true]);
});

test('trigger chips show and change each hand list', () => {
  const p = panel();
  p.bindHandsControls();
  p.refreshHandsControls();
  assert.deepEqual(chips('trigLeft'), [
    'grp-label|Teclado|',
    'chip|Metade esquerda do teclado|true', 'chip|Metade direita do teclado|false', 'chip|Qualquer tecla|false',
    'chip|W A S D|false', 'chip|Setas|false', 'chip|Espaço|false', 'chip|Números|false',
    'grp-label|Mouse|',
    'chip|Clique esquerdo|false', 'chip|Clique direito|false', 'chip|Botão do meio|false', 'chip|Mexer o mouse|false',
    'grp-label|Teclas avulsas|',
    'chip add-chip|+ Tecla|',
  ]);
  assert.deepEqual(chips('trigRight').filter((c) => c.endsWith('|true')),
    ['chip|Metade direita do teclado|true', 'chip|Clique esquerdo|true', 'chip|Clique direito|true', 'chip|Botão do meio|true']);

  const chip = (id, text) => [...container.querySelectorAll(`#${id} .chip`)].find((el) => el.textContent.startsWith(text));
  chip('trigLeft', 'W A S D').click();
  chip('trigLeft', 'Metade esquerda').click();
  chip('trigRight', 'Clique direito').click();
  assert.deepEqual(getProject().settings.input.left, ['grp:wasd']);
  assert.deepEqual(getProject().settings.input.right, ['grp:direita', 'mouse:left', 'mouse:middle']);
  assert.deepEqual(loadProject().settings.input.left, ['grp:wasd'], 'saved');
  assert.equal(chip('trigLeft', 'W A S D').getAttribute('aria-pressed'), 'true');

  const slider = container.querySelector('#tapMs');
  slider.value = '150';
  slider.dispatchEvent(new window.Event('input'));
  assert.equal(container.querySelector('#tapMsOut').textContent, '150 ms');
  assert.equal(loadProject().settings.input.tapMs, 150);
});

test('the add chip takes the next key press before anything else', () => {
  const p = panel();
  p.bindHandsControls();
  p.refreshHandsControls();
  let others = 0;
  document.body.addEventListener('keydown', () => { others += 1; });
  const add = (id) => container.querySelector(`#${id} .add-chip`);

  add('trigLeft').click();
  assert.equal(add('trigLeft').textContent, 'Aperte uma tecla… (Esc cancela)');
  assert.ok(add('trigLeft').classList.contains('listening'));
  add('trigRight').click(); // only one editor waits
  assert.equal(add('trigLeft').textContent, '+ Tecla');

  const e = keydown('Numpad4');
  assert.equal(e.defaultPrevented, true);
  assert.equal(others, 0);
  assert.deepEqual(getProject().settings.input.right.at(-1), 'key:Numpad4');
  assert.equal(document.getElementById('toast').textContent, 'Tecla Num 4 adicionada à mão direita.');
  assert.equal(add('trigRight').textContent, '+ Tecla');
  assert.ok(chips('trigRight').includes('chip|Num 4|true'));

  // Once taken, keys reach the page again.
  keydown('KeyA');
  assert.equal(others, 1);

  // Escape stops the waiting and adds nothing.
  add('trigLeft').click();
  keydown('Escape');
  assert.equal(others, 1);
  assert.deepEqual(getProject().settings.input.left, ['grp:esquerda']);
  assert.equal(add('trigLeft').textContent, '+ Tecla');

  // A second click on the waiting chip stops the waiting too.
  add('trigLeft').click();
  add('trigLeft').click();
  keydown('KeyQ');
  assert.equal(others, 2);

  // The same key twice stays once; the remove button takes it out.
  add('trigRight').click();
  keydown('Numpad4');
  assert.equal(getProject().settings.input.right.filter((t) => t === 'key:Numpad4').length, 1);
  const remove = container.querySelector('#trigRight .x');
  assert.equal(remove.getAttribute('aria-label'), 'Remover tecla Num 4');
  remove.click();
  assert.ok(!getProject().settings.input.right.includes('key:Numpad4'));
  assert.ok(!loadProject().settings.input.right.includes('key:Numpad4'));
});
