import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import {
  ArrowCounterClockwise,
  CaretDown,
  Check,
  CircleNotch,
  Copy,
  Eye,
  EyeSlash,
  FolderOpen,
  PencilSimple,
  Play,
  Plus,
  Question,
  X,
} from "@phosphor-icons/react";
import { Select as RSelect } from "radix-ui";
import { cn } from "@/lib/cn";
import { t } from "@/i18n";
import { Button, IconButton } from "@/components/ui/button";
import { Badge, Card, Collapse, FlexTextBox, Switch, TextArea, TextInput, Tooltip, useStableId } from "@/components/ui/controls";
import type { CookieFileSetting, PreviewResult } from "@/services/types";
import { openerService } from "@/lib/host";
import type { CommandPreview } from "./commandPreview";
import { browseDirectory } from "./forms";

export const COOKIE_HELP_URL = "https://kelvaro.app/docs/cookies";
export const ADD_COOKIE_FILE_VALUE = "__add_cookie_file__";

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

export function FieldRow({
  label,
  description,
  hint,
  children,
  htmlFor,
}: {
  label: ReactNode;
  description?: ReactNode;
  hint?: ReactNode;
  children: ReactNode;
  htmlFor?: string;
}) {
  const hintId = useStableId("hint");
  const controlArea = useRef<HTMLDivElement>(null);
  // The hint describes the control itself: the element the label is bound to,
  // else the first form control of the row (a drop-down's trigger, say).
  useEffect(() => {
    const area = controlArea.current;
    if (!area) return;
    const bound = htmlFor ? document.getElementById(htmlFor) : null;
    const control =
      (bound && area.contains(bound) ? bound : null) ??
      area.querySelector<HTMLElement>("input:not([type=hidden]), textarea, select, [role=combobox]");
    if (!control) return;
    if (hint) control.setAttribute("aria-describedby", hintId);
    else if (control.getAttribute("aria-describedby") === hintId) control.removeAttribute("aria-describedby");
  });
  return (
    <div className="flex items-start gap-4 py-2">
      <div className="w-40 shrink-0 pt-2">
        <label
          htmlFor={htmlFor}
          className="text-sm font-medium"
          onClick={(e) => {
            // A bound button (a drop-down's trigger) is focused, not pressed:
            // its label only names it.
            const bound = htmlFor ? document.getElementById(htmlFor) : null;
            if (bound && bound.tagName === "BUTTON") {
              e.preventDefault();
              bound.focus();
            }
          }}
        >
          {label}
        </label>
        {description ? <p className="mt-0.5 text-xs text-muted-foreground">{description}</p> : null}
      </div>
      <div ref={controlArea} className="min-w-0 flex-1">
        {children}
        {hint ? (
          <p id={hintId} className="mt-1 text-xs text-muted-foreground">
            {hint}
          </p>
        ) : null}
      </div>
    </div>
  );
}

export function FieldGroup({ title, children }: { title: ReactNode; children: ReactNode }) {
  const id = useStableId("group");
  return (
    <div role="group" aria-labelledby={id} className="rounded-lg border border-border p-4">
      <div id={id} className="mb-2 text-[13px] font-semibold text-muted-foreground">
        {title}
      </div>
      {children}
    </div>
  );
}

export interface SwitchGridItem {
  key: string;
  label: string;
  checked: boolean;
  onToggle: (v: boolean) => void;
}

export function SwitchGrid({ items, columns = 4, disabled }: { items: SwitchGridItem[]; columns?: number; disabled?: boolean }) {
  return (
    <div className="@container">
      <div
        className={cn(
          "grid grid-cols-1 gap-2",
          columns >= 2 && "@[20rem]:grid-cols-2",
          columns >= 3 && "@[30rem]:grid-cols-3",
          columns >= 4 && "@[40rem]:grid-cols-4",
        )}
      >
        {items.map((item) => (
          <div
            key={item.key}
            onClick={() => !disabled && item.onToggle(!item.checked)}
            className={cn(
              "flex min-h-10 items-center justify-between gap-2 rounded-md border border-border px-3 py-2 text-sm",
              disabled ? "opacity-50" : "cursor-pointer hover:bg-secondary",
            )}
          >
            <span className="min-w-0 break-words leading-5">{item.label}</span>
            <span className="flex shrink-0" onClick={(e) => e.stopPropagation()}>
              <Switch checked={item.checked} onCheckedChange={item.onToggle} label={item.label} disabled={disabled} />
            </span>
          </div>
        ))}
      </div>
    </div>
  );
}

export function SecretInput(props: React.InputHTMLAttributes<HTMLInputElement>) {
  const [shown, setShown] = useState(false);
  return (
    <div className="relative">
      <TextInput {...props} type={shown ? "text" : "password"} className={cn("pr-9", props.className)} />
      <button
        type="button"
        aria-label={shown ? t("common.hideValue") : t("common.showValue")}
        onClick={() => setShown((s) => !s)}
        className="absolute right-1 top-1/2 flex h-7 w-7 -translate-y-1/2 items-center justify-center rounded text-muted-foreground hover:text-foreground"
      >
        {shown ? <EyeSlash size={16} /> : <Eye size={16} />}
      </button>
    </div>
  );
}

export function OutputDirectoryField({
  value,
  placeholder,
  disabled,
  onChange,
  onBrowse,
  resolveDefault,
  id,
}: {
  value: string;
  placeholder?: string;
  disabled?: boolean;
  onChange: (v: string) => void;
  onBrowse: () => void;
  resolveDefault?: () => Promise<string | null>;
  id?: string;
}) {
  return (
    <div className="flex items-center gap-2">
      <FlexTextBox>
        <TextInput id={id} value={value} placeholder={placeholder} disabled={disabled} onChange={(e) => onChange(e.target.value)} />
      </FlexTextBox>
      {resolveDefault ? (
        <Tooltip content={t("common.restoreDefault")}>
          <IconButton
            label={t("common.restoreDefault")}
            icon={<ArrowCounterClockwise size={16} />}
            disabled={disabled}
            onClick={() => {
              void resolveDefault().then((p) => {
                if (p) onChange(p);
              });
            }}
          />
        </Tooltip>
      ) : null}
      <Tooltip content={t("common.selectOutputDirectory")}>
        <IconButton label={t("common.selectOutputDirectory")} icon={<FolderOpen size={16} />} disabled={disabled} onClick={onBrowse} />
      </Tooltip>
    </div>
  );
}

/** The output-folder row of a tool page; its folder dialog starts at the current value. */
export function OutputDirectoryRow({
  id,
  value,
  hint,
  placeholder,
  disabled,
  onChange,
  resolveDefault,
}: {
  id: string;
  value: string;
  hint: ReactNode;
  placeholder?: string;
  disabled?: boolean;
  onChange: (v: string) => void;
  resolveDefault?: () => Promise<string | null>;
}) {
  return (
    <FieldRow label={t("common.outputDirectory")} hint={hint} htmlFor={id}>
      <OutputDirectoryField
        id={id}
        value={value}
        placeholder={placeholder}
        disabled={disabled}
        onChange={onChange}
        onBrowse={() => browseDirectory(value, onChange)}
        resolveDefault={resolveDefault}
      />
    </FieldRow>
  );
}

export function CookieFileField({
  id,
  value,
  options,
  disabled,
  onChange,
  onBrowse,
  verify,
  onAddCookieFile,
}: {
  /** The drop-down's trigger, for the row's label. */
  id?: string;
  value: string;
  options: CookieFileSetting[];
  disabled?: boolean;
  onChange: (v: string) => void;
  onBrowse: () => void;
  verify?: ReactNode;
  onAddCookieFile?: () => void;
}) {
  const known = options.some((o) => o.path === value);
  return (
    <div className="flex items-center gap-2">
      <RSelect.Root
        value={value || undefined}
        disabled={disabled}
        onValueChange={(v) => {
          if (v === ADD_COOKIE_FILE_VALUE) onAddCookieFile?.();
          else onChange(v);
        }}
      >
        <RSelect.Trigger id={id} className="flex h-9 w-full min-w-0 items-center justify-between gap-2 rounded-md border border-input bg-card px-3 text-sm data-[placeholder]:text-muted-foreground disabled:opacity-50">
          <span className="truncate">
            <RSelect.Value placeholder={t("common.cookieFilePlaceholder")} />
          </span>
          <CaretDown size={14} className="opacity-60" />
        </RSelect.Trigger>
        <RSelect.Portal>
          <RSelect.Content position="popper" sideOffset={4} className="kelvaro-select-content z-[60] max-h-72 min-w-[max(8rem,var(--radix-select-trigger-width))] overflow-hidden rounded-md border border-border bg-popover text-popover-foreground shadow-lg">
            <RSelect.Viewport className="p-1">
              {options.map((o, i) => (
                <RSelect.Item key={`${o.path}-${i}`} value={o.path} className="relative flex h-8 items-center rounded-sm pl-2 pr-8 text-sm outline-none data-[highlighted]:bg-accent data-[highlighted]:text-accent-foreground">
                  <RSelect.ItemText>{o.alias}</RSelect.ItemText>
                  <RSelect.ItemIndicator className="absolute right-2">
                    <Check size={14} />
                  </RSelect.ItemIndicator>
                </RSelect.Item>
              ))}
              {value && !known ? (
                <RSelect.Item value={value} className="relative flex h-8 items-center rounded-sm pl-2 pr-8 text-sm outline-none data-[highlighted]:bg-accent data-[highlighted]:text-accent-foreground">
                  <RSelect.ItemText>
                    <span className="block max-w-[24rem] truncate">{value}</span>
                  </RSelect.ItemText>
                  <RSelect.ItemIndicator className="absolute right-2">
                    <Check size={14} />
                  </RSelect.ItemIndicator>
                </RSelect.Item>
              ) : null}
              {onAddCookieFile ? (
                <>
                  <RSelect.Separator className="my-1 h-px bg-border" />
                  <RSelect.Item value={ADD_COOKIE_FILE_VALUE} className="flex h-8 items-center gap-2 rounded-sm px-2 text-sm outline-none data-[highlighted]:bg-accent data-[highlighted]:text-accent-foreground">
                    <Plus size={14} />
                    <RSelect.ItemText>{t("common.addCookieFileInSettings")}</RSelect.ItemText>
                  </RSelect.Item>
                </>
              ) : null}
            </RSelect.Viewport>
          </RSelect.Content>
        </RSelect.Portal>
      </RSelect.Root>
      {verify}
      <Tooltip content={t("common.cookieHelp")}>
        <IconButton label={t("common.cookieHelp")} icon={<Question size={16} />} disabled={disabled} onClick={() => void openerService.openUrl(COOKIE_HELP_URL).catch(() => {})} />
      </Tooltip>
      <Tooltip content={t("common.selectCookieFile")}>
        <IconButton label={t("common.selectCookieFile")} icon={<FolderOpen size={16} />} disabled={disabled} onClick={onBrowse} />
      </Tooltip>
      {value ? (
        <Tooltip content={t("common.clear")}>
          <IconButton label={t("common.clear")} icon={<X size={16} />} disabled={disabled} onClick={() => onChange("")} />
        </Tooltip>
      ) : null}
    </div>
  );
}

/** While typing, every parsable number is passed on; on blur it is clamped. */
export function NumberField({
  value,
  min,
  max,
  disabled,
  onChange,
  id,
  placeholder,
}: {
  value: number | null | undefined;
  min?: number;
  max?: number;
  disabled?: boolean;
  onChange: (v: number | null) => void;
  id?: string;
  placeholder?: string;
}) {
  const shown = (v: number | null | undefined) => (v === null || v === undefined ? "" : String(v));
  const [text, setText] = useState(shown(value));
  const focused = useRef(false);
  // Bumped on every blur, so that the box shows what the page holds once the
  // edit is over, even when that value did not change (an emptied field whose
  // default was already in the form).
  const [settled, setSettled] = useState(0);
  useEffect(() => {
    if (!focused.current) setText(shown(value));
  }, [value, settled]); // eslint-disable-line react-hooks/exhaustive-deps
  return (
    <TextInput
      id={id}
      inputMode="decimal"
      value={text}
      disabled={disabled}
      placeholder={placeholder}
      onFocus={() => (focused.current = true)}
      onChange={(e) => {
        setText(e.target.value);
        const trimmed = e.target.value.trim();
        if (trimmed === "") return;
        const n = Number(trimmed);
        if (Number.isFinite(n)) onChange(n);
      }}
      onBlur={() => {
        focused.current = false;
        setSettled((n) => n + 1);
        const trimmed = text.trim();
        const n = Number(trimmed);
        if (trimmed === "" || !Number.isFinite(n)) {
          onChange(null);
          return;
        }
        let c = n;
        if (min !== undefined) c = Math.max(min, c);
        if (max !== undefined) c = Math.min(max, c);
        onChange(c);
      }}
    />
  );
}

export function PreviewPanel({ display, error }: { display?: string | null; error?: string | null }) {
  return (
    <div aria-live="polite" className="rounded-md bg-secondary px-3 py-2">
      {error ? (
        <p className="text-sm text-destructive">{error}</p>
      ) : (
        <pre className="whitespace-pre-wrap break-all font-mono text-[12.5px] leading-5 text-foreground">
          {display || t("common.previewEmpty")}
        </pre>
      )}
    </div>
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

export interface CommandPanelLabels {
  previewTitle: string;
  expertTitle: string;
  restoreForm: string;
  editCommand: string;
  expertWarning: string;
}

export function CommandPanel({
  labels,
  expertText,
  preview,
  previewError,
  onEnterExpert,
  onExitExpert,
  onExpertTextChange,
}: {
  labels: CommandPanelLabels;
  expertText: string | null;
  preview: PreviewResult | null;
  previewError: string | null;
  onEnterExpert: () => void;
  onExitExpert: () => void;
  onExpertTextChange: (text: string) => void;
}) {
  const area = useRef<HTMLTextAreaElement>(null);
  const edit = useRef<HTMLButtonElement>(null);
  const wasExpert = useRef(expertText !== null);
  useEffect(() => {
    const isExpert = expertText !== null;
    if (isExpert && !wasExpert.current) area.current?.focus();
    if (!isExpert && wasExpert.current) edit.current?.focus();
    wasExpert.current = isExpert;
  }, [expertText]);
  if (expertText === null) {
    const canEdit = preview !== null;
    return (
      <div className="flex flex-col gap-2">
        <div className="flex items-center justify-between">
          <span className="text-sm font-medium">{labels.previewTitle}</span>
          <Tooltip content={canEdit ? labels.editCommand : (previewError ?? t("common.submitWaitingPreview"))}>
            <span tabIndex={canEdit ? -1 : 0}>
              <IconButton ref={edit} size="sm" variant="ghost" label={labels.editCommand} icon={<PencilSimple size={16} />} disabled={!canEdit} onClick={onEnterExpert} />
            </span>
          </Tooltip>
        </div>
        <PreviewPanel display={preview?.display} error={previewError} />
      </div>
    );
  }
  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-center justify-between">
        <span className="text-sm font-medium">{labels.expertTitle}</span>
        <Tooltip content={labels.restoreForm}>
          <IconButton size="sm" variant="ghost" label={labels.restoreForm} icon={<ArrowCounterClockwise size={16} />} onClick={onExitExpert} />
        </Tooltip>
      </div>
      <p className="text-xs text-warning">{labels.expertWarning}</p>
      <TextArea ref={area} autosize rows={4} value={expertText} onChange={(e) => onExpertTextChange(e.target.value)} className="font-mono text-[12.5px]" spellCheck={false} />
    </div>
  );
}

/** The command panel wired to a page's command preview: its preview, expert text and mode switches. */
export function PreviewCommandPanel({ labels, preview }: { labels: CommandPanelLabels; preview: CommandPreview }) {
  return (
    <CommandPanel
      labels={labels}
      expertText={preview.expertText}
      preview={preview.preview}
      previewError={preview.previewError}
      onEnterExpert={preview.enterExpert}
      onExitExpert={() => preview.setExpertText(null)}
      onExpertTextChange={(text) => preview.setExpertText(text)}
    />
  );
}

/** How long a copy shows its check mark and the tooltip "Copied". */
export const COPIED_FEEDBACK_MS = 2000;

export function CopyButton({ value, label }: { value: string; label: string }) {
  const [copied, setCopied] = useState(false);
  // What hover and focus would show; a copy holds the tooltip open over it,
  // since a press closes the tooltip and a quick click comes before the
  // hover delay has opened it.
  const [hoverOpen, setHoverOpen] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const endFeedback = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    setCopied(false);
  };
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  return (
    <Tooltip
      content={copied ? t("common.copied") : label}
      open={copied || hoverOpen}
      onOpenChange={setHoverOpen}
      // Escape closes the tooltip first, as with any tooltip; a second one
      // reaches the dialog around it.
      onEscapeKeyDown={endFeedback}
    >
      <IconButton
        size="sm"
        variant="ghost"
        label={label}
        icon={copied ? <Check size={16} className="text-success" /> : <Copy size={16} />}
        onClick={() => {
          navigator.clipboard?.writeText(value).then(
            () => {
              setCopied(true);
              if (timer.current) clearTimeout(timer.current);
              timer.current = setTimeout(endFeedback, COPIED_FEEDBACK_MS);
            },
            () => {},
          );
        }}
      />
    </Tooltip>
  );
}
