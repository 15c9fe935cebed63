import { Tabs } from "radix-ui";
import { cn } from "@/lib/cn";

export interface WorkflowTabItem<T extends string> {
  id: T;
  label: string;
}

/** A full-width strip of equally wide tabs. */
export function WorkflowTabs<T extends string>({
  items,
  value,
  onChange,
  label,
  counts,
}: {
  items: WorkflowTabItem<T>[];
  value: T;
  onChange: (v: T) => void;
  label: string;
  counts?: Partial<Record<T, number>>;
}) {
  return (
    <Tabs.Root value={value} onValueChange={(v) => onChange(v as T)} activationMode="manual">
      <Tabs.List aria-label={label} className="flex w-full gap-1 rounded-xl border border-border bg-card p-1">
        {items.map((item) => {
          const count = counts?.[item.id] ?? 0;
          const selected = item.id === value;
          return (
            <Tabs.Trigger
              key={item.id}
              value={item.id}
              className={cn(
                "flex min-h-8 min-w-0 flex-1 items-center justify-center gap-1.5 rounded-lg px-3 py-1 text-[13px] leading-tight font-medium outline-none transition-colors focus-visible:ring-2 focus-visible:ring-ring",
                selected ? "bg-primary text-primary-foreground shadow-sm" : "text-muted-foreground hover:bg-secondary hover:text-foreground",
              )}
            >
              {/* Equal widths: a long label takes a second line rather than being cut. */}
              <span className="min-w-0 break-words text-center">{item.label}</span>
              {count > 0 ? (
                <span className={cn("text-[11px] font-semibold", selected ? "text-primary-foreground" : "text-warning")}>{count}</span>
              ) : null}
            </Tabs.Trigger>
          );
        })}
      </Tabs.List>
    </Tabs.Root>
  );
}
