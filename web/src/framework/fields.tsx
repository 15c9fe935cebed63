// The rows and controls of a tool form: a labelled row, groups and switch
// grids, the text, secret, output-folder, cookie-file and number fields.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { ArrowCounterClockwise, CaretDown, Check, Eye, EyeSlash, FolderOpen, Plus, Question, X } from "@phosphor-icons/react";
import { Select as RSelect } from "radix-ui";
import { cn } from "@/lib/cn";
import { t } from "@/i18n";
import { IconButton } from "@/components/ui/button";
import { FlexTextBox, Switch, TextInput, Tooltip, useStableId } from "@/components/ui/controls";
import type { CookieFileSetting } from "@/services/types";
import { openerService } from "@/lib/host";
import { browseDirectory } from "./forms";

export const COOKIE_HELP_URL = "https://kelvaro.app/docs/cookies";
export const ADD_COOKIE_FILE_VALUE = "__add_cookie_file__";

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
    // Runs after every render: an attribute set again to the value it has is
    // still a mutation of the page, which the web view must check styles for.
    if (hint) {
      if (control.getAttribute("aria-describedby") !== hintId) control.setAttribute("aria-describedby", hintId);
    } else if (control.getAttribute("aria-describedby") === hintId) control.removeAttribute("aria-describedby");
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

/** A labelled one-line text field; `onChange` is given the new text. */
export function TextRow({
  label,
  hint,
  id,
  onChange,
  ...input
}: {
  label: ReactNode;
  hint?: ReactNode;
  id: string;
  value: string;
  placeholder?: string;
  disabled?: boolean;
  autoComplete?: string;
  onChange: (value: string) => void;
}) {
  return (
    <FieldRow label={label} hint={hint} htmlFor={id}>
      <TextInput id={id} {...input} onChange={(e) => onChange(e.target.value)} />
    </FieldRow>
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
  }, [value, settled]);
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
