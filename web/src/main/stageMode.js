// In-window stage mode: the main window itself becomes the stage (everything but
// the avatar hidden, the output background over the whole window), so it can be
// captured without the separate stage window. The address fragment "#palco" is its
// only memory, so a reload comes back in the mode. Also the output background and
// its swatches.
import { $ } from '../core/dom.js';
import { systemOs } from './platform.js';
import { captureStepFor } from './stageTexts.js';
import { BACKGROUNDS, currentSettings } from '../core/model.js';
import { save } from './bindings.js';
import { provideGroup } from './groups.js';
import { takesTypedKeys } from './names.js';

export const HINT_MS = 3500;

async function showCaptureStep() {
  const os = await systemOs();
  // Fixed markup of our own, never text from outside. Unknown: the step the page carries stays.
  if (os) $('#captureStep').innerHTML = captureStepFor(os);
}

let hintTimer = null;

export function inStageMode() {
  return document.body.classList.contains('palco');
}

function replaceUrl(url) {
  try {
    history.replaceState(history.state, '', url);
  } catch {
    // The mode works without its fragment; only a reload forgets it.
  }
}

function showHint() {
  const hint = $('#stageHint');
  hint.classList.add('show');
  clearTimeout(hintTimer);
  hintTimer = setTimeout(() => hint.classList.remove('show'), HINT_MS);
}

export function enterStageMode() {
  document.body.classList.add('palco');
  applyBackground();
  showHint();
  replaceUrl('#palco');
}

export function leaveStageMode() {
  document.body.classList.remove('palco');
  applyBackground();
  replaceUrl(location.pathname + location.search);
}

/**
 * Paints the output background: on the stage (a checkerboard stands for
 * transparent outside the mode), on the whole page in the mode, and marks the
 * chosen swatch.
 */
export function applyBackground() {
  const bg = currentSettings().bg;
  const mode = inStageMode();
  const stage = $('#stage');
  stage.classList.toggle('checker', bg === 'transparent' && !mode);
  stage.style.setProperty('--stage-bg', bg === 'theme' ? 'var(--raise)' : bg);
  // Only ever a colour: the style sheet paints it as background-color.
  document.body.style.backgroundColor = mode && bg !== 'theme' ? bg : '';
  for (const button of document.querySelectorAll('#swatches button[data-bg]')) {
    button.setAttribute('aria-pressed', button.dataset.bg === bg ? 'true' : 'false');
  }
}

function buildSwatches() {
  const row = $('#swatches');
  row.replaceChildren(...BACKGROUNDS.map(({ value, name }) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'swatch';
    button.dataset.bg = value;
    button.setAttribute('aria-pressed', 'false');
    const dot = document.createElement('span');
    dot.className = 'swatch-dot';
    if (value === 'transparent') dot.classList.add('swatch-transparent');
    else if (value === 'theme') dot.classList.add('swatch-theme');
    else dot.style.backgroundColor = value;
    const label = document.createElement('span');
    label.className = 'swatch-name';
    label.textContent = name;
    button.append(dot, label);
    button.addEventListener('click', () => {
      currentSettings().bg = value;
      save();
      applyBackground();
    });
    return button;
  }));
}

/** The swatches, the ways into the mode and the ways out of it. */
export function bindStageMode() {
  provideGroup({ applyBackground, enterStageMode });
  buildSwatches();
  void showCaptureStep();
  $('#palcoBtn').addEventListener('click', enterStageMode);
  $('#palcoBtn2').addEventListener('click', enterStageMode);
  $('#stage').addEventListener('dblclick', () => {
    if (inStageMode()) leaveStageMode();
  });
  document.addEventListener('keydown', (event) => {
    // Escape belongs to text fields and lists while they have the focus.
    if (event.key !== 'Escape' || !inStageMode() || takesTypedKeys(document.activeElement)) return;
    leaveStageMode();
  });
}
