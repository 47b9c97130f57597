// window.__ORVANE__: the page's way to the desktop shell. Calls go out as "orvane:call"
// DOM events to the relay that lives in the shell's own script world (top frame only).
(() => {
  if (window.__ORVANE__) return;
  const pending = new Map();
  const handlers = new Map();
  let nextId = 1;

  document.addEventListener('orvane:answer', (e) => {
    if (typeof e.detail !== 'string') return;
    let a;
    try { a = JSON.parse(e.detail); } catch (_) { return; }
    const p = pending.get(a.id);
    if (!p) return;
    pending.delete(a.id);
    if (a.ok) p.resolve(a.value); else p.reject(a.error);
  });

  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    const detail = JSON.stringify({ id, cmd, args: args === undefined ? {} : args });
    document.dispatchEvent(new CustomEvent('orvane:call', { detail }));
  });

  const listen = async (event, handler) => {
    const handlerId = nextId++;
    handlers.set(handlerId, handler);
    let eventId;
    try {
      eventId = await invoke('plugin:event|listen', { event, handler: handlerId });
    } catch (e) {
      handlers.delete(handlerId);
      throw e;
    }
    return () => {
      if (handlers.delete(handlerId))
        invoke('plugin:event|unlisten', { event, eventId }).catch(() => {});
    };
  };

  // Called by the shell for each subscription of an event it sends.
  const dispatch = (m) => {
    const h = handlers.get(m.handler);
    if (h) h({ event: m.event, id: m.id, payload: m.payload });
  };

  Object.defineProperty(window, '__ORVANE__', {
    // portalBase: the build's portal, for the page's help and guide links and its site name.
    value: Object.freeze({ invoke, listen, __dispatch: dispatch, portalBase: __PORTAL_BASE__ }),
    writable: false,
    configurable: false,
  });
})();
