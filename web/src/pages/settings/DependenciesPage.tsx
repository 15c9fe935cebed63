import { useState, type ReactNode } from "react";
import { ArrowClockwise, CaretDown, CheckCircle, CloudArrowDown, Desktop, Package, TerminalWindow, Warning } from "@phosphor-icons/react";
import { t } from "@/i18n";
import { errorText, isWindows } from "@/lib/host";
import { notify } from "@/lib/notify";
import { commands } from "@/services/commands";
import type { AppData } from "@/stores/appData";
import type { DependencyPreference, DependencyStatus, MirrorDependencyStatus, ToolName } from "@/services/types";
import { Button } from "@/components/ui/button";
import { Badge, Card, Checkbox, Collapse, ProgressBar, SegmentedControl } from "@/components/ui/controls";
import {
  PURPOSE_KEYS,
  batchTools,
  defaultSelection,
  dependencyRows,
  isQueued,
  mib,
  mirrorButtonKey,
  mirrorPackageMap,
  progressPercent,
  progressPhase,
  queuePrefix,
  selectionInForce,
  toggleSelection,
  type BatchSelection,
} from "./dependenciesView";

type Props = {
  tabs: ReactNode;
  appData: AppData;
  /** Opens a Terminal install; the default is the core command. */
  installInTerminal?: (tool: ToolName) => Promise<unknown>;
};

export function DependenciesPage({ tabs, appData, installInTerminal = commands.dependencyInstall }: Props) {
  const rows = dependencyRows(appData.dependencies);
  const packages = mirrorPackageMap(appData.mirrorDependencies);
  const missing = rows.filter((r) => !r.available).length;
  const updates = appData.mirrorDependencies.filter((m) => m.updateAvailable).length;
  const batchRunning = appData.mirrorQueue.length > 0;
  const current = appData.mirrorInstallation?.tool ?? null;

  const [preference, setPreference] = useState<DependencyPreference>(appData.settings?.dependencyPreference ?? "managed");
  const [preferenceBusy, setPreferenceBusy] = useState(false);
  const [userSelection, setUserSelection] = useState<BatchSelection | null>(null);
  const [cardOpen, setCardOpen] = useState<boolean | null>(null);

  const defaults = defaultSelection(rows, packages);
  const selected = selectionInForce(userSelection, defaults);
  const toInstall = batchTools(rows, selected, packages);
  const open = cardOpen ?? (missing > 0 || updates > 0 || batchRunning);
  const refreshing = appData.loadingDependencies || appData.loadingMirror;

  const refreshBoth = () => Promise.all([appData.refreshDependencies(), appData.refreshMirrorDependencies()]);

  const changePreference = (next: DependencyPreference) => {
    if (preferenceBusy || next === preference) return;
    const previous = preference;
    setPreference(next);
    setPreferenceBusy(true);
    appData
      .saveDependencyPreference(next)
      .then(() => refreshBoth())
      .catch((error) => {
        setPreference(previous);
        notify({ color: "red", message: t("settings.saveFailed", { error: errorText(error) }) });
      })
      .finally(() => setPreferenceBusy(false));
  };

  const recheck = () => {
    if (missing > 0) setCardOpen(true);
    void refreshBoth();
  };

  const terminalInstall = (tool: ToolName) => {
    installInTerminal(tool)
      .then(() => notify({ color: "blue", message: t("settings.deps.installStarted") }))
      .catch((error) => notify({ color: "red", message: t("settings.deps.installFailed", { error: errorText(error) }) }));
  };

  let title: ReactNode;
  if (appData.dependencies.length === 0) {
    title = <span className="text-sm text-muted-foreground">{t("deps.checking")}</span>;
  } else if (missing > 0) {
    title = <Badge variant="warning">{t("deps.missingCount", { count: missing })}</Badge>;
  } else if (updates > 0) {
    title = <Badge variant="primary">{t("deps.updateCount", { count: updates })}</Badge>;
  } else {
    title = (
      <Badge variant="success">
        <CheckCircle size={14} weight="fill" aria-hidden />
        {t("deps.allReady")}
      </Badge>
    );
  }

  return (
    <div className="mx-auto flex min-h-full w-full max-w-4xl flex-col gap-4" data-testid="settings-dependencies">
      {tabs}
      <Card padding="md">
        <div className="flex items-center justify-between gap-6">
          <div className="min-w-0">
            <h2 className="text-sm font-medium">{t("settings.deps.sourceTitle")}</h2>
            <p className="mt-0.5 text-xs leading-5 text-muted-foreground">{t("settings.deps.sourceHint")}</p>
          </div>
          <SegmentedControl<DependencyPreference>
            className="w-auto shrink-0"
            label={t("settings.deps.sourceTitle")}
            value={preference}
            onChange={changePreference}
            disabled={preferenceBusy}
            options={[
              { value: "managed", label: t("settings.deps.preferManaged") },
              { value: "system", label: t(isWindows() ? "settings.deps.preferSystemWindows" : "settings.deps.preferSystemOther") },
            ]}
          />
        </div>
      </Card>

      {appData.mirrorError !== null ? (
        <div role="alert" className="flex gap-3 rounded-xl border border-warning/40 bg-[color-mix(in_srgb,var(--warning)_8%,transparent)] p-4">
          <Warning size={18} className="mt-0.5 shrink-0 text-warning" aria-hidden />
          <div className="min-w-0">
            <p className="text-sm font-medium">{t("deps.mirrorCheckFailed")}</p>
            <p className="mt-1 break-all whitespace-pre-wrap text-xs text-muted-foreground">{appData.mirrorError}</p>
          </div>
        </div>
      ) : null}

      <Card padding="md" data-testid="deps-card">
        <div className="flex flex-wrap items-center justify-between gap-3">
          <button
            type="button"
            className="flex min-w-0 items-center gap-2 rounded-md text-left outline-none focus-visible:ring-2 focus-visible:ring-ring"
            aria-expanded={open}
            aria-controls="deps-card-body"
            onClick={() => setCardOpen(!open)}
          >
            <CaretDown size={14} className={open ? "" : "-rotate-90"} aria-hidden />
            {title}
          </button>
          <div className="flex items-center gap-2">
            {packages.size > 0 ? (
              <Button
                size="sm"
                leftIcon={<CloudArrowDown size={16} aria-hidden />}
                loading={batchRunning}
                disabled={toInstall.length === 0 || batchRunning}
                onClick={() => void appData.installMirror(toInstall)}
              >
                {t("deps.mirrorInstallSelected", { count: toInstall.length })}
              </Button>
            ) : null}
            <Button size="sm" variant="outline" loading={refreshing} disabled={refreshing} leftIcon={<ArrowClockwise size={16} aria-hidden />} onClick={recheck}>
              {t("deps.recheck")}
            </Button>
          </div>
        </div>
        <Collapse opened={open} id="deps-card-body">
          <ul className="mt-4 flex flex-col gap-3">
            {rows.map((row) => (
              <ToolRow
                key={row.tool}
                status={row}
                pkg={packages.get(row.tool)}
                selected={selected.includes(row.tool)}
                onSelect={(checked) => setUserSelection(toggleSelection(userSelection, defaults, row.tool, checked))}
                batchRunning={batchRunning}
                appData={appData}
                current={current}
                onMirror={() => void appData.installMirror([row.tool])}
                onTerminal={() => terminalInstall(row.tool)}
              />
            ))}
          </ul>
        </Collapse>
      </Card>
    </div>
  );
}

function ToolRow({
  status,
  pkg,
  selected,
  onSelect,
  batchRunning,
  appData,
  current,
  onMirror,
  onTerminal,
}: {
  status: DependencyStatus;
  pkg: MirrorDependencyStatus | undefined;
  selected: boolean;
  onSelect: (checked: boolean) => void;
  batchRunning: boolean;
  appData: AppData;
  current: ToolName | null;
  onMirror: () => void;
  onTerminal: () => void;
}) {
  const name = status.label;
  const installing = batchRunning && current === status.tool;
  const record = installing ? appData.mirrorInstallation : null;
  const showTerminal = status.installCommand !== null && status.installCommand !== undefined && (!status.available || !status.systemAvailable);

  let statusLine = "";
  let percent: number | null = null;
  if (record) {
    percent = progressPercent(record);
    const phase = progressPhase(record);
    const text =
      phase === "preparing"
        ? t("deps.mirrorPreparing")
        : phase === "installing"
          ? t("deps.mirrorInstalling")
          : t("deps.mirrorProgress", { received: mib(record.received), total: record.total ? mib(record.total) : "?" });
    statusLine = queuePrefix(appData.mirrorQueue, status.tool) + text;
  }

  return (
    <li className="rounded-lg border border-border p-3" data-testid={`dep-row-${status.tool}`}>
      <div className="flex flex-wrap items-center justify-between gap-3">
        <div className="flex min-w-0 items-center gap-2">
          {pkg ? (
            <Checkbox
              checked={selected}
              onCheckedChange={onSelect}
              disabled={batchRunning}
              label={t("deps.mirrorSelectAria", { name })}
            />
          ) : null}
          <span className="text-sm font-medium">{name}</span>
        </div>
        <div className="flex flex-wrap items-center gap-2">
          {pkg ? (
            <Button
              size="sm"
              variant="secondary"
              leftIcon={<CloudArrowDown size={16} aria-hidden />}
              loading={installing}
              disabled={batchRunning}
              onClick={onMirror}
            >
              {t(mirrorButtonKey(status, pkg))}
            </Button>
          ) : null}
          {showTerminal ? (
            <Button
              size="sm"
              variant="outline"
              leftIcon={<TerminalWindow size={16} aria-hidden />}
              disabled={batchRunning}
              aria-label={t(status.healthCheckFailed ? "deps.repairAria" : "deps.installAria", { name })}
              onClick={onTerminal}
            >
              {t(status.healthCheckFailed ? "deps.repair" : "deps.install")}
            </Button>
          ) : null}
          {status.available ? (
            <Badge variant="success">
              {status.source === "managed" ? <Package size={12} aria-hidden /> : <Desktop size={12} aria-hidden />}
              {t(status.source === "managed" ? "deps.managed" : "deps.system")}
            </Badge>
          ) : (
            <Badge variant="warning">
              <Warning size={12} aria-hidden />
              {t(status.healthCheckFailed ? "deps.environmentBroken" : "deps.notReady")}
            </Badge>
          )}
        </div>
      </div>
      <div className="mt-2 flex flex-col gap-0.5 text-xs text-muted-foreground">
        <span>{t(PURPOSE_KEYS[status.tool])}</span>
        <span data-testid={`dep-version-${status.tool}`}>
          {status.available
            ? status.version ?? t("deps.versionUnknown")
            : t(status.healthCheckFailed ? "deps.musicdlEnvironmentBroken" : "deps.notInstalled")}
        </span>
        <span className="break-all">
          {status.available ? status.path ?? t("deps.pathUnknown") : status.installHint ?? t("deps.noVersionFound")}
        </span>
        {status.healthCheckError ? <span className="whitespace-pre-wrap text-destructive">{status.healthCheckError}</span> : null}
        {pkg ? (
          <span className="flex flex-wrap items-center gap-2">
            {t("deps.mirrorVersion", { version: pkg.version, size: mib(pkg.size) })}
            {pkg.updateAvailable ? <Badge variant="primary">{t("deps.updateAvailable")}</Badge> : null}
          </span>
        ) : null}
        {batchRunning && isQueued(appData.mirrorQueue, current, status.tool) ? <span>{t("deps.mirrorQueued")}</span> : null}
      </div>
      {record ? (
        <div className="mt-3 flex flex-col gap-1" aria-live="polite">
          <ProgressBar
            label={`${name} · ${t("deps.mirrorDownloading")}`}
            value={percent ?? undefined}
            indeterminate={percent === null}
          />
          <span className="text-xs text-muted-foreground" data-testid={`dep-progress-${status.tool}`}>
            {statusLine}
          </span>
        </div>
      ) : null}
    </li>
  );
}
