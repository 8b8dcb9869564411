import { $ } from './input/index.js';
import { APP_VERSION } from './micErrors.js';
import { CHANNEL_NAME } from './channel.js';
import { ENGINE_READY } from './engine/index.js';

document.documentElement.dataset.version = APP_VERSION;
document.documentElement.dataset.ready = String(ENGINE_READY && Boolean(CHANNEL_NAME));
void $;
