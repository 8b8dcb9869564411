// The creation card's state and view at the top of the "Camadas" tab. What the card
// does (create, switch, refresh) is the library's; the layer editor only shows it.
import { $, loadLibrary, getProject } from '../core/index.js';
import { TEMPLATE_NAMES, TEMPLATE_LAYERS } from '../engine/layers.js';
import { START_OPTIONS, suggestAvatarName, createIntro } from './names.js';
import { el, stackedPreview, firstUrls } from './elements.js';

const OPTION_SLOTS = ['base', 'eyesOpen', 'm0'];

/** The creation card's state. */
export const createState = { open: false, start: 'blank', preparedFor: '', createdId: '', createdText: '' };

let nameEdited = false;

/** The user typed in the name field: a start chosen later keeps that name. */
export function noteNameEdited() {
  nameEdited = true;
}

function chooseStart(key) {
  createState.start = key;
  for (const radio of document.querySelectorAll('#createStart input[name="createStart"]')) {
    radio.checked = radio.value === key;
  }
  if (!nameEdited) {
    $('#createName').value = suggestAvatarName(key, loadLibrary().avatars.map((a) => a.name));
  }
}

function prepareCard(key) {
  nameEdited = false;
  $('#createStatus').textContent = '';
  chooseStart(key);
}

const isBuiltinTemplate = (t) => Object.hasOwn(TEMPLATE_NAMES, t);

/** Opens the card on `start`, or on the model in use (a blank avatar for an own one). */
export function prepareCreateCard(start) {
  createState.open = true;
  const template = getProject().template;
  createState.preparedFor = template;
  buildStartOptions();
  prepareCard(start ?? (isBuiltinTemplate(template) ? template : 'blank'));
}

function buildStartOptions() {
  const list = $('#createStart');
  if (list.childElementCount > 0) return;
  for (const option of START_OPTIONS) {
    const label = el('label', 'start-option');
    const radio = el('input', 'visually-hidden');
    radio.type = 'radio';
    radio.name = 'createStart';
    radio.value = option.key;
    radio.addEventListener('change', () => {
      if (radio.checked) chooseStart(option.key);
    });
    const thumb = option.key === 'blank'
      ? el('span', 'start-thumb blank', '+')
      : stackedPreview('start-thumb', firstUrls(TEMPLATE_LAYERS[option.key], OPTION_SLOTS, (url) => url));
    const text = el('span', 'start-text');
    text.append(el('b', '', option.title), el('small', '', option.subtitle));
    label.append(radio, thumb, text);
    list.append(label);
  }
}

export function renderCreateCard() {
  buildStartOptions();
  const template = getProject().template;
  if (!createState.open && createState.preparedFor !== template) {
    createState.preparedFor = template;
    prepareCard(isBuiltinTemplate(template) ? template : 'blank');
  }
  $('#createIntro').textContent = createIntro(template);
  $('#createCancel').textContent = isBuiltinTemplate(template) ? 'Voltar aos avatares' : 'Cancelar';
  for (const radio of document.querySelectorAll('#createStart input[name="createStart"]')) {
    radio.checked = radio.value === createState.start;
  }
}
