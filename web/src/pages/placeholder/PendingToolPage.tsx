import type { ComponentType } from "react";
import type { IconProps } from "@phosphor-icons/react";
import { t } from "@/i18n";
import type { ToolPageProps } from "@/framework/pageContract";
import { ToolPageToolbar } from "@/framework/pageFrame";
import { EmptyFrame } from "./EmptyFrame";

/** The tool-page frame of a workspace whose page is not plugged in. */
export function PendingToolPage({
  active,
  dependencyLabels,
  onOpenDependencies,
  icon,
  titleKey,
}: ToolPageProps & { icon: ComponentType<IconProps>; titleKey: string }) {
  return (
    <div className="flex min-h-full flex-col" data-testid="pending-tool-page">
      {dependencyLabels.length > 0 ? (
        <ToolPageToolbar active={active} dependencyLabels={dependencyLabels} onOpenDependencies={onOpenDependencies} />
      ) : null}
      <EmptyFrame icon={icon} title={t(titleKey)} />
    </div>
  );
}
