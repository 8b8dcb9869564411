// The main window's "Mãos" tab: the keyboard-and-mouse switch, its status line, the
// live indicator of the hands and the trigger editor of each hand. The switch only
// ever switches off in this version; the page keeps the tab and its button hidden.
import { $ } from '../core/dom.js';
import { getProject, SLIDER_RANGES } from '../core/model.js';
import { saveProject, showToast } from '../core/storage.js';
import { inApp, inputStop } from '../core/bridge.js';
import { KEY_GROUPS, MOUSE_TRIGGERS, triggerLabel } from '../core/hands.js';
import { clearInputFrame } from '../engine/hands.js';

export const STATUS_OFF = 'Desligado. As mãos ficam paradas.';
export const STATUS_OFF_BROWSER = 'Desligado. No navegador, só capta com a janela em foco.';

const HAND_NAMES = Object.freeze({ left: 'esquerda', right: 'direita' });

function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'class') el.className = value;
    else if (key in el && !key.startsWith('aria')) el[key] = value;
    else el.setAttribute(key, String(value));
  }
  el.append(...children);
  return el;
}

/** Writes the tab's markup into `container` (the page's `tab-maos`), replacing what was there. */
export function renderHandsPanel(container) {
  container.replaceChildren(
    h('div', { class: 'field' },
      h('div', { class: 'section-label' }, 'Teclado e mouse'),
      h('label', { class: 'check' },
        h('input', { type: 'checkbox', id: 'inputEnabled' }),
        h('span', {}, 'Mexer as mãos quando eu usar o teclado e o mouse')),
      h('p', { class: 'hint' }, 'Funciona com o jogo ou outro programa em foco. O Vozimbra só vê quais teclas '
        + 'estão apertadas no momento: nada do que você digita é gravado nem enviado.'),
      h('p', { class: 'status', id: 'inputStatus' }),
      h('div', { class: 'hands-live', 'aria-hidden': 'true' },
        h('span', { id: 'liveL' }, 'Mão esquerda'),
        h('span', { id: 'liveR' }, 'Mão direita'))),
    h('details', { class: 'disclosure' },
      h('summary', {}, 'Mapeamento das mãos'),
      h('div', { class: 'section' },
        h('div', { class: 'section-title' }, 'Mão esquerda'),
        h('div', { class: 'triggers', id: 'trigLeft' })),
      h('div', { class: 'section' },
        h('div', { class: 'section-title' }, 'Mão direita'),
        h('div', { class: 'triggers', id: 'trigRight' })),
      h('div', { class: 'row' },
        h('label', { for: 'tapMs' }, 'Tempo mínimo da batida'),
        h('output', { id: 'tapMsOut', for: 'tapMs' })),
      h('input', { type: 'range', id: 'tapMs', ...SLIDER_RANGES['input.tapMs'] }),
      h('p', { class: 'hint' },
        'Uma tecla batida bem rápido ainda deixa a mão abaixada por esse tempo, para dar para ver.')),
    h('p', { class: 'hint' }, 'As imagens das mãos podem ser editadas em Camadas.'),
  );
}

/**
 * Renders the tab into `container` and gives the main window its operations.
 * `sendSync` sends a sync message to the other windows; `stageWindowOpen` tells
 * whether the stage window is open.
 */
export function createHandsPanel(container, { sendSync = () => {}, stageWindowOpen = () => false } = {}) {
  renderHandsPanel(container);
  const find = (id) => $('#' + id, container);
  const box = find('inputEnabled');
  const status = find('inputStatus');
  const slider = find('tapMs');
  const sliderOut = find('tapMsOut');
  const areas = { left: find('trigLeft'), right: find('trigRight') };
  let liveL = null;
  let liveR = null;

  let lastStatus = { text: '', warn: false };
  let busy = false;
  let listening = null; // the hand whose editor waits for a key
  let lastIndicator = '';

  const input = () => getProject().settings.input;
  const save = () => saveProject(getProject());

  function setInputStatus(text, warn = false) {
    status.textContent = text;
    status.classList.toggle('warn', warn === true);
    lastStatus = { text, warn: warn === true };
    sendSync({ t: 'input-status', ...lastStatus });
  }

  function resendInputStatus() {
    sendSync({ t: 'input-status', ...lastStatus });
  }

  // Every request switches off: keyboard and mouse capture stays off in this version.
  async function setInputEnabled(_on) {
    if (busy) return;
    busy = true;
    try {
      await inputStop();
      clearInputFrame();
      input().enabled = false;
      save();
      setInputStatus(STATUS_OFF);
    } finally {
      box.checked = input().enabled;
      busy = false;
    }
  }

  function relayInputFrame(frame) {
    // Inside the app the stage page hears the native event itself.
    if (stageWindowOpen() && !inApp()) sendSync({ t: 'input', frame });
  }

  function updateHandsIndicator(state) {
    const hands = state && state.hands;
    if (!hands) return;
    const now = (hands.left.active ? 'L' : '') + (hands.right.active ? 'R' : '');
    if (now === lastIndicator) return;
    lastIndicator = now;
    if (liveL) liveL.classList.toggle('on', hands.left.active === true);
    if (liveR) liveR.classList.toggle('on', hands.right.active === true);
  }

  function setTriggers(side, list) {
    input()[side] = list;
    save();
    renderTriggers();
  }

  function toggleChip(side, entry) {
    return h('button', {
      type: 'button',
      class: 'chip',
      'aria-pressed': String(input()[side].includes(entry.value)),
      onclick: () => {
        const list = input()[side];
        setTriggers(side, list.includes(entry.value) ? list.filter((t) => t !== entry.value) : [...list, entry.value]);
      },
    }, entry.label);
  }

  function keyChip(side, trigger) {
    const label = triggerLabel(trigger);
    return h('span', { class: 'chip', 'aria-pressed': 'true' }, label,
      h('button', {
        type: 'button',
        class: 'x',
        'aria-label': 'Remover tecla ' + label,
        onclick: () => setTriggers(side, input()[side].filter((t) => t !== trigger)),
      }, '×'));
  }

  function renderTriggers() {
    for (const side of ['left', 'right']) {
      const area = areas[side];
      const waiting = listening === side;
      area.replaceChildren(
        h('span', { class: 'grp-label' }, 'Teclado'),
        ...KEY_GROUPS.map((entry) => toggleChip(side, entry)),
        h('span', { class: 'grp-label' }, 'Mouse'),
        ...MOUSE_TRIGGERS.map((entry) => toggleChip(side, entry)),
        h('span', { class: 'grp-label' }, 'Teclas avulsas'),
        ...input()[side].filter((t) => t.startsWith('key:')).map((t) => keyChip(side, t)),
        h('button', {
          type: 'button',
          class: waiting ? 'chip add-chip listening' : 'chip add-chip',
          onclick: () => {
            listening = waiting ? null : side;
            renderTriggers();
          },
        }, waiting ? 'Aperte uma tecla… (Esc cancela)' : '+ Tecla'),
      );
    }
  }

  // While an editor waits, the next key press anywhere in the page is its, and no
  // other handler sees it.
  function takeKey(event) {
    if (!listening) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    const side = listening;
    listening = null;
    const code = event.code;
    if (code && code !== 'Escape') {
      const trigger = 'key:' + code;
      const list = input()[side];
      if (!list.includes(trigger)) input()[side] = [...list, trigger];
      save();
      showToast('Tecla ' + triggerLabel(trigger) + ' adicionada à mão ' + HAND_NAMES[side] + '.');
    }
    renderTriggers();
  }

  function refreshHandsControls() {
    const s = input();
    box.checked = s.enabled;
    slider.value = String(s.tapMs);
    sliderOut.textContent = Math.round(s.tapMs) + ' ms';
    renderTriggers();
  }

  function bindHandsControls() {
    liveL = find('liveL');
    liveR = find('liveR');
    box.addEventListener('change', () => setInputEnabled(box.checked));
    slider.addEventListener('input', () => {
      const value = Number(slider.value);
      input().tapMs = value;
      sliderOut.textContent = Math.round(value) + ' ms';
      save();
    });
    container.ownerDocument.defaultView.addEventListener('keydown', takeKey, { capture: true });
    setInputStatus(inApp() ? STATUS_OFF : STATUS_OFF_BROWSER);
  }

  return {
    bindHandsControls,
    setInputEnabled,
    setInputStatus,
    resendInputStatus,
    relayInputFrame,
    refreshHandsControls,
    renderTriggers,
    updateHandsIndicator,
  };
}
