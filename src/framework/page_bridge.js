// The page interface of every window of ours, injected at document start. Pages reach
// the native side only through this object; a page test may install a fake instead.
(() => {
  if (window.__VOZIMBRA_BRIDGE__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vozimbra;
  if (!handler) return;
  const WINDOW_LABEL = __VZ_WINDOW_LABEL__;
  const textOf = (e) => (typeof e === 'string' ? e : (e && e.message) || String(e));

  async function invokeCommand(name, args = {}, options = {}) {
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      // Raw bytes travel as the body of a request to our IPC scheme. Never a Blob:
      // the web view cannot read a Blob body back on the native side.
      const body = args instanceof ArrayBuffer ? args : args.buffer.slice(args.byteOffset, args.byteOffset + args.byteLength);
      let res;
      try {
        res = await fetch('ipc://localhost/' + encodeURIComponent(name), {
          method: 'POST', body, headers: Object.assign({}, options.headers || {}),
        });
      } catch (e) {
        throw textOf(e);
      }
      const text = await res.text();
      if (res.ok) return text === '' ? null : JSON.parse(text);
      throw text;
    }
    let reply;
    try {
      reply = await handler.postMessage({ cmd: String(name), args: JSON.stringify(args === undefined ? {} : args) });
    } catch (e) {
      throw textOf(e);
    }
    return reply === undefined || reply === '' ? null : JSON.parse(reply);
  }

  // Application events: one bus across windows. The native side delivers every event
  // to every window; listeners are kept here, by subscription number.
  const listeners = new Map();
  let nextId = 1;
  async function listenAppEvent(event, fn) {
    const id = nextId++;
    await invokeCommand('plugin:event|listen', { event, handler: id, target: { kind: 'Any' } });
    listeners.set(id, { event, fn });
    return () => {
      if (!listeners.delete(id)) return;
      invokeCommand('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
    };
  }
  const emitAppEvent = (event, payload) => invokeCommand('plugin:event|emit', { event, payload: payload === undefined ? null : payload });
  const emitAppEventTo = (target, event, payload) =>
    invokeCommand('plugin:event|emit_to', { target: { kind: 'WebviewWindow', label: target }, event, payload: payload === undefined ? null : payload });

  // Progress channels: messages carry an index and reach the callback in index order;
  // the end marker unregisters the channel.
  const channels = new Map();
  class Channel {
    constructor(onmessage) {
      this.id = nextId++;
      this.onmessage = onmessage || (() => {});
      this.next = 0;
      this.held = new Map();
      channels.set(this.id, this);
    }
    toJSON() { return `__CHANNEL__:${this.id}`; }
    deliver(index, message) {
      this.held.set(index, message);
      while (this.held.has(this.next)) {
        const m = this.held.get(this.next);
        this.held.delete(this.next);
        this.next++;
        if (m && m.end === true) { channels.delete(this.id); return; }
        this.onmessage(m && 'message' in m ? m.message : m);
      }
    }
  }
  class Resource {
    constructor(rid) { this.rid = rid; }
    close() { return invokeCommand('plugin:resources|close', { rid: this.rid }); }
  }

  function dispatch(event, payloadJson, id) {
    const payload = payloadJson === '' ? null : JSON.parse(payloadJson);
    for (const [lid, l] of listeners) {
      if (l.event !== event) continue;
      try { l.fn({ event, payload, id: lid }); } catch (e) { console.error(e); }
    }
    return id;
  }
  function dispatchChannel(id, index, messageJson) {
    const ch = channels.get(id);
    if (ch) ch.deliver(index, JSON.parse(messageJson));
  }

  Object.defineProperty(window, '__VOZIMBRA_BRIDGE__', {
    value: Object.freeze({
      windowLabel: WINDOW_LABEL, invokeCommand, listenAppEvent, emitAppEvent, emitAppEventTo,
      Channel, Resource, __dispatch: dispatch, __dispatchChannel: dispatchChannel,
    }),
    enumerable: false, configurable: false, writable: false,
  });
})();
