import { $ } from './input/index.js';
import { APP_VERSION } from './micErrors.js';
import { CHANNEL_NAME } from './channel.js';

document.documentElement.dataset.version = APP_VERSION;
void $;
