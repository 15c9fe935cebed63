import type { ComponentType } from "react";
import { FilmSlate, Globe, Lightning, MusicNotes, Television, type IconProps } from "@phosphor-icons/react";
import { t } from "@/i18n";
import type { ToolPageProps } from "@/framework/pageContract";
import { MissingDependencyBadge, PageToolbar } from "@/framework/widgets";
import type { WorkspaceId } from "@/stores/workspaceSessions";
import { EmptyFrame } from "./EmptyFrame";

const ICONS: Record<WorkspaceId, ComponentType<IconProps>> = {
  bilibili: Television,
  network: Globe,
  aria2: Lightning,
  music: MusicNotes,
  media: FilmSlate,
};

/** The tool-page frame of a workspace whose page is not plugged in. */
export function PendingToolPage({
  active,
  dependencyLabels,
  onOpenDependencies,
  workspace,
  titleKey,
}: ToolPageProps & { workspace: WorkspaceId; titleKey: string }) {
  return (
    <div className="flex min-h-full flex-col" data-testid="pending-tool-page">
      {dependencyLabels.length > 0 ? (
        <PageToolbar active={active}>
          <MissingDependencyBadge labels={dependencyLabels} onOpen={onOpenDependencies} />
        </PageToolbar>
      ) : null}
      <EmptyFrame icon={ICONS[workspace]} title={t(titleKey)} />
    </div>
  );
}
