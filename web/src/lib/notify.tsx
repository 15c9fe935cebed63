import type { CSSProperties, ReactNode } from "react";
import { Toaster, toast } from "sonner";
import { CheckCircle, Info, Warning, XCircle } from "@phosphor-icons/react";
import { useTheme } from "./theme";

export type NoticeColor = "green" | "teal" | "yellow" | "red" | "blue";
export type NoticeKind = "success" | "warning" | "error" | "info";

export interface NotifyOptions {
  color?: NoticeColor | string;
  title?: string;
  message: string;
  style?: CSSProperties;
}

export const NOTICE_DURATIONS: Record<NoticeKind, number> = {
  success: 3000,
  warning: 5000,
  error: 10000,
  info: 4000,
};

const KIND_COLORS: Record<NoticeKind, string> = {
  success: "var(--success)",
  warning: "var(--warning)",
  error: "var(--destructive)",
  info: "var(--info)",
};

export const MAX_VISIBLE_NOTICES = 4;

/** The root's property that holds the sidebar's current width. */
export const SIDEBAR_WIDTH_PROPERTY = "--sidebar-width";

// Notices sit at the bottom left of the page area, a gap right of the
// sidebar whatever its width, so that none covers a sidebar entry. The
// page area starts at the sidebar's edge; its card sits 16 px above the
// window's bottom.
const NOTICE_GAP = 16;
const NOTICE_OFFSET = {
  left: `calc(var(${SIDEBAR_WIDTH_PROPERTY}, 0px) + ${NOTICE_GAP}px)`,
  bottom: 2 * NOTICE_GAP,
};

export function noticeKind(color: string | undefined): NoticeKind {
  switch (color) {
    case "green":
    case "teal":
      return "success";
    case "yellow":
      return "warning";
    case "red":
      return "error";
    default:
      return "info";
  }
}

function kindIcon(kind: NoticeKind): ReactNode {
  const props = { size: 20, weight: "fill" as const, color: KIND_COLORS[kind], "aria-hidden": true };
  switch (kind) {
    case "success":
      return <CheckCircle {...props} />;
    case "warning":
      return <Warning {...props} />;
    case "error":
      return <XCircle {...props} />;
    default:
      return <Info {...props} />;
  }
}

/** Shows one notice. Texts are rendered as text, never as markup. */
export function notify(options: NotifyOptions): string | number {
  const kind = noticeKind(options.color);
  const style: CSSProperties = { ...options.style, borderLeft: `2px solid ${KIND_COLORS[kind]}` };
  const title = options.title ?? options.message;
  const description = options.title !== undefined ? options.message : undefined;
  return toast(title, {
    description,
    duration: NOTICE_DURATIONS[kind],
    icon: kindIcon(kind),
    style,
    closeButton: true,
    className: `kelvaro-notice kelvaro-notice-${kind}`,
  });
}

export function NoticeArea() {
  const { resolvedColorScheme } = useTheme();
  return (
    <Toaster
      position="bottom-left"
      visibleToasts={MAX_VISIBLE_NOTICES}
      offset={NOTICE_OFFSET}
      mobileOffset={NOTICE_OFFSET}
      theme={resolvedColorScheme}
      closeButton
      toastOptions={{
        style: {
          background: "var(--popover)",
          color: "var(--popover-foreground)",
          border: "1px solid var(--border)",
        },
      }}
    />
  );
}
