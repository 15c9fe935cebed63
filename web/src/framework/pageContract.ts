import type { CookieFileSetting, DependencyStatus } from "@/services/types";
import type { WorkspaceSeed } from "@/stores/workspaceSessions";

/** What the shell hands every tool page. */
export interface ToolPageProps {
  active: boolean;
  seed: WorkspaceSeed | null;
  onRetain: () => void;
  onSubmitted: () => void;
  dependencyLabels: string[];
  onOpenDependencies: () => void;
  /** Web video, torrent and link, music. */
  globalProxy?: string | null;
  cookieFiles?: CookieFileSetting[];
  onAddCookieFile?: () => void;
  /** The settings' default folder while it exists; null: a blank output folder goes to Downloads/Kelvaro. */
  outputFolder?: string | null;
  /** Music. */
  musicdlStatus?: DependencyStatus | null;
  pythonStatus?: DependencyStatus | null;
  defaultOutputDirectory?: string | null;
  /** A feature with sub-routes (media): the sub-page shown and the way to change it. */
  page?: string;
  onPageChange?: (page: string) => void;
}
