// The page's only door to the native side. The host (the desktop window, or a
// test relay) injects `window.__KELVARO_HOST__` before any page script runs.
// Without it every call rejects and the page still renders.

export type Unlisten = () => void;

export interface KelvaroHost {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __KELVARO_HOST__?: KelvaroHost;
    __KELVARO_PAGE_RELOADED__?: boolean;
  }
}

/** Whether the host loaded this page again after its process stopped. */
export function pageWasReloaded(): boolean {
  return typeof window !== "undefined" && window.__KELVARO_PAGE_RELOADED__ === true;
}

export const NO_HOST_ERROR = "The application host is not available";

function host(): KelvaroHost | null {
  if (typeof window === "undefined") return null;
  const h = window.__KELVARO_HOST__;
  return h && typeof h.invoke === "function" ? h : null;
}

/** Turns whatever a host rejected with into the error text the page shows. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && "message" in error) {
    const m = (error as { message: unknown }).message;
    if (typeof m === "string") return m;
  }
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

/** Calls a named command; rejects with the error text. */
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const h = host();
  if (!h) throw NO_HOST_ERROR;
  try {
    return (await h.invoke(cmd, args)) as T;
  } catch (e) {
    throw errorText(e);
  }
}

/** Subscribes to a named event; resolves to the function that ends it. */
export async function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const h = host();
  if (!h) throw NO_HOST_ERROR;
  try {
    const un = await h.listen(event, (p) => handler(p as T));
    return typeof un === "function" ? un : () => {};
  } catch (e) {
    throw errorText(e);
  }
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
  defaultPath?: string;
}

// Services of the host itself. They go through the same invoke channel.
export const windowService = {
  minimize: () => invoke<null>("window.minimize"),
  destroy: () => invoke<null>("window.destroy"),
  setTheme: (theme: "light" | "dark" | null) => invoke<null>("window.setTheme", { theme }),
};

export const dialogService = {
  open: (options: OpenDialogOptions) =>
    invoke<string | string[] | null>("dialog.open", {
      directory: options.directory ?? false,
      multiple: options.multiple ?? false,
      filters: options.filters ?? [],
      ...(options.defaultPath !== undefined ? { defaultPath: options.defaultPath } : {}),
    }),
  save: (options: { defaultPath?: string; filters?: DialogFilter[] }) =>
    invoke<string | null>("dialog.save", {
      ...(options.defaultPath !== undefined ? { defaultPath: options.defaultPath } : {}),
      filters: options.filters ?? [],
    }),
};

export const openerService = {
  openUrl: (url: string) => invoke<null>("opener.openUrl", { url }),
  openPath: (path: string) => invoke<null>("opener.openPath", { path }),
  revealItemInDir: (path: string) => invoke<null>("opener.revealItemInDir", { path }),
};

export const pathService = {
  downloadDir: () => invoke<string>("path.downloadDir"),
};

/** Opens a folder picker; answers the chosen folder or null. */
export async function pickDirectory(defaultPath?: string): Promise<string | null> {
  const r = await dialogService.open({ directory: true, multiple: false, defaultPath });
  return typeof r === "string" ? r : Array.isArray(r) ? (r[0] ?? null) : null;
}

/** Opens a picker for one file; answers its path or null. */
export async function pickFile(filters?: DialogFilter[]): Promise<string | null> {
  const r = await dialogService.open({ directory: false, multiple: false, filters });
  return typeof r === "string" ? r : Array.isArray(r) ? (r[0] ?? null) : null;
}

export type DesktopPlatform = "windows" | "macos" | "linux";

/** The desktop a web view's user agent names; anything unnamed counts as macOS. */
export function platformOf(userAgent: string): DesktopPlatform {
  if (/windows/i.test(userAgent)) return "windows";
  if (/\b(linux|x11)\b/i.test(userAgent) && !/android/i.test(userAgent)) return "linux";
  return "macos";
}

function currentPlatform(): DesktopPlatform {
  return typeof navigator === "undefined" ? "macos" : platformOf(navigator.userAgent);
}

export function isWindows(): boolean {
  return currentPlatform() === "windows";
}

/** Marks the document with its desktop, for styles that differ by platform. */
export function markPlatform(root: HTMLElement): void {
  root.dataset.platform = currentPlatform();
}

/**
 * Whether the page is shown by the desktop window (whose web view has the
 * window's own message channel) rather than by a browser. The window paints
 * without compositing: a backdrop blur is not drawn there.
 */
export function runsInWindow(): boolean {
  if (typeof window === "undefined") return false;
  const webkit = (window as { webkit?: { messageHandlers?: { kelvaro?: unknown } } }).webkit;
  return webkit?.messageHandlers?.kelvaro != null;
}

/** Marks the document shown by the desktop window, for the styles of the `window:` variant. */
export function markHost(root: HTMLElement): void {
  if (runsInWindow()) root.dataset.host = "window";
  else delete root.dataset.host;
}
