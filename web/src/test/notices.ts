import { vi } from "vitest";
import * as notifyModule from "@/lib/notify";

/** Replaces `notify` for one test; the notices it was given, in order. */
export function captureNotices(): notifyModule.NotifyOptions[] {
  const notices: notifyModule.NotifyOptions[] = [];
  vi.spyOn(notifyModule, "notify").mockImplementation((o) => {
    notices.push(o);
    return notices.length;
  });
  return notices;
}
