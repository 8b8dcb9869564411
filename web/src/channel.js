// Cross-window sync: small messages {t, ...} between the main, stage and settings
// pages. Inside the app they ride one application event that reaches every window,
// the sender's own included, so each page marks its messages with an id of its own
// and drops them on the way back. A plain browser uses a broadcast channel instead.
import { inApp } from './core/bridge.js';

export const CHANNEL_NAME = 'vozimbra';
export const SYNC_EVENT = 'vozimbra-sync';

/** Drawn once per page load; it only has to differ between the pages open together. */
export const pageId = Math.random().toString(36).slice(2) || 'p';

const bridge = () => globalThis.__VOZIMBRA_BRIDGE__;

// Plain browser: the channel every send of this page goes through, opened on first use.
let sendChannel = null;

function openChannel() {
  const Channel = globalThis.BroadcastChannel;
  if (typeof Channel !== 'function') return null;
  try {
    return new Channel(CHANNEL_NAME);
  } catch {
    return null;
  }
}

const isMessage = (msg) => msg !== null && typeof msg === 'object' && !Array.isArray(msg);

/** Sends a message to the other pages. Never fails: a send that cannot go is dropped. */
export function sendSync(msg) {
  if (inApp()) {
    try {
      Promise.resolve(bridge().emitAppEvent(SYNC_EVENT, { from: pageId, msg })).catch(() => {});
    } catch {
      // Dropped, like a rejected emit.
    }
    return;
  }
  if (!sendChannel) sendChannel = openChannel();
  if (!sendChannel) return;
  try {
    sendChannel.postMessage(msg);
  } catch {
    // Not cloneable, or the channel is closed: dropped.
  }
}

/**
 * Calls `handler` with every message that another page sends, in arrival order.
 * Subscriptions last as long as the page.
 */
export function onSync(handler) {
  if (inApp()) {
    const deliver = (payload) => {
      if (!isMessage(payload) || payload.from === pageId || !isMessage(payload.msg)) return;
      handler(payload.msg);
    };
    try {
      Promise.resolve(bridge().listenAppEvent(SYNC_EVENT, (event) => deliver(event?.payload))).catch(() => {});
    } catch {
      // No subscription: the page just hears nothing.
    }
    return;
  }
  // No sender id here: a page also hears its own sends, and no page subscribes to a
  // type that it sends itself.
  const channel = openChannel();
  if (!channel) return;
  channel.onmessage = (event) => {
    if (isMessage(event.data)) handler(event.data);
  };
}
