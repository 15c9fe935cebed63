import { memo } from "react";
import type { TaskTraits } from "@/framework/manifest";
import {
  ArrowClockwise,
  ArrowUp,
  CaretRight,
  CheckCircle,
  CircleNotch,
  Clock,
  Copy,
  FileArrowDown,
  FileText,
  FolderOpen,
  LinkBreak,
  Prohibit,
  Trash,
  X,
  XCircle,
  type IconProps,
} from "@phosphor-icons/react";
import type { ComponentType } from "react";
import { cn } from "@/lib/cn";
import { t, useLanguage } from "@/i18n";
import { Button, IconButton } from "@/components/ui/button";
import { Card, Collapse, ProgressBar, Tooltip } from "@/components/ui/controls";
import type { LogLine, TaskEnvelope, TaskStatus } from "@/services/types";
import { TERMINAL_STATUSES, useTaskStore } from "@/stores/taskStore";
import { FAILED_TAIL_LINES, taskProgressBar } from "./taskView";

export const TASK_STATUS_STYLES: Record<
  TaskStatus,
  { labelKey: string; tone: string; border: string; icon: ComponentType<IconProps>; spin?: boolean }
> = {
  queued: { labelKey: "tasks.status.queued", tone: "text-muted-foreground", border: "color-mix(in srgb, var(--muted-foreground) 40%, transparent)", icon: Clock },
  running: { labelKey: "tasks.status.running", tone: "text-warning", border: "var(--warning)", icon: CircleNotch, spin: true },
  canceling: { labelKey: "tasks.status.canceling", tone: "text-warning", border: "var(--warning)", icon: CircleNotch, spin: true },
  success: { labelKey: "tasks.status.success", tone: "text-success", border: "var(--success)", icon: CheckCircle },
  failed: { labelKey: "tasks.status.failed", tone: "text-destructive", border: "var(--destructive)", icon: XCircle },
  canceled: { labelKey: "tasks.status.canceled", tone: "text-muted-foreground", border: "color-mix(in srgb, var(--muted-foreground) 40%, transparent)", icon: Prohibit },
  interrupted: { labelKey: "tasks.status.interrupted", tone: "text-warning", border: "var(--warning)", icon: LinkBreak },
};

const EMPTY_LINES: LogLine[] = [];

export interface TaskCardProps {
  task: TaskEnvelope;
  onCancel: (taskId: string) => void;
  onPromote: (taskId: string) => void;
  onDelete: (taskId: string) => void;
  onExport: (task: TaskEnvelope) => void;
  onOpenLog: (task: TaskEnvelope) => void;
  onOpenOutput: (task: TaskEnvelope) => void;
  onRerun?: (task: TaskEnvelope) => void;
  onReuse?: (task: TaskEnvelope) => void;
  /** How the task's feature wants its tasks shown. */
  traits?: TaskTraits;
  /** Whether the details are open; the page keeps it, so it outlives the card's mount. */
  open: boolean;
  onToggle: (taskId: string) => void;
}

function Action({ label, icon, onClick, className }: { label: string; icon: React.ReactNode; onClick: () => void; className?: string }) {
  return (
    <Tooltip content={label}>
      <IconButton size="sm" variant="ghost" label={label} icon={icon} onClick={onClick} className={cn("task-action", className)} />
    </Tooltip>
  );
}

export const TaskCard = memo(function TaskCard({
  task,
  onCancel,
  onPromote,
  onDelete,
  onExport,
  onOpenLog,
  onOpenOutput,
  onRerun,
  traits,
  onReuse,
  open,
  onToggle,
}: TaskCardProps) {
  useLanguage();
  // Only a failed card shows lines: the others do not re-render for each one.
  const lines = useTaskStore((s) => (task.status === "failed" ? (s.logs[task.id] ?? EMPTY_LINES) : EMPTY_LINES));
  const progress = useTaskStore((s) => s.progress?.[task.id]) ?? task.progress;
  const style = TASK_STATUS_STYLES[task.status] ?? TASK_STATUS_STYLES.queued;
  const StatusIcon = style.icon;
  const statusLabel = t(style.labelKey);
  const terminal = TERMINAL_STATUSES.includes(task.status);
  const bar = taskProgressBar(task.status, progress?.percent);
  const detailsId = `task-details-${task.id}`;
  const tail = task.status === "failed" ? lines.slice(-FAILED_TAIL_LINES) : [];
  const detailLine = traits?.progressDetail && task.status === "running" ? progress?.detail : null;

  return (
    <Card className="overflow-hidden border-l-[3px]" style={{ borderLeftColor: style.border }} data-task-id={task.id} data-status={task.status}>
      <div className="flex items-center gap-2 px-4 py-3">
        <button
          type="button"
          id={`task-title-${task.id}`}
          aria-expanded={open}
          aria-controls={detailsId}
          onClick={() => onToggle(task.id)}
          className="flex min-w-0 flex-1 items-center gap-2 rounded-md text-left outline-none focus-visible:ring-2 focus-visible:ring-ring"
        >
          <CaretRight size={14} className={cn("shrink-0 text-muted-foreground transition-transform duration-150", open && "rotate-90")} aria-hidden />
          <span className={cn("flex shrink-0", style.tone)} role="img" aria-label={statusLabel}>
            <StatusIcon size={18} weight={style.spin ? "bold" : "fill"} className={style.spin ? "task-status-spinning" : undefined} />
          </span>
          <Tooltip content={task.title}>
            <span className="min-w-0 truncate text-sm font-medium">{task.title}</span>
          </Tooltip>
        </button>
        <div className="flex shrink-0 items-center gap-0.5">
          {task.intent?.type === "form" && onReuse ? (
            <Action label={t("tasks.action.reuse")} icon={<Copy size={16} />} onClick={() => onReuse(task)} />
          ) : null}
          {task.status === "queued" || task.status === "running" ? (
            <Action label={t("tasks.action.cancel")} icon={<X size={16} />} onClick={() => onCancel(task.id)} />
          ) : null}
          {task.status === "interrupted" && onRerun ? (
            <Action label={t("tasks.action.rerun")} icon={<ArrowClockwise size={16} />} onClick={() => onRerun(task)} />
          ) : null}
          {task.logPath ? <Action label={t("tasks.action.openLog")} icon={<FileText size={16} />} onClick={() => onOpenLog(task)} /> : null}
          {terminal ? (
            <Action label={t("tasks.action.exportDiagnostics")} icon={<FileArrowDown size={16} />} onClick={() => onExport(task)} />
          ) : null}
          {task.outputPaths?.[0] || task.workingDir ? (
            <Action label={t("tasks.action.openOutput")} icon={<FolderOpen size={16} />} onClick={() => onOpenOutput(task)} className="task-action-open" />
          ) : null}
          {terminal ? (
            <Action label={t("tasks.action.delete")} icon={<Trash size={16} />} onClick={() => onDelete(task.id)} className="task-action-danger" />
          ) : null}
        </div>
      </div>
      {detailLine ? <p className="-mt-2 truncate px-4 pb-2 pl-[62px] text-xs text-muted-foreground">{detailLine}</p> : null}
      {bar ? (
        <div className="px-4 pb-3">
          <ProgressBar value={bar.value} color={bar.color} indeterminate={bar.indeterminate} label={`${task.title} · ${statusLabel}`} />
        </div>
      ) : null}
      <Collapse opened={open} id={detailsId}>
        <div className="flex flex-col gap-2 px-4 pb-4">
          <pre className="whitespace-pre-wrap break-all rounded-md bg-secondary px-3 py-2 font-mono text-[12px] leading-5">
            {[task.tool, ...(task.argvRedacted ?? [])].join(" ")}
          </pre>
          {task.status === "queued" ? (
            <div>
              <Button size="sm" variant="outline" leftIcon={<ArrowUp size={14} />} onClick={() => onPromote(task.id)}>
                {t("tasks.action.promote")}
              </Button>
            </div>
          ) : null}
          {task.status === "interrupted" ? (
            <p className="text-xs text-warning">{t(task.startedAt ? "tasks.interruptedAfterStart" : "tasks.interruptedBeforeStart")}</p>
          ) : null}
          {tail.length > 0 ? (
            <pre className="whitespace-pre-wrap break-all rounded-md bg-[color-mix(in_srgb,var(--destructive)_8%,transparent)] px-3 py-2 font-mono text-[12px] leading-5 text-destructive">
              {tail.map((l) => l.line).join("\n")}
            </pre>
          ) : null}
        </div>
      </Collapse>
    </Card>
  );
});
