// The "Movimento" panel: basic animations (motion while talking and blinking).
import { $ } from '../core/dom.js';
import { currentSettings } from '../core/model.js';
import { CHECKBOXES, SLIDERS } from './controls.js';
import { bindCheckbox, bindSlider, pressIn, save, showCheckbox, showSlider } from './bindings.js';

const sliders = SLIDERS.filter((s) => s.panel === 'mov');
const boxes = CHECKBOXES.filter((s) => s.panel === 'mov');

// With animations off the options keep and show their values but cannot change.
function setOptionsEnabled(on) {
  $('#motionOptions').disabled = !on;
}

export function updateMotionControls(settings) {
  for (const spec of sliders) showSlider(spec, settings);
  for (const spec of boxes) showCheckbox(spec, settings);
  pressIn($('#motionSeg'), 'm', settings.motion);
  setOptionsEnabled(settings.animate);
}

export function bindMotionControls() {
  for (const spec of sliders) bindSlider(spec);
  for (const spec of boxes) bindCheckbox(spec, spec.id === 'animate' ? setOptionsEnabled : null);
  const seg = $('#motionSeg');
  for (const button of seg.querySelectorAll('button[data-m]')) {
    button.addEventListener('click', () => {
      currentSettings().motion = button.dataset.m;
      save();
      pressIn(seg, 'm', button.dataset.m);
    });
  }
}
