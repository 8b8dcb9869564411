// Start-up's choice of the current project, and the loading of the images that the
// current project and the library's avatars use.
import {
  setProfile, loadProject, loadLibrary, addLibraryAvatar, setActiveAvatar, saveProject,
  loadLegacyProject, removeLegacyProject, imagesUsed, normalizeProject, getProject, setProject,
  getImage,
} from '../core/index.js';
import { registerStoredImage, recomputeUsingBuiltin, hasImage, builtinTemplateKey } from '../engine/layers.js';

/** The settings that belong to the computer rather than to an avatar, taken from `from`. */
export function carryMachineSettings(to, from) {
  to.source = from.source;
  to.micId = from.micId;
  to.input = { ...to.input, enabled: from.input.enabled };
  to.stageWindow = { ...from.stageWindow };
  return to;
}

/** Chooses the current project from storage and the library. Throws on unreadable storage. */
export function restoreLibrary() {
  setProfile('local');
  const stored = loadProject();
  let library = loadLibrary();
  const active = library.avatars.find((a) => a.id === library.active);
  if (active) {
    const project = normalizeProject(active.project);
    carryMachineSettings(project.settings, stored.settings);
    setProject(project);
  } else {
    setProject(stored);
    if (stored.template === 'custom' && imagesUsed(stored).size > 0) {
      const avatar = addLibraryAvatar('Avatar recuperado', stored);
      setActiveAvatar(avatar.id);
    }
  }

  const legacy = loadLegacyProject();
  if (legacy) {
    if (imagesUsed(legacy).size > 0) {
      const avatar = addLibraryAvatar('Meu avatar anterior', legacy);
      setActiveAvatar(avatar.id);
      const project = normalizeProject(avatar.project);
      setProject(project);
      if (saveProject(project)) removeLegacyProject();
    } else {
      getProject().settings = legacy.settings;
      removeLegacyProject();
    }
  }

  library = loadLibrary();
  const key = builtinTemplateKey(library.active);
  if (key) getProject().template = key;
  recomputeUsingBuiltin();
}

/** Image ids of the current project first, then of every library avatar, each once. */
export function imagesToLoad(project, library) {
  const ids = new Set(imagesUsed(project));
  for (const avatar of library.avatars) for (const id of imagesUsed(avatar.project)) ids.add(id);
  return [...ids];
}

/**
 * Registers every stored image that the project and the library use; missing ones,
 * and ones beyond the bound on size, are skipped.
 */
export async function loadImages() {
  for (const id of imagesToLoad(getProject(), loadLibrary())) {
    if (hasImage(id)) continue;
    const blob = await getImage(id);
    if (blob) await registerStoredImage(id, blob);
  }
}
