import { MusicNotes } from "@phosphor-icons/react";
import type { FeatureManifest } from "@/app/featureManifest";
import { musicSearchStore } from "@/stores/musicSearchStore";

const manifest: FeatureManifest = {
  id: "music",
  group: "tools",
  order: 2,
  labelKey: "nav.music",
  icon: MusicNotes,
  tools: ["musicdl", "python"],
  pageProps: (shell) => ({
    musicdlStatus: shell.dependencyMap.get("musicdl") ?? null,
    pythonStatus: shell.dependencyMap.get("python") ?? null,
    defaultOutputDirectory: shell.settings?.defaultOutputDirectory ?? null,
  }),
  init: () => musicSearchStore.init(),
};
export default manifest;
