// The "Avatares" tab: own avatars and built-in models, switching the avatar in use,
// and what the creation card at the top of the "Camadas" tab does.
import {
  $, loadLibrary, saveProject, setActiveAvatar, addLibraryAvatar, renameAvatar, deleteAvatar,
  getImage, putImage, deleteImage, imagesUsed, normalizeProject, getProject, setProject,
  showToast, newId, SLOT_KEYS, dataUrlToBlob,
} from '../core/index.js';
import {
  TEMPLATE_NAMES, TEMPLATE_LAYERS, registerImage, registerStoredImage, hasImage, imageUrl, recomputeUsingBuiltin,
  builtinTemplateKey, holdImageAdds,
} from '../engine/layers.js';
import {
  DEFAULT_AVATAR_NAMES, cleanAvatarName, suggestAvatarName, avatarHint, createdText,
} from './names.js';
import { carryMachineSettings } from './restore.js';
import { updatePreviewName, selectTab } from './shell.js';
import { renderLayerEditor } from './layers.js';
import { el, stackedPreview, firstUrls } from './elements.js';
import { createState, noteNameEdited, prepareCreateCard } from './createCard.js';

const DELETE_ARM_MS = 4000;
const PREVIEW_SLOTS = ['base', 'head', 'eyesOpen', 'm0', 'handLIdle', 'handRIdle'];

let creating = false;
let deleteTimers = [];

// Every view, this tab's cards among them; the page hands it in when it binds the tab.
let refreshAll = () => {};

// Switches run one after the other: a switch asked for while another runs waits for
// it, so that every caller that is told its switch succeeded has that avatar in use.
let switchQueue = Promise.resolve();
let switchesPending = 0;

/** Whether an avatar switch is running or waiting (the preview does not draw meanwhile). */
export function switchRunning() {
  return switchesPending > 0;
}

// ---- cards ----

function button(text, className, onClick) {
  const b = el('button', 'btn small' + (className ? ' ' + className : ''), text);
  b.type = 'button';
  b.addEventListener('click', onClick);
  return b;
}

function useButton(active, target) {
  const b = button(active ? 'Em uso' : 'Usar', active ? '' : 'primary', () => {
    void runLibraryAction(() => switchAvatar(target));
  });
  b.disabled = active;
  return b;
}

function ownCard(avatar, library) {
  const active = library.active === avatar.id;
  const card = el('article', 'avatar-card' + (active ? ' selected' : ''));
  card.dataset.id = avatar.id;
  card.append(stackedPreview('card-preview', firstUrls(avatar.project.expressions[0].layers, PREVIEW_SLOTS, imageUrl)));

  const body = el('div', 'card-body');
  const name = el('input', 'card-name');
  name.type = 'text';
  name.maxLength = 40;
  name.autocomplete = 'off';
  name.spellcheck = false;
  name.value = avatar.name;
  name.title = 'Clique para renomear';
  name.setAttribute('aria-label', 'Nome do avatar ' + avatar.name);
  name.addEventListener('change', () => {
    try {
      renameAvatar(avatar.id, name.value);
      refreshAll();
    } catch {
      showToast('Não foi possível salvar o nome.');
    }
  });
  name.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') name.blur();
  });

  const actions = el('div', 'card-actions');
  const del = button('Excluir', 'danger', () => {
    if (del.dataset.armed !== 'true') {
      del.dataset.armed = 'true';
      del.textContent = 'Confirmar exclusão';
      const timer = setTimeout(() => {
        del.dataset.armed = 'false';
        del.textContent = 'Excluir';
      }, DELETE_ARM_MS);
      deleteTimers.push(timer);
      return;
    }
    void runLibraryAction(() => removeOwnAvatar(avatar));
  });
  actions.append(
    useButton(active, avatar.id),
    button('Editar camadas', '', () => {
      void runLibraryAction(async () => {
        await switchAvatar(avatar.id);
        selectTab('avatar');
      });
    }),
    del,
  );
  body.append(name, el('div', 'card-hint', avatarHint(avatar.project.expressions.length, active)), actions);
  card.append(body);
  return card;
}

function builtinCard(key, library) {
  const active = library.active === 'builtin:' + key;
  const card = el('article', 'avatar-card builtin' + (active ? ' selected' : ''));
  card.dataset.template = key;
  card.append(stackedPreview('card-preview', firstUrls(TEMPLATE_LAYERS[key], PREVIEW_SLOTS, (url) => url)));
  const body = el('div', 'card-body');
  const custom = button('Personalizar', '', () => openCreateCard(key));
  custom.title = 'Criar o seu avatar a partir deste modelo';
  const actions = el('div', 'card-actions');
  actions.append(useButton(active, 'builtin:' + key), custom);
  body.append(
    el('h4', 'card-title', TEMPLATE_NAMES[key]),
    el('div', 'card-hint', active ? 'Em uso · modelo incluído' : 'Modelo incluído'),
    actions,
  );
  card.append(body);
  return card;
}

export function renderLibrary() {
  updatePreviewName();
  const library = loadLibrary();
  for (const timer of deleteTimers) clearTimeout(timer);
  deleteTimers = [];

  const mine = $('#myAvatars');
  mine.replaceChildren(...library.avatars.map((a) => ownCard(a, library)));
  $('#libraryEmpty').hidden = library.avatars.length > 0;

  $('#avatarCatalog').replaceChildren(...Object.keys(TEMPLATE_NAMES).map((k) => builtinCard(k, library)));
}

/** Runs a card button's action, then refreshes; a failure is told and refreshes nothing. */
export async function runLibraryAction(action) {
  try {
    await action();
  } catch (error) {
    showToast(error?.message ?? String(error));
    return;
  }
  // Every view, the library's cards among them.
  refreshAll();
}

async function removeOwnAvatar(avatar) {
  if (loadLibrary().active === avatar.id) {
    await switchAvatar('builtin:parrot');
    // Still in use after the switch (chosen again meanwhile): keep it.
    if (loadLibrary().active === avatar.id) return;
  }
  deleteAvatar(avatar.id);
  for (const id of imagesUsed(avatar.project)) await deleteImage(id);
}

// ---- switching ----

/**
 * Makes an own avatar (its id) or a model ("builtin:" + key) the avatar in use, once
 * every switch asked for before it has finished.
 */
export function switchAvatar(target) {
  switchesPending++;
  const done = switchQueue.then(() => switchNow(target)).finally(() => {
    switchesPending--;
  });
  // A failed switch is its caller's to report; the next one runs all the same.
  switchQueue = done.catch(() => {});
  return done;
}

// The outgoing project is saved before the next one is read, and is no longer saved
// once that one is in use: image adds wait for the switch, and a switch for the adds
// already running.
async function switchNow(target) {
  const release = await holdImageAdds();
  try {
    await replaceProject(target);
  } finally {
    release();
  }
}

async function replaceProject(target) {
  const previousProject = getProject();
  let previousActive;
  let activeChanged = false;
  try {
    previousActive = loadLibrary().active;
    if (!saveProject(previousProject)) throw new Error('Não foi possível guardar o avatar atual.');

    const settings = previousProject.settings;
    let next;
    const key = builtinTemplateKey(target);
    if (key) {
      next = normalizeProject({ template: key, settings });
    } else {
      const avatar = loadLibrary().avatars.find((a) => a.id === target);
      if (!avatar) throw new Error('Avatar não encontrado.');
      next = normalizeProject(avatar.project);
      carryMachineSettings(next.settings, settings);
    }

    for (const id of imagesUsed(next)) {
      if (hasImage(id)) continue;
      const blob = await getImage(id);
      if (!blob) throw new Error('Uma imagem deste avatar não foi encontrada. Importe sua cópia de segurança.');
      await registerStoredImage(id, blob);
    }

    setActiveAvatar(target);
    activeChanged = true;
    setProject(next);
    recomputeUsingBuiltin();
    if (!saveProject(next)) throw new Error('Não foi possível salvar a seleção.');
  } catch (error) {
    if (activeChanged) {
      try {
        setActiveAvatar(previousActive);
      } catch {
        // Storage refuses writes; memory is what the page runs on.
      }
    }
    setProject(previousProject);
    recomputeUsingBuiltin();
    throw error;
  }
}

// ---- creating ----

/** Creates an own avatar from a start option and makes it the avatar in use. */
export async function createAvatar(name, start) {
  const project = normalizeProject({ template: 'custom', settings: getProject().settings });
  if (start !== 'blank') {
    const layers = Object.hasOwn(TEMPLATE_NAMES, start) ? TEMPLATE_LAYERS[start] : null;
    if (!layers) throw new Error('Modelo não encontrado.');
    const target = project.expressions[0].layers;
    for (const slot of SLOT_KEYS) {
      for (const url of layers[slot] ?? []) {
        const blob = dataUrlToBlob(url);
        const id = newId();
        if (!(await putImage(id, blob))) throw new Error('Não foi possível guardar as imagens da cópia.');
        await registerImage(id, blob);
        target[slot].push(id);
      }
    }
  }
  const avatar = addLibraryAvatar(cleanAvatarName(name) || DEFAULT_AVATAR_NAMES[start], project);
  await switchAvatar(avatar.id);
  return avatar;
}

// ---- creation card ----

export function openCreateCard(start) {
  prepareCreateCard(start);
  selectTab('avatar');
  renderLayerEditor();
  requestAnimationFrame(() => {
    const field = $('#createName');
    field.focus();
    field.select();
  });
}

export async function confirmCreate() {
  if (creating) return;
  const start = createState.start;
  const name = cleanAvatarName($('#createName').value)
    || suggestAvatarName(start, loadLibrary().avatars.map((a) => a.name));
  const confirm = $('#createConfirm');
  const status = $('#createStatus');
  creating = true;
  confirm.disabled = true;
  status.textContent = start === 'blank' ? 'Criando…' : 'Criando e copiando as camadas…';
  try {
    const avatar = await createAvatar(name, start);
    createState.open = false;
    createState.createdId = avatar.id;
    createState.createdText = createdText(avatar.name, start);
    status.textContent = '';
    refreshAll();
    showToast('Avatar “' + avatar.name + '” criado.');
    requestAnimationFrame(() => $('#createdBanner').focus());
  } catch (error) {
    status.textContent = 'Não foi possível criar: ' + (error?.message ?? String(error));
  } finally {
    creating = false;
    confirm.disabled = false;
  }
}

// ---- binders ----

/** Binds the tab; `refresh` brings every view up to date after a change to the library. */
export function bindLibrary(refresh) {
  refreshAll = refresh;
  $('#newAvatar').addEventListener('click', () => openCreateCard('blank'));
  $('#t-library').addEventListener('click', () => renderLibrary());
}

export function bindCreateCard() {
  const name = $('#createName');
  name.addEventListener('input', noteNameEdited);
  name.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    void confirmCreate();
  });
  $('#createConfirm').addEventListener('click', () => void confirmCreate());
  $('#createCancel').addEventListener('click', () => {
    if (getProject().template === 'custom') {
      createState.open = false;
      renderLayerEditor();
    } else {
      selectTab('library');
    }
  });
  $('#newAvatarFromEditor').addEventListener('click', () => openCreateCard('blank'));
}
