// The "Camadas" tab's layer editor and the expression chips under the preview.
import {
  $, SLOTS, loadLibrary, getProject, showToast, newId, emptyLayers, activeExpression,
} from '../core/index.js';
import {
  hasImage, imageUrl, addImages, removeImage, moveImageLeft, releaseImage, recomputeUsingBuiltin,
} from '../engine/layers.js';
import {
  slotCountText, chipText, inheritNoteText, expressionKeyIndex, addImagesText,
} from './names.js';
import { el } from './elements.js';
import { createState, renderCreateCard } from './createCard.js';
import { selectTab, updateExampleBadge } from './shell.js';
import { save } from './bindings.js';

const DELETE_ARM_MS = 3000;

// Hand slots are edited in the hands tab.
export const EDITOR_SLOTS = SLOTS.filter((s) => !s.key.startsWith('hand'));

let exprDelArmed = false;
let exprDelTimer = null;

function disarmExprDel() {
  exprDelArmed = false;
  clearTimeout(exprDelTimer);
  exprDelTimer = null;
  $('#exprDel').textContent = 'Excluir';
}

// ---- editor ----

/** The ids of a slot's list that are registered, in list order. */
function shownIds(layers, slot) {
  return (layers[slot] ?? []).filter((id) => hasImage(id));
}

// The image trades places, in the stored list, with the image shown before it; ids
// that are not shown (their blob went missing) keep their places.
function moveShownLeft(slot, id, previousId) {
  const list = activeExpression().layers[slot];
  const at = list.indexOf(id);
  const before = list.indexOf(previousId);
  if (at < 0 || before < 0) return;
  if (before === at - 1) {
    moveImageLeft(slot, at);
    return;
  }
  [list[before], list[at]] = [list[at], list[before]];
  save();
}

function thumb(slot, id, number, previousId) {
  const tile = el('div', 'thumb');
  const img = el('img');
  img.alt = '';
  img.src = imageUrl(id);
  img.draggable = false;
  tile.append(img, el('span', 'n', String(number)));
  const remove = el('button', 'x', '×');
  remove.type = 'button';
  remove.title = 'Remover';
  remove.setAttribute('aria-label', 'Remover imagem ' + number + ' de ' + slot.label);
  remove.addEventListener('click', () => {
    removeImage(slot.key, id);
    updateExampleBadge();
    renderLayerEditor();
  });
  tile.append(remove);
  if (previousId) {
    const move = el('button', 'mv', '‹');
    move.type = 'button';
    move.title = 'Mover para a esquerda';
    move.setAttribute('aria-label', 'Mover imagem ' + number + ' para a esquerda');
    move.addEventListener('click', () => {
      moveShownLeft(slot.key, id, previousId);
      renderLayerEditor();
    });
    tile.append(move);
  }
  return tile;
}

function slotSection(slot, project, open) {
  const expr = project.expressions[project.active] ?? project.expressions[0];
  const ids = shownIds(expr.layers, slot.key);
  const inherited = ids.length === 0 && project.active > 0
    && shownIds(project.expressions[0].layers, slot.key).length > 0;

  const section = el('details', 'slot');
  section.dataset.slot = slot.key;
  section.open = open;
  const head = el('summary', 'slot-head');
  head.append(el('b', '', slot.label), el('span', 'count' + (inherited ? ' inh' : ''), slotCountText(ids.length, inherited)));
  section.append(head, el('p', 'hint', slot.hint));

  const thumbs = el('div', 'thumbs');
  ids.forEach((id, i) => thumbs.append(thumb(slot, id, i + 1, i > 0 ? ids[i - 1] : null)));

  const add = el('button', 'add');
  add.type = 'button';
  add.title = 'Adicionar imagens';
  const input = el('input');
  input.type = 'file';
  input.id = 'file-' + slot.key;
  input.accept = 'image/*';
  input.multiple = true;
  input.hidden = true;
  input.addEventListener('change', () => {
    const files = [...input.files];
    input.value = '';
    void addSlotImages(slot.key, files);
  });
  add.addEventListener('click', () => input.click());
  const plus = el('span', 'plus', '+');
  plus.setAttribute('aria-hidden', 'true');
  add.append(plus, el('span', 'visually-hidden', 'Adicionar imagens em ' + slot.label));
  thumbs.append(add, input);
  section.append(thumbs);

  section.addEventListener('dragover', (event) => {
    event.preventDefault();
    section.open = true;
    section.classList.add('drag');
  });
  section.addEventListener('dragleave', () => section.classList.remove('drag'));
  section.addEventListener('drop', (event) => {
    event.preventDefault();
    section.classList.remove('drag');
    void addSlotImages(slot.key, [...(event.dataTransfer?.files ?? [])]);
  });
  return section;
}

export function renderLayerEditor() {
  const project = getProject();
  const builtin = project.template !== 'custom';
  const card = $('#createAvatar');
  const editor = $('#layerEditor');
  if (builtin || createState.open) {
    card.hidden = false;
    editor.hidden = true;
    renderCreateCard();
  } else {
    card.hidden = true;
    editor.hidden = false;
  }

  const library = loadLibrary();
  const avatar = library.avatars.find((a) => a.id === library.active);
  $('#editingName').textContent = avatar ? avatar.name : 'Meu personagem';
  $('#editingName').title = $('#editingName').textContent;

  const banner = $('#createdBanner');
  banner.hidden = !(createState.createdId && createState.createdId === library.active);
  $('#createdText').textContent = createState.createdText;

  const exprName = $('#exprName');
  exprName.disabled = builtin;
  const expr = project.expressions[project.active] ?? project.expressions[0];
  if (document.activeElement !== exprName) exprName.value = expr.name;

  $('#exprDel').hidden = project.active === 0;
  disarmExprDel();
  const note = $('#inheritNote');
  note.hidden = project.active === 0;
  note.textContent = inheritNoteText(project.expressions[0].name);

  if (builtin) return;

  const list = $('#slots');
  const had = list.children.length > 0;
  const opened = new Set([...list.querySelectorAll('details.slot[open]')].map((d) => d.dataset.slot));
  list.replaceChildren(...EDITOR_SLOTS.map((slot) => slotSection(slot, project, had ? opened.has(slot.key) : slot.key === 'base')));
}

/** Adds image files to a slot of the active expression. */
export async function addSlotImages(slot, files) {
  const result = await addImages(slot, files);
  const message = addImagesText(result);
  if (message) showToast(message);
  if (result.images === 0 || result.refused) return;
  updateExampleBadge();
  renderLayerEditor();
}

// ---- expressions ----

export function selectExpression(index) {
  const project = getProject();
  if (!(Number.isInteger(index) && index >= 0 && index < project.expressions.length)) return;
  project.active = index;
  save();
  renderExpressionChips();
  renderLayerEditor();
}

export function renderExpressionChips() {
  const project = getProject();
  const custom = project.template === 'custom';
  const row = $('#exprs');
  row.hidden = !custom && project.expressions.length === 1;
  const chips = project.expressions.map((expr, i) => {
    const chip = el('button', 'chip', chipText(expr, i));
    chip.type = 'button';
    chip.setAttribute('aria-pressed', i === project.active ? 'true' : 'false');
    if (i < 9) {
      const kbd = el('span', 'kbd', String(i + 1));
      kbd.setAttribute('aria-hidden', 'true');
      chip.append(kbd);
    }
    chip.addEventListener('click', () => selectExpression(i));
    return chip;
  });
  const add = el('button', 'chip add-chip', '+ Expressão');
  add.type = 'button';
  add.disabled = !custom;
  if (!custom) add.title = 'Crie o seu avatar em Camadas para adicionar expressões.';
  add.addEventListener('click', () => {
    const p = getProject();
    p.expressions.push({ id: newId(), name: 'Expressão ' + (p.expressions.length + 1), layers: emptyLayers() });
    selectExpression(p.expressions.length - 1);
    selectTab('avatar');
  });
  row.replaceChildren(...chips, add);
}

function deleteActiveExpression() {
  const project = getProject();
  if (project.active === 0) return;
  const [removed] = project.expressions.splice(project.active, 1);
  project.active = Math.max(0, project.active - 1);
  save();
  for (const id of new Set(Object.values(removed.layers).flat())) releaseImage(id);
  recomputeUsingBuiltin();
  updateExampleBadge();
  renderExpressionChips();
  renderLayerEditor();
  showToast('Expressão excluída.');
}

/** Expression name and delete, and the window-wide refusal of file drops. */
export function bindExpressionControls() {
  const name = $('#exprName');
  name.addEventListener('input', () => {
    activeExpression().name = name.value.trim() || 'Expressão';
    save();
    renderExpressionChips();
  });
  name.addEventListener('blur', () => {
    name.value = activeExpression().name;
  });

  const del = $('#exprDel');
  del.addEventListener('click', () => {
    if (!exprDelArmed) {
      exprDelArmed = true;
      del.textContent = 'Confirmar exclusão';
      exprDelTimer = setTimeout(disarmExprDel, DELETE_ARM_MS);
      return;
    }
    disarmExprDel();
    deleteActiveExpression();
  });

  // A file dropped outside a slot would otherwise be opened by the web view.
  for (const type of ['dragover', 'drop']) window.addEventListener(type, (event) => event.preventDefault());
}

/** Keys 1 to 9 choose an expression. */
export function bindExpressionKeys() {
  document.addEventListener('keydown', (event) => {
    const index = expressionKeyIndex(event);
    if (index >= 0) selectExpression(index);
  });
}
