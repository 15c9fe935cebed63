import type { CookieFileSetting } from "@/services/types";
import type { WorkspaceSeed } from "@/stores/workspaceSessions";

/** What the shell hands every tool page. */
export interface ToolPageProps {
  active: boolean;
  seed: WorkspaceSeed | null;
  onRetain: () => void;
  onSubmitted: () => void;
  dependencyLabels: string[];
  onOpenDependencies: () => void;
  /** From the settings, for the pages that use them (web video, torrent and link, music). */
  globalProxy?: string | null;
  cookieFiles?: CookieFileSetting[];
  onAddCookieFile?: () => void;
  /** The settings' default folder while it exists; null: a blank output folder goes to Downloads/Kelvaro. */
  outputFolder?: string | null;
}

/**
 * A feature's page: the common inputs and the feature's own, which its
 * manifest's `pageProps` gives (each may be missing, as in a test).
 */
export type FeaturePageProps<Own extends object> = ToolPageProps & Partial<Own>;
