import { useEffect, useLayoutEffect, useRef, useState, type ComponentType, type CSSProperties } from "react";
import { ArrowCircleDown, CaretLeft, CaretRight, GearSix, Stack, type IconProps } from "@phosphor-icons/react";
import { cn } from "@/lib/cn";
import { t } from "@/i18n";
import { readStorage, writeStorage } from "@/lib/storage";
import { SIDEBAR_WIDTH_PROPERTY } from "@/lib/notify";
import { Tooltip } from "@/components/ui/controls";
import { useUpdateStore } from "@/stores/updateStore";
import type { Section } from "./routes";
import { FEATURE_GROUPS } from "@/framework/manifest";
import { FEATURES } from "./features";

export const SIDEBAR_KEY = "kelvaro:sidebar-collapsed";
export const SIDEBAR_WIDTH = { expanded: 240, collapsed: 64 } as const;

export interface NavigationStatus {
  count: number;
  label: string;
  color: "blue" | "yellow" | "green" | string;
}

interface NavEntry {
  section: Section;
  labelKey: string;
  icon: ComponentType<IconProps>;
}

// Tasks first, then each group of features in its manifests' order; Settings
// sits apart in the sidebar's foot.
export const NAV_GROUPS: { id: string; headingKey: string | null; entries: NavEntry[] }[] = [
  { id: "main", headingKey: null, entries: [{ section: "tasks", labelKey: "nav.tasks", icon: Stack }] },
  ...FEATURE_GROUPS.map((group) => ({
    id: group,
    headingKey: `nav.groups.${group}`,
    entries: FEATURES.filter((f) => f.group === group).map((f) => ({ section: f.id, labelKey: f.labelKey, icon: f.icon })),
  })).filter((group) => group.entries.length > 0),
];

export function readSidebarCollapsed(): boolean {
  return readStorage(SIDEBAR_KEY) === "1";
}

export function formatCount(count: number): string {
  return count > 99 ? "99+" : String(count);
}

const STATUS_COLORS: Record<string, string> = {
  blue: "var(--info)",
  yellow: "var(--warning)",
  green: "var(--success)",
};
function statusColor(color: string): string {
  return STATUS_COLORS[color] ?? STATUS_COLORS.blue;
}

function SidebarItem({
  icon: Icon,
  label,
  current,
  collapsed,
  status,
  animateKey,
  onPress,
  className,
  testId,
  wrap,
}: {
  icon: ComponentType<IconProps>;
  label: string;
  current: boolean;
  collapsed: boolean;
  status?: NavigationStatus | null;
  animateKey: number;
  onPress: () => void;
  className?: string;
  testId?: string;
  /** A long label takes a second line instead of being cut (while expanded). */
  wrap?: boolean;
}) {
  const wrapped = wrap && !collapsed;
  const shown = status && status.count > 0 ? status : null;
  const name = shown ? `${label} · ${shown.label}` : label;
  const color = shown ? statusColor(shown.color) : undefined;
  const button = (
    <button
      type="button"
      aria-label={name}
      aria-current={current ? "page" : undefined}
      data-testid={testId}
      onClick={onPress}
      className={cn(
        "group relative flex w-full items-center gap-3 rounded-lg px-[10px] text-sm outline-none transition-colors focus-visible:ring-2 focus-visible:ring-[var(--sidebar-ring)]",
        wrapped ? "min-h-9 py-1.5" : "h-9",
        current
          ? "bg-sidebar-active font-medium text-sidebar-active-foreground"
          : "text-sidebar-foreground hover:bg-sidebar-accent hover:text-sidebar-accent-foreground",
        className,
      )}
    >
      <span className="relative flex h-5 w-5 shrink-0 items-center justify-center">
        <span key={animateKey} className={animateKey > 0 ? "nav-icon-enter flex" : "flex"}>
          <Icon size={20} weight={current ? "fill" : "regular"} aria-hidden />
        </span>
        {collapsed && shown ? (
          <span
            data-testid="nav-status-dot"
            className="absolute -right-1 -top-1 h-2.5 w-2.5 rounded-full ring-2 ring-[var(--sidebar)]"
            style={{ background: color }}
          />
        ) : null}
      </span>
      <span
        className={cn(
          "min-w-0 flex-1 text-left transition-[opacity,transform] sidebar-ease",
          wrapped ? "whitespace-normal break-words leading-snug" : "truncate",
          collapsed ? "pointer-events-none scale-95 opacity-0 duration-[120ms]" : "opacity-100 delay-[70ms] duration-200",
        )}
      >
        {label}
      </span>
      {!collapsed && shown ? (
        <span
          data-testid="nav-status-pill"
          className="nav-status-pill shrink-0 rounded-full px-1.5 text-[11px] font-semibold leading-[18px]"
          style={{ "--pill-color": color } as CSSProperties}
        >
          {formatCount(shown.count)}
        </span>
      ) : null}
    </button>
  );
  return collapsed ? (
    <Tooltip content={name} side="right">
      {button}
    </Tooltip>
  ) : (
    button
  );
}

export function Sidebar({
  section,
  onSelect,
  onOpenAbout,
  statuses,
  activeTasks,
}: {
  section: Section;
  onSelect: (section: Section) => void;
  onOpenAbout: () => void;
  statuses: Partial<Record<Section, NavigationStatus | null>>;
  activeTasks: number;
}) {
  const [collapsed, setCollapsed] = useState(readSidebarCollapsed);
  const [animate, setAnimate] = useState<Partial<Record<string, number>>>({});
  const update = useUpdateStore((s) => s.update);
  const previous = useRef(section);
  useEffect(() => {
    previous.current = section;
  }, [section]);

  const press = (target: Section) => {
    const changes = target !== previous.current;
    const play = target === "settings" || (changes && !(target === "tasks" && activeTasks > 0));
    if (play) setAnimate((a) => ({ ...a, [target]: (a[target] ?? 0) + 1 }));
    onSelect(target);
  };

  const toggle = () => {
    setCollapsed((c) => {
      writeStorage(SIDEBAR_KEY, c ? "0" : "1");
      return !c;
    });
  };

  // The notice area keeps beside the sidebar: it reads the width from the
  // root and follows its change with the same transition.
  const width = collapsed ? SIDEBAR_WIDTH.collapsed : SIDEBAR_WIDTH.expanded;
  useLayoutEffect(() => {
    const root = document.documentElement;
    root.style.setProperty(SIDEBAR_WIDTH_PROPERTY, `${width}px`);
    return () => {
      root.style.removeProperty(SIDEBAR_WIDTH_PROPERTY);
    };
  }, [width]);

  const fade = collapsed ? "pointer-events-none opacity-0 duration-[120ms]" : "opacity-100 delay-[70ms] duration-200";

  return (
    <nav
      aria-label={t("shell.primaryNav")}
      data-collapsed={collapsed ? "true" : "false"}
      className="sidebar-ease flex h-full shrink-0 flex-col overflow-hidden bg-sidebar text-sidebar-foreground transition-[width] duration-[240ms]"
      style={{ width }}
    >
      <div className={cn("flex h-14 shrink-0 items-center gap-2", collapsed ? "justify-center px-0" : "justify-between pl-5 pr-3")}>
        <span className={cn("app-title truncate transition-opacity", fade, collapsed && "hidden")} aria-hidden={collapsed || undefined}>
          Kelvaro
        </span>
        <button
          type="button"
          aria-label={t("shell.sidebarCollapse")}
          aria-expanded={!collapsed}
          onClick={toggle}
          className="flex h-8 w-8 shrink-0 items-center justify-center rounded-md text-sidebar-muted outline-none hover:bg-sidebar-accent hover:text-sidebar-foreground focus-visible:ring-2 focus-visible:ring-[var(--sidebar-ring)]"
        >
          {collapsed ? <CaretRight size={16} /> : <CaretLeft size={16} />}
        </button>
      </div>
      <div className="flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto px-3 pb-3 pt-1">
        {NAV_GROUPS.map((group) => {
          const list = (
            <div className="flex flex-col gap-0.5">
              {group.entries.map((e) => (
                <SidebarItem
                  key={e.section}
                  icon={e.icon}
                  label={t(e.labelKey)}
                  current={section === e.section}
                  collapsed={collapsed}
                  status={statuses[e.section]}
                  animateKey={animate[e.section] ?? 0}
                  onPress={() => press(e.section)}
                />
              ))}
            </div>
          );
          if (!group.headingKey) return <div key={group.id}>{list}</div>;
          const headingId = `nav-group-${group.id}`;
          return (
            <div key={group.id} role="group" aria-labelledby={headingId}>
              <div
                id={headingId}
                className={cn(
                  "mb-1 h-5 truncate px-[10px] text-[11px] font-semibold uppercase tracking-wider text-sidebar-muted transition-opacity",
                  fade,
                )}
              >
                {t(group.headingKey)}
              </div>
              {list}
            </div>
          );
        })}
      </div>
      <div className="flex shrink-0 flex-col gap-0.5 border-t border-sidebar-border px-3 py-3">
        {update ? (
          <SidebarItem
            icon={ArrowCircleDown}
            label={t("settings.about.updateFound", { version: update.latestVersion })}
            current={false}
            collapsed={collapsed}
            animateKey={0}
            onPress={onOpenAbout}
            wrap
            className="hover:bg-[color-mix(in_srgb,var(--success)_12%,transparent)] hover:text-success"
          />
        ) : null}
        <SidebarItem
          icon={GearSix}
          label={t("shell.settings")}
          current={section === "settings"}
          collapsed={collapsed}
          status={statuses.settings}
          animateKey={animate.settings ?? 0}
          onPress={() => press("settings")}
        />
      </div>
    </nav>
  );
}
