import { describe, expect, it, vi } from "vitest";
import type { listen as hostListen } from "@/lib/host";
import { listenStoreNotices, STORE_NOTICE_EVENT } from "./storeNotices";

function fakeListen() {
  const handlers = new Map<string, (p: unknown) => void>();
  const listen = vi.fn(async (event: string, h: (p: unknown) => void) => {
    handlers.set(event, h);
    return () => handlers.delete(event);
  });
  return { handlers, listen: listen as unknown as typeof hostListen };
}

describe("listenStoreNotices", () => {
  it("shows each notice of the task history as it comes, and nothing for a payload without a message", async () => {
    const host = fakeListen();
    const notify = vi.fn(() => 1);
    const un = await listenStoreNotices(host.listen, notify);
    const deliver = host.handlers.get(STORE_NOTICE_EVENT)!;
    const cases: [unknown, number][] = [
      [{ color: "yellow", message: "Changes cannot be written for now" }, 1],
      [{ color: "green", message: "Written again" }, 2],
      [null, 2],
      [{ color: "yellow" }, 2],
      [{ color: "yellow", message: "" }, 2],
    ];
    for (const [payload, count] of cases) {
      deliver(payload);
      expect(notify).toHaveBeenCalledTimes(count);
    }
    expect(notify.mock.calls.map((c) => (c as unknown[])[0])).toEqual([
      { color: "yellow", message: "Changes cannot be written for now" },
      { color: "green", message: "Written again" },
    ]);
    un?.();
    expect(host.handlers.has(STORE_NOTICE_EVENT)).toBe(false);
  });

  it("resolves to null where the page has no host", async () => {
    const listen = vi.fn(async () => {
      throw "The application host is not available";
    }) as unknown as typeof hostListen;
    await expect(listenStoreNotices(listen, vi.fn())).resolves.toBeNull();
  });
});
