// The "Vida própria" section: breathing, head motion and leaning into the voice,
// independent of the basic animations.
import { $ } from '../core/dom.js';
import { currentSettings } from '../core/model.js';
import { CHECKBOXES, SLIDERS, setIdleFlag } from './controls.js';
import { bindSlider, save, showCheckbox, showSlider } from './bindings.js';
import { provideGroup } from './groups.js';

const sliders = SLIDERS.filter((s) => s.panel === 'idle');
const boxes = CHECKBOXES.filter((s) => s.panel === 'idle');

export function updateIdleControls() {
  const settings = currentSettings();
  for (const spec of sliders) showSlider(spec, settings);
  for (const spec of boxes) showCheckbox(spec, settings);
  const on = settings.idle.enabled;
  $('#idleOptions').disabled = !on;
  const badge = $('#idleState');
  badge.textContent = on ? 'Ligado' : 'Desligado';
  badge.classList.toggle('on', on);
}

export function bindIdleControls() {
  provideGroup({ updateIdleControls });
  for (const spec of sliders) bindSlider(spec);
  for (const spec of boxes) {
    const box = $('#' + spec.id);
    box.addEventListener('change', () => {
      setIdleFlag(currentSettings().idle, spec.path[1], box.checked);
      save();
      updateIdleControls();
    });
  }
}
