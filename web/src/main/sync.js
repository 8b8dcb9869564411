// The main window's controls reach the other windows only through these two calls,
// so they do not depend on how the sync channel carries its messages. A channel
// without them (or a failing one) drops the message, as a failed send does.
import * as channel from '../channel.js';

export function sendSync(msg) {
  if (typeof channel.sendSync === 'function') channel.sendSync(msg);
}

export function onSync(handler) {
  if (typeof channel.onSync === 'function') channel.onSync(handler);
}
