import type { KelvaroHost } from "@/lib/host";

// Installs a host whose commands go to `invoke` and whose event handlers are
// kept by name, so a test can emit events through `listeners`.
export function installFakeHost<F extends KelvaroHost["invoke"]>(invoke: F) {
  const listeners = new Map<string, (p: unknown) => void>();
  window.__KELVARO_HOST__ = {
    invoke,
    listen: async (event, handler) => {
      listeners.set(event, handler);
      return () => listeners.delete(event);
    },
  };
  return { invoke, listeners };
}
