import { useCallback, useDeferredValue, useEffect, useMemo, useRef, useState, type ReactNode, type RefObject } from "react";
import { CalendarBlank, Check, ClockCounterClockwise, Pulse, Trash, Warning } from "@phosphor-icons/react";
import { cn } from "@/lib/cn";
import { t } from "@/i18n";
import { dialogService, errorText, isWindows, openerService } from "@/lib/host";
import { notify } from "@/lib/notify";
import { commands } from "@/services/commands";
import type { PoolDefinition, TaskEnvelope } from "@/services/types";
import { taskStore, useTaskStore } from "@/stores/taskStore";
import { Button } from "@/components/ui/button";
import { Badge, Card, ProgressBar } from "@/components/ui/controls";
import type { TaskTraits } from "@/framework/manifest";
import { SectionCard } from "@/framework/pageFrame";
import { TaskCard, type TaskCardProps } from "./TaskCard";
import { VirtualRows } from "./VirtualRows";
import {
  CLEAR_CONFIRM_MS,
  DELETE_ANIMATION_MS,
  neighbourTaskId,
  poolOccupancy,
  sortTasksNewestFirst,
  splitTodayHistory,
  todayStats,
} from "./taskView";

const POOL_LABEL_KEYS: Record<string, string> = { download: "tasks.pool.download", local: "tasks.pool.local" };

function StatCard({ icon, label, value, tone, footnote }: { icon: ReactNode; label: string; value: number; tone: string; footnote?: ReactNode }) {
  return (
    <div className="flex min-w-0 flex-1 flex-col gap-1 rounded-lg bg-secondary/60 px-4 py-3" data-testid="stat-card">
      <div className="flex items-center gap-1.5 text-[13px] text-muted-foreground">
        {icon}
        <span className="truncate">{label}</span>
      </div>
      <div className={cn("text-[28px] font-extrabold leading-8 tabular-nums", value === 0 ? "text-muted-foreground" : tone)}>{value}</div>
      {footnote ?? <div className="h-4" />}
    </div>
  );
}

function PoolUsage({ definitions, tasks }: { definitions: PoolDefinition[]; tasks: TaskEnvelope[] }) {
  if (definitions.length === 0) return null;
  return (
    <div className="mt-4 grid grid-cols-2 gap-x-6 gap-y-3">
      {definitions.map((d) => {
        const occupancy = poolOccupancy(tasks, d.pool);
        const full = occupancy >= d.capacity;
        const label = t(POOL_LABEL_KEYS[d.pool] ?? d.pool);
        const value = d.capacity > 0 ? Math.min(occupancy / d.capacity, 1) * 100 : 0;
        return (
          <div key={d.pool} className="flex flex-col gap-1.5">
            <div className="flex items-center justify-between text-[13px]">
              <span>{label}</span>
              <span className={cn("tabular-nums", full ? "text-destructive" : "text-muted-foreground")}>
                {occupancy}/{d.capacity}
              </span>
            </div>
            <ProgressBar value={value} color={full ? "destructive" : "success"} label={label} />
          </div>
        );
      })}
    </div>
  );
}

function withSeparator(path: string): string {
  if (path.endsWith("/") || path.endsWith("\\")) return path;
  return path + (isWindows() ? "\\" : "/");
}

/** True while `on`, and for `ms` after it turned off (a closing section keeps its rows until it has folded). */
function useLingering(on: boolean, ms: number): boolean {
  const [lingering, setLingering] = useState(on);
  useEffect(() => {
    if (on) {
      setLingering(true);
      return;
    }
    const timer = setTimeout(() => setLingering(false), ms);
    return () => clearTimeout(timer);
  }, [on, ms]);
  return on || lingering;
}

/** How long a section takes to fold (its collapsible region). */
const SECTION_FOLD_MS = 200;

type CardHandlers = Omit<TaskCardProps, "task" | "open" | "onRerun" | "traits">;

const taskKey = (task: TaskEnvelope) => task.id;

/** The cards of one section; only those near the viewport are mounted. */
function TaskRows({
  items,
  leaving,
  openIds,
  handlers,
  onRerun,
  traitsOf,
  reveal,
  onRevealed,
  layoutRoot,
}: {
  items: TaskEnvelope[];
  leaving: Set<string>;
  openIds: Set<string>;
  handlers: CardHandlers;
  onRerun: (task: TaskEnvelope) => void;
  traitsOf: (feature: string) => TaskTraits;
  reveal: string | null;
  onRevealed: (id: string) => void;
  layoutRoot: RefObject<HTMLElement | null>;
}) {
  const renderRow = (task: TaskEnvelope) => {
    const exiting = leaving.has(task.id);
    return (
      <div
        className={cn("task-card-slot", exiting && "task-card-slot-exiting")}
        inert={exiting || undefined}
        aria-hidden={exiting || undefined}
      >
        <div>
          <TaskCard
            task={task}
            {...handlers}
            open={openIds.has(task.id)}
            onRerun={traitsOf(task.feature).noRerun ? undefined : onRerun}
            traits={traitsOf(task.feature)}
          />
        </div>
      </div>
    );
  };
  return (
    <VirtualRows items={items} keyOf={taskKey} renderRow={renderRow} reveal={reveal} onRevealed={onRevealed} layoutRoot={layoutRoot} />
  );
}

const NO_TRAITS: TaskTraits = Object.freeze({});
const noTraits = (): TaskTraits => NO_TRAITS;

export function TasksPage({
  onRerun,
  onReuse,
  traitsOf = noTraits,
}: {
  onRerun: (task: TaskEnvelope) => void;
  onReuse: (task: TaskEnvelope) => void;
  /** How a feature's tasks are shown, from its manifest; a stable function. */
  traitsOf?: (feature: string) => TaskTraits;
}) {
  const tasks = useTaskStore((s) => s.tasks);
  const [definitions, setDefinitions] = useState<PoolDefinition[]>([]);
  const [todayOpen, setTodayOpen] = useState(true);
  const [historyOpen, setHistoryOpen] = useState(false);
  const [leaving, setLeaving] = useState<Set<string>>(() => new Set());
  const leavingRef = useRef(leaving);
  leavingRef.current = leaving;
  const [armed, setArmed] = useState(false);
  const armTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [openIds, setOpenIds] = useState<Set<string>>(() => new Set());
  const [focusTarget, setFocusTarget] = useState<string | null>(null);
  const pageRef = useRef<HTMLDivElement>(null);
  const todayShown = useLingering(todayOpen, SECTION_FOLD_MS);
  const historyShown = useLingering(historyOpen, SECTION_FOLD_MS);

  useEffect(() => {
    // A store whose first load failed tries again whenever this page is shown.
    void taskStore.getState().init();
    let alive = true;
    commands
      .poolDefinitions()
      .then((defs) => {
        if (alive && Array.isArray(defs)) setDefinitions(defs);
      })
      .catch(() => {});
    return () => {
      alive = false;
      if (armTimer.current) clearTimeout(armTimer.current);
    };
  }, []);

  const list = useMemo(() => sortTasksNewestFirst(tasks), [tasks]);
  const { today, history } = useMemo(() => splitTodayHistory(list), [list]);
  const stats = useMemo(() => todayStats(today), [today]);
  // The counts paint first; the cards follow in a render of their own.
  const todayCards = useDeferredValue(today);
  const historyCards = useDeferredValue(history);
  const sectionsOpen = useRef({ today: todayOpen, history: historyOpen });
  sectionsOpen.current = { today: todayOpen, history: historyOpen };

  const onToggle = useCallback((id: string) => {
    setOpenIds((prev) => {
      const next = new Set(prev);
      if (!next.delete(id)) next.add(id);
      return next;
    });
  }, []);

  const onRevealed = useCallback((id: string) => {
    document.getElementById(`task-title-${id}`)?.focus();
    setFocusTarget((current) => (current === id ? null : current));
  }, []);

  const disarm = useCallback(() => {
    setArmed(false);
    if (armTimer.current) clearTimeout(armTimer.current);
    armTimer.current = null;
  }, []);

  const deleteTasks = useCallback((ids: string[]) => {
    const fresh = ids.filter((id) => !leavingRef.current.has(id));
    if (fresh.length === 0) return;
    const snapshot = sortTasksNewestFirst(taskStore.getState().tasks);
    const next = new Set(leavingRef.current);
    for (const id of fresh) next.add(id);
    leavingRef.current = next;
    setLeaving(next);
    const release = () => {
      const after = new Set(leavingRef.current);
      for (const id of fresh) after.delete(id);
      leavingRef.current = after;
      setLeaving(after);
    };
    setTimeout(() => {
      taskStore
        .getState()
        .remove(fresh)
        .then(
          (deleted) => {
            release();
            if (deleted.length > 0) {
              const target = neighbourTaskId(fresh, snapshot, (id) => Boolean(taskStore.getState().tasks[id]));
              // A card of a closed section cannot take the focus; one of an
              // open section is brought into view (and mounted) first.
              const record = target ? taskStore.getState().tasks[target] : undefined;
              if (target && record) {
                const inToday = splitTodayHistory([record]).today.length > 0;
                if (inToday ? sectionsOpen.current.today : sectionsOpen.current.history) setFocusTarget(target);
              }
              notify({ color: "green", message: t("tasks.deletedCount", { count: deleted.length }) });
            } else {
              notify({ color: "yellow", message: t("tasks.deleteNoneAvailable") });
            }
          },
          (error) => {
            release();
            notify({ color: "red", message: t("tasks.deleteFailed", { error: errorText(error) }) });
          },
        );
    }, DELETE_ANIMATION_MS);
  }, []);

  const onDelete = useCallback((id: string) => deleteTasks([id]), [deleteTasks]);
  const onCancel = useCallback((id: string) => taskStore.getState().cancel(id), []);
  const onPromote = useCallback((id: string) => taskStore.getState().promote(id), []);

  const onOpenLog = useCallback((task: TaskEnvelope) => {
    if (!task.logPath) return;
    openerService.openPath(task.logPath).catch((error) =>
      notify({ color: "red", message: t("tasks.openFailed", { what: t("tasks.logFile"), error: errorText(error) }) }),
    );
  }, []);

  const onOpenOutput = useCallback((task: TaskEnvelope) => {
    const first = task.outputPaths?.[0];
    const fail = (error: unknown) =>
      notify({ color: "red", message: t("tasks.openFailed", { what: t("tasks.outputLocation"), error: errorText(error) }) });
    if (!first) {
      if (task.workingDir) openerService.openPath(task.workingDir).catch(fail);
      return;
    }
    if (traitsOf(task.feature).revealOutput) openerService.revealItemInDir(first).catch(fail);
    else openerService.openPath(withSeparator(first)).catch(fail);
  }, [traitsOf]);

  const onExport = useCallback((task: TaskEnvelope) => {
    void (async () => {
      let target: string | null;
      try {
        target = await dialogService.save({
          defaultPath: t("tasks.diagnostics.defaultFileName", { id: task.id.slice(0, 8) }),
          filters: [{ name: t("tasks.diagnostics.textFileType"), extensions: ["txt"] }],
        });
      } catch (error) {
        notify({ color: "red", message: errorText(error) });
        return;
      }
      if (!target) return;
      try {
        await commands.taskExportDiagnostics(task.id, target);
        notify({ color: "green", message: t("tasks.diagnostics.exported") });
      } catch (error) {
        notify({ color: "red", message: errorText(error) });
      }
    })();
  }, []);

  const handlers: CardHandlers = useMemo(
    () => ({ onCancel, onPromote, onDelete, onExport, onOpenLog, onOpenOutput, onReuse, onToggle }),
    [onCancel, onPromote, onDelete, onExport, onOpenLog, onOpenOutput, onReuse, onToggle],
  );
  const rows = (items: TaskEnvelope[]) => (
    <TaskRows
      items={items}
      leaving={leaving}
      openIds={openIds}
      handlers={handlers}
      onRerun={onRerun}
      traitsOf={traitsOf}
      reveal={focusTarget}
      onRevealed={onRevealed}
      layoutRoot={pageRef}
    />
  );

  return (
    <div ref={pageRef} className="mx-auto flex w-full max-w-5xl flex-col gap-4" data-testid="tasks-page">
      <Card padding="lg">
        <div className="flex gap-3">
          <StatCard icon={<Pulse size={16} />} label={t("tasks.stat.active")} value={stats.active} tone="text-primary" />
          <StatCard icon={<Warning size={16} />} label={t("tasks.status.interrupted")} value={stats.interrupted} tone="text-warning" />
          <StatCard
            icon={<Check size={16} />}
            label={t("tasks.stat.finished")}
            value={stats.finished}
            tone="text-muted-foreground"
            footnote={stats.failed > 0 ? <div className="h-4 text-xs text-destructive">{t("tasks.stat.failedOf", { count: stats.failed })}</div> : undefined}
          />
        </div>
        <PoolUsage definitions={definitions} tasks={list} />
      </Card>
      {list.length === 0 ? (
        <p className="py-12 text-center text-sm text-muted-foreground">{t("tasks.empty")}</p>
      ) : (
        <>
          {today.length > 0 ? (
            <SectionCard
              icon={<CalendarBlank size={18} />}
              title={
                <span className="flex items-center gap-2">
                  {t("tasks.today")} <Badge>{today.length}</Badge>
                </span>
              }
              opened={todayOpen}
              onToggle={() => setTodayOpen((o) => !o)}
            >
              {todayShown ? rows(todayCards) : null}
            </SectionCard>
          ) : null}
          {history.length > 0 ? (
            <SectionCard
              icon={<ClockCounterClockwise size={18} />}
              title={
                <span className="flex items-center gap-2">
                  {t("tasks.history")} <Badge>{history.length}</Badge>
                </span>
              }
              opened={historyOpen}
              onToggle={() => {
                disarm();
                setHistoryOpen((o) => !o);
              }}
              action={
                historyOpen ? (
                  armed ? (
                    <Button
                      size="sm"
                      variant="destructive"
                      onClick={() => {
                        disarm();
                        deleteTasks(history.map((h) => h.id));
                      }}
                    >
                      {t("tasks.clearHistoryConfirm", { count: history.length })}
                    </Button>
                  ) : (
                    <Button
                      size="sm"
                      variant="ghost"
                      className="text-destructive hover:text-destructive"
                      leftIcon={<Trash size={14} />}
                      onClick={() => {
                        setArmed(true);
                        if (armTimer.current) clearTimeout(armTimer.current);
                        armTimer.current = setTimeout(() => setArmed(false), CLEAR_CONFIRM_MS);
                      }}
                    >
                      {t("tasks.clearHistory")}
                    </Button>
                  )
                ) : null
              }
            >
              {historyShown ? rows(historyCards) : null}
            </SectionCard>
          ) : null}
        </>
      )}
    </div>
  );
}
