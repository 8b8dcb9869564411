// Brings every view up to date with the current project and library.
import { renderLibrary } from './library.js';
import { renderExpressionChips, renderLayerEditor } from './layers.js';
import { updateExampleBadge } from './shell.js';
import { groups } from './groups.js';
import { refreshHandsControls, renderCameraControls } from './integrations.js';

export function refreshAll() {
  renderLibrary();
  updateExampleBadge();
  renderExpressionChips();
  renderLayerEditor();
  groups.updateVoiceControls();
  refreshHandsControls();
  groups.updateIdleControls();
  renderCameraControls();
  groups.updateSourceUi();
  groups.applyBackground();
}
