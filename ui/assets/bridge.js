// The page's side of the bridge to the core: `invoke` calls a named command
// and returns a promise; `listen` registers a handler for a named event.

const pending = new Map();
const listeners = new Map();
let nextId = 1;

function post(message) {
  window.webkit.messageHandlers.veltrok.postMessage(JSON.stringify(message));
}

window.__veltrok_bridge = {
  settle(id, ok, value) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value);
    else call.reject(value);
  },
  emit(name, payload) {
    const handlers = listeners.get(name);
    if (!handlers) return;
    for (const handler of [...handlers]) {
      try {
        handler({ event: name, payload });
      } catch (err) {
        console.error(`listener for ${name} failed`, err);
      }
    }
  },
};

// Resolves with null on success; rejects with the command's error text.
export function invoke(cmd, args = {}) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    try {
      post({ kind: 'invoke', id, cmd, args });
    } catch (err) {
      pending.delete(id);
      reject(String(err));
    }
  });
}

// Resolves, once the listener is in place, with a function that removes it.
export function listen(name, handler) {
  if (!listeners.has(name)) listeners.set(name, new Set());
  const entry = (event) => handler(event);
  listeners.get(name).add(entry);
  return Promise.resolve(() => listeners.get(name)?.delete(entry));
}

// Tells the core that the page's modules have run and its listeners are set.
export function ready() {
  post({ kind: 'ready' });
}
