// Injected at document start into every page of our windows (top frame only).
// The page's one way to the program: window.ravlek.invoke(name, args) gives a
// promise of the command's answer; listen/unlisten subscribe to events the
// program sends to this window. The host learns which window called from the
// message channel it bound to this window, never from the page.
(() => {
  "use strict";
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ravlek;
  if (!channel) return;
  const send = (message) =>
    channel.postMessage(JSON.stringify(message)).then((raw) => {
      const answer = JSON.parse(raw);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  const listeners = new Map();
  const invoke = (name, args) =>
    send({ kind: "invoke", cmd: String(name), args: args === undefined ? {} : args });
  const unlisten = (event, handler) => {
    const name = String(event);
    const set = listeners.get(name);
    if (set && handler !== undefined) set.delete(handler);
    if (set && handler !== undefined && set.size > 0) return Promise.resolve(null);
    listeners.delete(name);
    return send({ kind: "unlisten", event: name });
  };
  const listen = (event, handler) => {
    const name = String(event);
    if (typeof handler !== "function") return Promise.reject("listen needs a handler function");
    return send({ kind: "listen", event: name }).then(() => {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return () => unlisten(name, handler);
    });
  };
  const deliver = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const handler of Array.from(set)) {
      try { handler({ event, payload }); } catch (e) { setTimeout(() => { throw e; }); }
    }
  };
  const lock = (name, value) =>
    Object.defineProperty(window, name, { value, writable: false, configurable: false, enumerable: false });
  lock("ravlek", Object.freeze({ invoke, listen, unlisten }));
  lock("__ravlekDeliver", deliver);
})();
