import { listen as hostListen, type Unlisten } from "@/lib/host";
import { notify as defaultNotify } from "@/lib/notify";

/** What the core tells of the task history; the message is in the user's language already. */
export interface StoreNotice {
  color: string;
  message: string;
}

export const STORE_NOTICE_EVENT = "task-store-notice";

/**
 * Shows each notice the core gives of the task history: changes that cannot
 * be written for now and are written again, a start that waits for another
 * program to let go of the file. Subscribe before the tasks are first asked
 * for: the notices given while the page was loading come then.
 */
export function listenStoreNotices(
  listen: typeof hostListen = hostListen,
  notify: typeof defaultNotify = defaultNotify,
): Promise<Unlisten | null> {
  return listen<StoreNotice>(STORE_NOTICE_EVENT, (notice) => {
    if (notice && typeof notice.message === "string" && notice.message !== "") {
      notify({ color: notice.color, message: notice.message });
    }
  }).catch(() => null);
}
