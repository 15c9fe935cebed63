import { MusicNotes } from "@phosphor-icons/react";
import type { FeatureManifest } from "@/framework/manifest";
import * as texts from "./texts";
import { musicSearchStore } from "@/features/music/searchStore";

const manifest: FeatureManifest = {
  id: "music",
  group: "tools",
  order: 2,
  labelKey: "nav.music",
  icon: MusicNotes,
  texts,
  tools: ["musicdl", "python"],
  pageProps: (shell) => ({
    musicdlStatus: shell.dependencyMap.get("musicdl") ?? null,
    pythonStatus: shell.dependencyMap.get("python") ?? null,
    defaultOutputDirectory: shell.settings?.defaultOutputDirectory ?? null,
  }),
  init: () => musicSearchStore.init(),
};
export default manifest;
