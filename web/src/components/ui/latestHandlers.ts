import { useLayoutEffect, useRef, useState } from "react";

type Handler = (...args: unknown[]) => unknown;

/**
 * The props with each handler (an `on…` function) replaced by a caller that
 * stays the same from render to render and calls the handler of the latest
 * render. A memoised control given them renders again only when something
 * it shows changed, not at every new closure its parent makes: the pages
 * render all their controls at each key typed into any field.
 */
export function useLatestHandlers<P extends object>(props: P): P {
  const latest = useRef(props);
  useLayoutEffect(() => {
    latest.current = props;
  });
  // One caller per handler name, made the first time it is given.
  const [callers] = useState(() => new Map<string, Handler>());
  const passed: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(props)) {
    if (typeof value !== "function" || !/^on[A-Z]/.test(key)) {
      passed[key] = value;
      continue;
    }
    let caller = callers.get(key);
    if (!caller) {
      caller = (...args) => (latest.current as Record<string, Handler | undefined>)[key]?.(...args);
      callers.set(key, caller);
    }
    passed[key] = caller;
  }
  return passed as P;
}
