// The main window's own controls: tabs and their headings, the settings button and
// its place in narrow windows, the preview's name, badge and background toggle, and
// the intake of the settings window's messages.
import {
  $, loadLibrary, getProject, settingsOpen, stageSetOnTop, showToast,
} from '../core/index.js';
import { TEMPLATE_NAMES, usingBuiltin } from '../engine/layers.js';
import { headingFor, tabKeyTarget } from './tabs.js';
import { groups } from './groups.js';
import { save } from './bindings.js';
import { setInputEnabled, refreshHandsControls } from './integrations.js';

const NARROW_QUERY = '(max-width: 860px)';

// ---- tabs ----

export function setTabHeading(key) {
  const h = headingFor(key);
  $('#inspectorLabel').textContent = h.eyebrow;
  $('#inspectorTitle').textContent = h.title;
  $('#inspectorSubtitle').textContent = h.subtitle;
}

export function selectTab(key) {
  setTabHeading(key);
  for (const tab of document.querySelectorAll('.tabs [role="tab"]')) {
    const on = tab.dataset.tab === key;
    tab.setAttribute('aria-selected', on ? 'true' : 'false');
    tab.tabIndex = on ? 0 : -1;
  }
  for (const panel of document.querySelectorAll('.tabpanel')) {
    panel.hidden = panel.id !== 'tab-' + key;
  }
}

/** Clicks on the tab buttons select their tab. */
export function bindTabs() {
  for (const tab of document.querySelectorAll('.tabs [role="tab"]')) {
    tab.addEventListener('click', () => selectTab(tab.dataset.tab || 'avatar'));
  }
}

// The tabs that are visible at start form the keyboard cycle; a tab hidden then
// (the hands tab in this build) is never reached by keys.
function bindTabKeys() {
  const cycle = [...document.querySelectorAll('.tabs [role="tab"]')].filter((t) => !t.hidden);
  for (const tab of cycle) {
    tab.title = tab.textContent.trim();
    tab.tabIndex = tab.getAttribute('aria-selected') === 'true' ? 0 : -1;
    tab.addEventListener('keydown', (event) => {
      const to = tabKeyTarget(event.key, cycle.indexOf(tab), cycle.length);
      if (to < 0) return;
      event.preventDefault();
      cycle[to].focus();
      cycle[to].click();
    });
  }
}

// ---- narrow layout ----

function placeSettingsButton(narrow) {
  const button = $('#settingsBtn');
  $('.tabs').setAttribute('aria-orientation', narrow ? 'horizontal' : 'vertical');
  if (narrow) {
    const palco = $('#palcoBtn');
    if (button.nextElementSibling !== palco) palco.before(button);
  } else {
    const bottom = $('.sidebar-bottom');
    if (bottom.firstElementChild !== button) bottom.prepend(button);
  }
}

// ---- preview ----

/** The preview's heading: the own avatar in use, or the built-in model's name. */
export function previewNameFor(project, library) {
  if (project.template === 'custom') {
    const avatar = library.avatars.find((a) => a.id === library.active);
    return avatar ? avatar.name : 'Meu personagem';
  }
  return TEMPLATE_NAMES[project.template] ?? 'Meu personagem';
}

export function updatePreviewName() {
  $('#previewName').textContent = previewNameFor(getProject(), loadLibrary());
}

export function updateExampleBadge() {
  $('#exampleBadge').hidden = !usingBuiltin();
}

/** Whether the preview draws: the stage window shows the avatar otherwise. */
export function previewActive() {
  return !groups.stageWindowOpen() || document.hasFocus() || getProject().settings.source === 'file';
}

function bindPreviewBackground() {
  const button = $('#previewBackground');
  button.addEventListener('click', () => {
    const on = button.getAttribute('aria-pressed') !== 'true';
    button.setAttribute('aria-pressed', on ? 'true' : 'false');
    button.textContent = on ? 'Ocultar fundo de saída' : 'Mostrar fundo de saída';
    $('.stage-col').classList.toggle('show-output-bg', on);
    groups.applyBackground();
  });
}

/** Tab heading and keys, the settings button's place and the preview background toggle. */
export function bindShell() {
  setTabHeading(document.querySelector('.tabs [aria-selected="true"]')?.dataset.tab ?? 'library');
  bindTabKeys();
  const narrow = window.matchMedia(NARROW_QUERY);
  placeSettingsButton(narrow.matches);
  narrow.addEventListener('change', (event) => placeSettingsButton(event.matches));
  bindPreviewBackground();
}

export function bindSettingsButton() {
  $('#settingsBtn').addEventListener('click', async () => {
    try {
      await settingsOpen();
    } catch (error) {
      showToast('Não deu para abrir as Configurações: ' + (error?.message ?? String(error)));
    }
  });
}

// ---- settings window intake ----

/** A "config" message of the settings window: one machine setting to apply and save. */
export async function applyConfigMessage(message) {
  const s = getProject().settings;
  switch (message?.key) {
    case 'micId':
      s.micId = String(message.value ?? '');
      save();
      groups.refreshMicList();
      if (s.source === 'mic') await groups.setVoiceSource('mic');
      break;
    case 'noiseSup':
      s.noiseSup = Boolean(message.value);
      save();
      groups.updateVoiceControls();
      if (s.source === 'mic') await groups.setVoiceSource('mic');
      break;
    case 'inputEnabled':
      await setInputEnabled(Boolean(message.value));
      refreshHandsControls();
      break;
    case 'stageOnTop':
      s.stageWindow.onTop = Boolean(message.value);
      save();
      try {
        await stageSetOnTop(s.stageWindow.onTop);
      } catch {
        // The next opening of the stage window applies it.
      }
      groups.renderStageControls();
      break;
    default:
      break;
  }
}
