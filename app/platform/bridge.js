// The page's side of the command bridge, installed before any script of the page runs.
//   window.__ZORVIK__.invoke(name, args) -> Promise of the answer (rejects with the error text)
//   window.__ZORVIK__.transformCallback(fn, once) -> id to hand to "plugin:event|listen"
//   window.__ZORVIK__.unregisterCallback(id)
// Events arrive as calls of the callback with { event, id, payload }.
(() => {
  if (window.__ZORVIK__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zorvik;
  const callbacks = new Map();
  let next = 1;
  Object.defineProperty(window, "__ZORVIK__", {
    value: Object.freeze({
      invoke(name, args) {
        const message = JSON.stringify({ cmd: String(name), args: args === undefined ? {} : args });
        return handler.postMessage(message).then((text) => {
          const answer = JSON.parse(text);
          if (answer.ok) return answer.value;
          throw answer.error;
        });
      },
      transformCallback(fn, once) {
        const id = next++;
        callbacks.set(id, (payload) => {
          if (once) callbacks.delete(id);
          fn(payload);
        });
        return id;
      },
      unregisterCallback(id) {
        callbacks.delete(id);
      },
      deliver(id, payload) {
        const callback = callbacks.get(id);
        if (callback) callback(payload);
      },
    }),
  });
})();
