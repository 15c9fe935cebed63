// The frame of a tool page: its sticky toolbar with the missing-tool badge
// and the page's actions, the cards its sections sit in, and the error block
// of its flow.
import { useLayoutEffect, useRef, type ReactNode } from "react";
import { CaretDown, CircleNotch, Play, SlidersHorizontal } from "@phosphor-icons/react";
import { cn } from "@/lib/cn";
import { t } from "@/i18n";
import { Button } from "@/components/ui/button";
import { Badge, Card, Collapse, Tooltip, useStableId } from "@/components/ui/controls";
import { CommandTexts } from "./commandPanel";
import type { ToolPageProps } from "./pageContract";

export function PageToolbar({ active, children }: { active: boolean; children: ReactNode }) {
  if (!active) return null;
  // Translucent over a blur of what scrolls under it; opaque in the window,
  // which draws no blur (the text under it would show through).
  return (
    <div className="sticky top-0 z-20 -mx-6 -mt-6 mb-4 flex items-center justify-end gap-2 border-b border-border bg-card/80 px-6 py-3 backdrop-blur window:bg-card window:backdrop-blur-none">
      {children}
    </div>
  );
}

/** The toolbar of a tool page: the missing-dependency badge, then the page's own actions. */
export function ToolPageToolbar({
  active,
  dependencyLabels,
  onOpenDependencies,
  children,
}: {
  active: boolean;
  dependencyLabels: string[];
  onOpenDependencies?: () => void;
  children?: ReactNode;
}) {
  return (
    <PageToolbar active={active}>
      <MissingDependencyBadge labels={dependencyLabels} onOpen={onOpenDependencies} />
      {children}
    </PageToolbar>
  );
}

export function MissingDependencyBadge({ labels, onOpen }: { labels: string[]; onOpen?: () => void }) {
  if (labels.length === 0 || !onOpen) return null;
  return (
    <Tooltip content={t("deps.badgeTooltip")}>
      <button type="button" onClick={onOpen} className="mr-auto rounded-full outline-none focus-visible:ring-2 focus-visible:ring-ring">
        <Badge variant="error">{t("deps.missingBadge", { names: labels.join(", ") })}</Badge>
      </button>
    </Tooltip>
  );
}

/**
 * A tool page: its toolbar (the missing-tool badge, then `actions`) over its
 * sections. The command panels inside take their labels from the texts
 * `<feature>.command.*` of the feature named.
 */
export function ToolPageFrame({
  page,
  feature,
  testId,
  actions,
  children,
}: {
  page: Pick<ToolPageProps, "active" | "dependencyLabels" | "onOpenDependencies">;
  feature?: string;
  testId?: string;
  actions?: ReactNode;
  children?: ReactNode;
}) {
  return (
    <CommandTexts.Provider value={feature ?? null}>
      <div className="flex flex-col gap-4" data-testid={testId}>
        <ToolPageToolbar active={page.active} dependencyLabels={page.dependencyLabels} onOpenDependencies={page.onOpenDependencies}>
          {actions}
        </ToolPageToolbar>
        {children}
      </div>
    </CommandTexts.Provider>
  );
}

export function SubmitButton({
  label,
  busy,
  disabled,
  disabledReason,
  onClick,
}: {
  label: string;
  busy?: boolean;
  disabled?: boolean;
  /** What the tooltip of the disabled button says; by default that the preview is awaited. */
  disabledReason?: string | null;
  onClick: () => void;
}) {
  const button = (
    <Button
      onClick={onClick}
      disabled={disabled || busy}
      aria-busy={busy || undefined}
      leftIcon={busy ? <CircleNotch size={16} className="kelvaro-spin" /> : <Play size={16} weight="fill" />}
    >
      {label}
    </Button>
  );
  if (disabled && !busy)
    return (
      <Tooltip content={disabledReason || t("common.submitWaitingPreview")}>
        <span tabIndex={0}>{button}</span>
      </Tooltip>
    );
  return button;
}

export function SectionCard({
  icon,
  title,
  description,
  action,
  opened,
  onToggle,
  children,
  className,
}: {
  icon?: ReactNode;
  title?: ReactNode;
  description?: ReactNode;
  action?: ReactNode;
  opened?: boolean;
  onToggle?: () => void;
  children?: ReactNode;
  className?: string;
}) {
  const bodyId = useStableId("section-body");
  if (!title) return <Card padding="lg" className={className}>{children}</Card>;
  const collapsible = opened !== undefined && onToggle !== undefined;
  const header = (
    <>
      {icon ? <span className="text-muted-foreground">{icon}</span> : null}
      <span className="flex min-w-0 flex-col text-left">
        <span className="truncate text-[15px] font-semibold">{title}</span>
        {description ? <span className="text-xs text-muted-foreground">{description}</span> : null}
      </span>
    </>
  );
  return (
    <Card className={className}>
      <div className="flex items-center gap-3 px-5 py-4">
        {collapsible ? (
          <button
            type="button"
            aria-expanded={opened}
            aria-controls={bodyId}
            onClick={onToggle}
            className="flex min-w-0 flex-1 items-center gap-3 rounded-md outline-none focus-visible:ring-2 focus-visible:ring-ring"
          >
            {header}
            <CaretDown
              size={14}
              className={cn("ml-1 shrink-0 text-muted-foreground transition-transform duration-200", opened && "rotate-180")}
            />
          </button>
        ) : (
          <div className="flex min-w-0 flex-1 items-center gap-3">{header}</div>
        )}
        {action ? <div className="flex shrink-0 items-center gap-2">{action}</div> : null}
      </div>
      {collapsible ? (
        <Collapse opened={opened} id={bodyId}>
          <div className="px-5 pb-5">{children}</div>
        </Collapse>
      ) : (
        <div className="px-5 pb-5">{children}</div>
      )}
    </Card>
  );
}

/**
 * The advanced card of a tool page: folded under its title, with the expert
 * badge beside it while the command line is the one typed by hand.
 */
export function AdvancedCard({
  title,
  expertBadge,
  opened,
  onOpenedChange,
  children,
}: {
  title: string;
  /** The badge's text, shown only in expert mode. */
  expertBadge?: string | null;
  opened: boolean;
  onOpenedChange: (opened: boolean) => void;
  children?: ReactNode;
}) {
  return (
    <SectionCard
      icon={<SlidersHorizontal size={18} />}
      title={title}
      action={expertBadge ? <Badge variant="warning">{expertBadge}</Badge> : null}
      opened={opened}
      onToggle={() => onOpenedChange(!opened)}
    >
      {children}
    </SectionCard>
  );
}

// Whether all of an element is in sight: each of its corners is on screen
// and is not covered by something else (the page's sticky toolbar, a notice).
function wholeInSight(element: HTMLElement): boolean {
  if (typeof document.elementFromPoint !== "function") return false;
  const r = element.getBoundingClientRect();
  const dx = Math.min(2, r.width / 2);
  const dy = Math.min(2, r.height / 2);
  return [
    [r.left + dx, r.top + dy],
    [r.right - dx, r.top + dy],
    [r.left + dx, r.bottom - dy],
    [r.right - dx, r.bottom - dy],
  ].every(([x, y]) => {
    const hit = document.elementFromPoint(x, y);
    return hit !== null && element.contains(hit);
  });
}

/** Brings an element to the middle of its scrolling area unless all of it is in sight already. */
export function revealElement(element: HTMLElement) {
  if (!wholeInSight(element)) element.scrollIntoView?.({ block: "center", inline: "nearest" });
}

/**
 * An error in the page's flow, under a title. One that the user's action
 * caused (`reveal`) is brought into view when it appears or its text
 * changes, as a form shows its first invalid field: the block may be drawn
 * far from the button that was pressed. An error that comes while the user
 * types stays where it is, so that the field being typed in keeps its place.
 */
export function ErrorBlock({ title, message, reveal = false }: { title: ReactNode; message: string; reveal?: boolean }) {
  const block = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (reveal && block.current) revealElement(block.current);
  }, [reveal, message]);
  return (
    <div ref={block} role="alert" className="rounded-md border border-destructive/40 bg-destructive/5 px-3 py-2 text-sm">
      <p className="font-semibold text-destructive">{title}</p>
      <p className="whitespace-pre-wrap">{message}</p>
    </div>
  );
}
