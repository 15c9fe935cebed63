import { MusicNotes } from "@phosphor-icons/react";
import type { FeatureManifest } from "@/framework/manifest";
import type { DependencyStatus } from "@/services/types";
import * as texts from "./texts";
import { musicSearchStore } from "@/features/music/searchStore";

/** The music page's own inputs. */
export interface MusicPageProps {
  musicdlStatus: DependencyStatus | null;
  pythonStatus: DependencyStatus | null;
  defaultOutputDirectory: string | null;
}

const manifest: FeatureManifest<MusicPageProps> = {
  id: "music",
  group: "tools",
  order: 2,
  labelKey: "music.nav",
  icon: MusicNotes,
  texts,
  tools: ["musicdl", "python"],
  pageProps: (shell) => ({
    musicdlStatus: shell.dependencyMap.get("musicdl") ?? null,
    pythonStatus: shell.dependencyMap.get("python") ?? null,
    defaultOutputDirectory: shell.settings?.defaultOutputDirectory ?? null,
  }),
  init: () => musicSearchStore.init(),
  tasks: { noRerun: true },
};
export default manifest;
