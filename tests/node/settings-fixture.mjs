// Settings as a page holds them: the app's defaults with the given overrides.
import { normalizeSettings } from '../../web/src/core/model.js';

export function settings(over = {}) {
  return normalizeSettings(over);
}
