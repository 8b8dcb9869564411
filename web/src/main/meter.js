// The voice meter under the preview: the envelope as a bar, the thresholds as ticks
// and the mouth step by name.
import { $ } from '../core/dom.js';
import { MOUTH_STEP_NAMES } from '../core/model.js';
import { meterWidth } from './controls.js';
import { provideGroup } from './groups.js';

let el = null;
let shownLevel = 0;
let shownWidth = '';

export function bindMeter() {
  provideGroup({ updateMeter });
  el = { fill: $('#fill'), name: $('#lvlName'), ticks: [$('#tk0'), $('#tk1'), $('#tk2')] };
}

/** Each tick sits at its threshold, in percent of the bar. */
export function placeTicks(thresholds) {
  if (!el) return;
  el.ticks.forEach((tick, i) => {
    tick.style.left = thresholds[i] * 100 + '%';
  });
}

/** Per engine frame; the bar and the level name are written only when they change. */
export function updateMeter(state) {
  if (!el) return;
  const width = meterWidth(state.env);
  if (width !== shownWidth) {
    shownWidth = width;
    el.fill.style.width = width;
  }
  if (state.level !== shownLevel) {
    shownLevel = state.level;
    el.name.textContent = MOUTH_STEP_NAMES[state.level] ?? MOUTH_STEP_NAMES[0];
  }
}
