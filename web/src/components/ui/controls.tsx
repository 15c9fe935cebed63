import {
  forwardRef,
  memo,
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  useState,
  type InputHTMLAttributes,
  type KeyboardEvent,
  type ReactNode,
  type TextareaHTMLAttributes,
} from "react";
import { Checkbox as RCheckbox, ScrollArea as RScrollArea, Select as RSelect, Switch as RSwitch, Tooltip as RTooltip } from "radix-ui";
import { CaretDown, Check, Minus } from "@phosphor-icons/react";
import { cn } from "@/lib/cn";
import { useLatestHandlers } from "./latestHandlers";

const focusRing = "outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-1 focus-visible:ring-offset-background";

export type BadgeVariant = "default" | "primary" | "solid" | "success" | "warning" | "error";
const badgeVariants: Record<BadgeVariant, string> = {
  default: "bg-secondary text-secondary-foreground",
  primary: "bg-accent text-accent-foreground",
  solid: "bg-primary text-primary-foreground",
  success: "text-success bg-[color-mix(in_srgb,var(--success)_10%,transparent)]",
  warning: "text-warning bg-[color-mix(in_srgb,var(--warning)_10%,transparent)]",
  error: "text-destructive bg-[color-mix(in_srgb,var(--destructive)_10%,transparent)]",
};

export function Badge({
  variant = "default",
  className,
  children,
  ...rest
}: { variant?: BadgeVariant; className?: string; children: ReactNode } & React.HTMLAttributes<HTMLSpanElement>) {
  return (
    <span
      className={cn(
        "inline-flex items-center gap-1 rounded-full px-2 py-0.5 text-xs font-medium leading-4 whitespace-nowrap",
        badgeVariants[variant],
        className,
      )}
      {...rest}
    >
      {children}
    </span>
  );
}

type TextInputProps = InputHTMLAttributes<HTMLInputElement> & { invalid?: boolean };

const PlainTextInput = memo(
  forwardRef<HTMLInputElement, TextInputProps>(function PlainTextInput({ className, invalid, ...rest }, ref) {
    return (
      <input
        ref={ref}
        aria-invalid={invalid || undefined}
        className={cn(
          "h-9 w-full min-w-0 rounded-md border border-input bg-card px-3 text-sm text-foreground placeholder:text-muted-foreground disabled:cursor-not-allowed disabled:opacity-50",
          "outline-none focus-visible:border-ring focus-visible:ring-2 focus-visible:ring-ring/30",
          invalid && "border-destructive",
          className,
        )}
        {...rest}
      />
    );
  }),
);

/**
 * A text field that renders its input again only when something other than
 * its handlers changed (see useLatestHandlers). React writes an input's name
 * attribute twice every time it renders the input (blank, then its own or
 * none): a page with a dozen fields paid for two dozen attribute changes per
 * key in fields nobody was typing into.
 */
export const TextInput = forwardRef<HTMLInputElement, TextInputProps>(function TextInput(props, ref) {
  return <PlainTextInput ref={ref} {...useLatestHandlers(props)} />;
});

/**
 * The slot of a text field that shares a flex row with other controls: it
 * takes the row's free width, and the field sits in it as a plain block.
 * A field that is itself a flex item costs WebKitGTK a layout and repaint of
 * its whole row on every keystroke (several times what a plain field costs),
 * and on a busy machine the typed text then falls behind the keys.
 */
export function FlexTextBox({ className, children }: { className?: string; children: ReactNode }) {
  return <div className={cn("min-w-0 flex-1", className)}>{children}</div>;
}

export const TextArea = forwardRef<
  HTMLTextAreaElement,
  TextareaHTMLAttributes<HTMLTextAreaElement> & { autosize?: boolean; invalid?: boolean }
>(function TextArea({ className, autosize, invalid, value, ...rest }, ref) {
  const inner = useRef<HTMLTextAreaElement | null>(null);
  const fitted = useRef<string | null>(null);
  // Grows with its text (at least 80 px). Measuring from "auto" lays out the
  // whole page around the field, which on every keystroke cost WebKitGTK
  // several times what a plain field costs and kept the window busy seconds
  // after the last key; a text that only grew at its end cannot need less
  // height, so then the field's own height is read and changed only when
  // the text has outgrown it.
  useLayoutEffect(() => {
    const el = inner.current;
    if (!autosize || !el) return;
    const text = el.value;
    const grown = fitted.current !== null && text.startsWith(fitted.current);
    fitted.current = text;
    if (grown) {
      const needed = Math.max(80, el.scrollHeight);
      if (needed > el.offsetHeight) el.style.height = `${needed}px`;
      return;
    }
    el.style.height = "auto";
    el.style.height = `${Math.max(80, el.scrollHeight)}px`;
  }, [autosize, value]);
  return (
    <textarea
      ref={(el) => {
        inner.current = el;
        if (typeof ref === "function") ref(el);
        else if (ref) ref.current = el;
      }}
      value={value}
      aria-invalid={invalid || undefined}
      className={cn(
        "min-h-20 w-full rounded-md border border-input bg-card px-3 py-2 text-sm text-foreground placeholder:text-muted-foreground disabled:cursor-not-allowed disabled:opacity-50",
        "outline-none focus-visible:border-ring focus-visible:ring-2 focus-visible:ring-ring/30",
        autosize && "resize-none overflow-hidden",
        invalid && "border-destructive",
        className,
      )}
      {...rest}
    />
  );
});

export type ProgressColor = "primary" | "success" | "warning" | "destructive" | "muted";
const progressColors: Record<ProgressColor, string> = {
  primary: "var(--primary)",
  success: "var(--success)",
  warning: "var(--warning)",
  destructive: "var(--destructive)",
  muted: "color-mix(in srgb, var(--muted-foreground) 60%, transparent)",
};

const PROGRESS_STYLE_ID = "kelvaro-progress-indeterminate-style";
function ensureIndeterminateStyle() {
  if (typeof document === "undefined" || document.getElementById(PROGRESS_STYLE_ID)) return;
  const style = document.createElement("style");
  style.id = PROGRESS_STYLE_ID;
  style.textContent =
    "@keyframes kelvaro-progress-indeterminate{from{transform:translateX(-100%)}to{transform:translateX(300%)}}" +
    ".kelvaro-progress-indeterminate-bar{animation:kelvaro-progress-indeterminate 1.4s ease-in-out infinite}" +
    "@media (prefers-reduced-motion: reduce){.kelvaro-progress-indeterminate-bar{animation:none}}";
  document.head.appendChild(style);
}

export function ProgressBar({
  value,
  color = "primary",
  indeterminate,
  label,
  className,
}: {
  value?: number;
  color?: ProgressColor;
  indeterminate?: boolean;
  label?: string;
  className?: string;
}) {
  useEffect(() => {
    if (indeterminate) ensureIndeterminateStyle();
  }, [indeterminate]);
  const clamped = Math.min(100, Math.max(0, Number.isFinite(value) ? (value as number) : 0));
  return (
    <div
      role="progressbar"
      aria-label={label}
      aria-valuemin={indeterminate ? undefined : 0}
      aria-valuemax={indeterminate ? undefined : 100}
      aria-valuenow={indeterminate ? undefined : Math.round(clamped)}
      className={cn("relative h-1.5 w-full overflow-hidden rounded-full bg-secondary", className)}
    >
      {indeterminate ? (
        <div
          className="kelvaro-progress-indeterminate-bar absolute inset-y-0 left-0 w-1/3 rounded-full"
          style={{ background: progressColors[color] }}
        />
      ) : (
        // A full-width fill slid into place: a change of value moves a layer
        // of its own and repaints nothing (a width would lay out and repaint
        // the card at every step of its transition).
        <div
          className="h-full w-full rounded-full transition-transform duration-300"
          style={{ transform: `translateX(${clamped - 100}%)`, background: progressColors[color] }}
        />
      )}
    </div>
  );
}

export function Separator({ vertical, className }: { vertical?: boolean; className?: string }) {
  return (
    <div
      role="separator"
      aria-orientation={vertical ? "vertical" : "horizontal"}
      className={cn(vertical ? "w-px self-stretch" : "h-px w-full", "bg-border", className)}
    />
  );
}

type SwitchProps = {
  checked: boolean;
  onCheckedChange: (v: boolean) => void;
  label?: string;
  disabled?: boolean;
  id?: string;
};

const PlainSwitch = memo(function PlainSwitch({
  checked,
  onCheckedChange,
  label,
  disabled,
  id,
}: SwitchProps) {
  return (
    <RSwitch.Root
      id={id}
      checked={checked}
      onCheckedChange={onCheckedChange}
      disabled={disabled}
      aria-label={label}
      className={cn(
        "relative inline-flex h-5 w-9 shrink-0 items-center rounded-full bg-[color-mix(in_srgb,var(--muted-foreground)_40%,transparent)] transition-colors data-[state=checked]:bg-primary disabled:cursor-not-allowed disabled:opacity-50",
        focusRing,
      )}
    >
      <RSwitch.Thumb className="block h-4 w-4 translate-x-0.5 rounded-full bg-primary-foreground shadow transition-transform data-[state=checked]:translate-x-[18px]" />
    </RSwitch.Root>
  );
});

/** A switch that renders again only when what it shows changed (see useLatestHandlers). */
export function Switch(props: SwitchProps) {
  return <PlainSwitch {...useLatestHandlers(props)} />;
}

type CheckboxProps = {
  checked: boolean | "indeterminate";
  onCheckedChange: (v: boolean) => void;
  label?: string;
  disabled?: boolean;
};

const PlainCheckbox = memo(function PlainCheckbox({
  checked,
  onCheckedChange,
  label,
  disabled,
}: CheckboxProps) {
  return (
    <RCheckbox.Root
      checked={checked}
      onCheckedChange={(v) => onCheckedChange(v === true)}
      disabled={disabled}
      aria-label={label}
      className={cn(
        "flex h-4 w-4 shrink-0 items-center justify-center rounded-[4px] border border-input bg-card data-[state=checked]:border-primary data-[state=checked]:bg-primary data-[state=indeterminate]:border-primary data-[state=indeterminate]:bg-primary disabled:opacity-50",
        focusRing,
      )}
    >
      <RCheckbox.Indicator className="text-primary-foreground">
        {checked === "indeterminate" ? <Minus size={12} weight="bold" /> : <Check size={12} weight="bold" />}
      </RCheckbox.Indicator>
    </RCheckbox.Root>
  );
});

/** A check box that renders again only when what it shows changed (see useLatestHandlers). */
export function Checkbox(props: CheckboxProps) {
  return <PlainCheckbox {...useLatestHandlers(props)} />;
}

export function TooltipProvider({ children }: { children: ReactNode }) {
  return (
    <RTooltip.Provider delayDuration={300} skipDelayDuration={100}>
      {children}
    </RTooltip.Provider>
  );
}

export function Tooltip({
  content,
  side = "top",
  disabled,
  open,
  onOpenChange,
  onEscapeKeyDown,
  children,
}: {
  content: ReactNode;
  side?: "top" | "right" | "bottom" | "left";
  disabled?: boolean;
  /** Held open or closed by the caller; left out, hover and focus decide. */
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
  onEscapeKeyDown?: () => void;
  children: ReactNode;
}) {
  if (disabled || content === null || content === undefined || content === "") return <>{children}</>;
  return (
    <RTooltip.Root open={open} onOpenChange={onOpenChange}>
      <RTooltip.Trigger asChild>{children}</RTooltip.Trigger>
      <RTooltip.Portal>
        <RTooltip.Content
          side={side}
          sideOffset={6}
          onEscapeKeyDown={onEscapeKeyDown}
          className="kelvaro-tooltip z-[60] max-w-xs rounded-md bg-foreground px-2 py-1 text-[11px] leading-4 text-background shadow"
        >
          {content}
        </RTooltip.Content>
      </RTooltip.Portal>
    </RTooltip.Root>
  );
}

export interface SelectOption {
  value: string;
  label: ReactNode;
  disabled?: boolean;
}

export function SelectField({
  value,
  onValueChange,
  options,
  placeholder,
  disabled,
  label,
  className,
}: {
  value: string;
  onValueChange: (v: string) => void;
  options: SelectOption[];
  placeholder?: string;
  disabled?: boolean;
  label?: string;
  className?: string;
}) {
  return (
    <RSelect.Root value={value || undefined} onValueChange={onValueChange} disabled={disabled}>
      <RSelect.Trigger
        aria-label={label}
        className={cn(
          "flex h-9 w-full min-w-0 items-center justify-between gap-2 rounded-md border border-input bg-card px-3 text-sm text-foreground data-[placeholder]:text-muted-foreground disabled:opacity-50",
          focusRing,
          className,
        )}
      >
        <span className="truncate">
          <RSelect.Value placeholder={placeholder} />
        </span>
        <RSelect.Icon>
          <CaretDown size={14} className="opacity-60" />
        </RSelect.Icon>
      </RSelect.Trigger>
      <RSelect.Portal>
        <RSelect.Content
          position="popper"
          sideOffset={4}
          className="kelvaro-select-content z-[60] max-h-72 min-w-[max(8rem,var(--radix-select-trigger-width))] overflow-hidden rounded-md border border-border bg-popover text-popover-foreground shadow-lg"
        >
          <RSelect.Viewport className="p-1">
            {options.map((o) => (
              <RSelect.Item
                key={o.value}
                value={o.value}
                disabled={o.disabled}
                className="relative flex h-8 cursor-default select-none items-center rounded-sm pl-2 pr-8 text-sm outline-none data-[highlighted]:bg-accent data-[highlighted]:text-accent-foreground data-[disabled]:opacity-50"
              >
                <RSelect.ItemText>{o.label}</RSelect.ItemText>
                <RSelect.ItemIndicator className="absolute right-2">
                  <Check size={14} />
                </RSelect.ItemIndicator>
              </RSelect.Item>
            ))}
          </RSelect.Viewport>
        </RSelect.Content>
      </RSelect.Portal>
    </RSelect.Root>
  );
}

export interface SegmentedOption<T extends string> {
  value: T;
  label: ReactNode;
  disabled?: boolean;
}

/** A row of radio buttons; the arrow keys move between enabled options, wrapping. */
export function SegmentedControl<T extends string>({
  options,
  value,
  onChange,
  disabled,
  label,
  className,
}: {
  options: SegmentedOption<T>[];
  value: T | null | undefined;
  onChange: (v: T) => void;
  disabled?: boolean;
  label?: string;
  className?: string;
}) {
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const enabled = options.map((o, i) => ({ o, i })).filter(({ o }) => !o.disabled && !disabled);
  const chosen = enabled.find(({ o }) => o.value === value);
  const tabIndexOf = (i: number) => (chosen ? (chosen.i === i ? 0 : -1) : enabled[0]?.i === i ? 0 : -1);
  const onKey = (e: KeyboardEvent<HTMLButtonElement>, i: number) => {
    const dir = e.key === "ArrowRight" || e.key === "ArrowDown" ? 1 : e.key === "ArrowLeft" || e.key === "ArrowUp" ? -1 : 0;
    if (!dir || enabled.length === 0) return;
    e.preventDefault();
    const pos = enabled.findIndex((x) => x.i === i);
    const next = enabled[(pos + dir + enabled.length) % enabled.length];
    refs.current[next.i]?.focus();
    if (next.o.value !== value) onChange(next.o.value);
  };
  return (
    <div
      role="radiogroup"
      aria-label={label}
      aria-disabled={disabled || undefined}
      className={cn("inline-flex h-9 w-full items-stretch gap-0.5 rounded-lg bg-secondary p-0.5", className)}
    >
      {options.map((o, i) => {
        const selected = o.value === value && (chosen?.i === i);
        return (
          <button
            key={o.value}
            ref={(el) => {
              refs.current[i] = el;
            }}
            type="button"
            role="radio"
            aria-checked={selected}
            tabIndex={tabIndexOf(i)}
            disabled={disabled || o.disabled}
            onClick={() => {
              if (o.value !== value) onChange(o.value);
            }}
            onKeyDown={(e) => onKey(e, i)}
            className={cn(
              "min-w-max flex-1 whitespace-nowrap rounded-md px-3 text-[13px] font-medium text-muted-foreground transition-colors disabled:opacity-50",
              focusRing,
              selected ? "bg-card text-foreground shadow-sm dark:bg-secondary-hover" : "hover:text-foreground",
            )}
          >
            {o.label}
          </button>
        );
      })}
    </div>
  );
}

export function Card({
  bordered = true,
  padding = "none",
  className,
  children,
  ...rest
}: {
  bordered?: boolean;
  padding?: "none" | "sm" | "md" | "lg";
  className?: string;
  children?: ReactNode;
} & React.HTMLAttributes<HTMLDivElement>) {
  const pad = { none: "", sm: "p-3", md: "p-4", lg: "p-6" }[padding];
  return (
    <div className={cn("rounded-xl bg-card text-card-foreground", bordered && "border border-border", pad, className)} {...rest}>
      {children}
    </div>
  );
}

/** A region whose height animates open and shut; closed content is inert. */
export function Collapse({ opened, children, id }: { opened: boolean; children: ReactNode; id?: string }) {
  return (
    <div
      id={id}
      className="grid transition-[grid-template-rows] duration-200 ease-out"
      style={{ gridTemplateRows: opened ? "1fr" : "0fr" }}
      aria-hidden={!opened || undefined}
      inert={!opened || undefined}
    >
      <div className="min-h-0 overflow-hidden">{children}</div>
    </div>
  );
}

export function useStableId(prefix: string): string {
  const id = useId();
  return `${prefix}-${id.replace(/:/g, "")}`;
}

export function useToggle(initial: boolean): [boolean, () => void, (v: boolean) => void] {
  const [v, setV] = useState(initial);
  return [v, () => setV((x) => !x), setV];
}

/** A pill that toggles; announces its pressed state. */
export function Chip({
  selected,
  onToggle,
  disabled,
  children,
}: {
  selected: boolean;
  onToggle: () => void;
  disabled?: boolean;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      aria-pressed={selected}
      disabled={disabled}
      onClick={onToggle}
      className={cn(
        "inline-flex h-7 items-center rounded-full border px-3 text-xs font-medium transition-colors disabled:pointer-events-none disabled:opacity-50",
        focusRing,
        selected
          ? "border-[color-mix(in_srgb,var(--primary)_30%,transparent)] bg-accent text-accent-foreground"
          : "border-border bg-card text-muted-foreground hover:text-foreground",
      )}
    >
      {children}
    </button>
  );
}

/** A scrolling region whose bars show while the pointer is over it. */
export function ScrollArea({ className, children }: { className?: string; children: ReactNode }) {
  return (
    <RScrollArea.Root type="hover" className={cn("relative overflow-hidden", className)}>
      <RScrollArea.Viewport className="h-full w-full rounded-[inherit]">{children}</RScrollArea.Viewport>
      {(["vertical", "horizontal"] as const).map((orientation) => (
        <RScrollArea.Scrollbar
          key={orientation}
          orientation={orientation}
          className={cn("flex touch-none select-none p-0.5", orientation === "vertical" ? "h-full w-2.5" : "h-2.5 flex-col")}
        >
          <RScrollArea.Thumb className="relative flex-1 rounded-full bg-foreground/20 hover:bg-foreground/35" />
        </RScrollArea.Scrollbar>
      ))}
    </RScrollArea.Root>
  );
}
