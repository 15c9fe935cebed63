import { Fragment, Suspense, type ReactNode } from "react";
import { UNMOUNTED, useWorkspaceSessions, type WorkspaceId, type WorkspaceSeed } from "@/stores/workspaceSessions";

export interface WorkspaceEntry {
  id: WorkspaceId;
  render: (active: boolean, generation: number, seed: WorkspaceSeed | null) => ReactNode;
}

/** Keeps every built tool page alive; only the active one is visible. */
export function WorkspaceHost({
  activeWorkspace,
  workspaces,
  fallback,
}: {
  activeWorkspace: WorkspaceId | null;
  workspaces: WorkspaceEntry[];
  fallback?: ReactNode;
}) {
  const sessions = useWorkspaceSessions((s) => s.sessions);
  return (
    <>
      {workspaces.map(({ id, render }) => {
        const session = sessions[id] ?? UNMOUNTED;
        const active = id === activeWorkspace;
        if (session.status === "unmounted" && !active) return null;
        return (
          <div key={id} data-workspace={id} hidden={!active} className={active ? "min-h-full" : undefined}>
            <Fragment key={session.generation}>
              <div className="workspace-enter min-h-full">
                <Suspense fallback={active ? fallback : null}>{render(active, session.generation, session.seed)}</Suspense>
              </div>
            </Fragment>
          </div>
        );
      })}
    </>
  );
}
