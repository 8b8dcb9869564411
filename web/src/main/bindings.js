// Binding a slider or a check box to its settings key: every input writes the key
// and saves the whole project at once (the broadcast push waits for quiet itself).
import { $ } from '../core/dom.js';
import { currentSettings, getProject } from '../core/model.js';
import { saveProject } from '../core/storage.js';
import { readSetting, writeSetting } from './controls.js';

export function save() {
  return saveProject(getProject());
}

/** Shows a slider's setting and its read-out. */
export function showSlider(spec, settings) {
  const value = readSetting(settings, spec.path);
  $('#' + spec.id).value = String(value);
  $('#' + spec.id + 'Out').textContent = spec.text(value);
}

export function bindSlider(spec) {
  const input = $('#' + spec.id);
  const out = $('#' + spec.id + 'Out');
  input.min = String(spec.min);
  input.max = String(spec.max);
  input.step = String(spec.step);
  input.addEventListener('input', () => {
    const value = Number(input.value);
    writeSetting(currentSettings(), spec.path, value);
    out.textContent = spec.text(value);
    save();
  });
}

export function showCheckbox(spec, settings) {
  $('#' + spec.id).checked = readSetting(settings, spec.path) === true;
}

/** `after` runs once the change is saved. */
export function bindCheckbox(spec, after) {
  const box = $('#' + spec.id);
  box.addEventListener('change', () => {
    writeSetting(currentSettings(), spec.path, box.checked);
    save();
    if (after) after(box.checked);
  });
}

/** Marks the button of a segmented control whose data attribute equals `value`. */
export function pressIn(group, attr, value) {
  for (const button of group.querySelectorAll('button')) {
    button.setAttribute('aria-pressed', button.dataset[attr] === value ? 'true' : 'false');
  }
}
