import { FilmSlate } from "@phosphor-icons/react";
import type { FeatureManifest } from "@/app/featureManifest";

const manifest: FeatureManifest = {
  id: "media",
  group: "tools",
  order: 1,
  labelKey: "nav.media",
  icon: FilmSlate,
  tools: ["ffmpeg"],
  pageProps: (shell) => ({ page: shell.mediaPage, onPageChange: shell.onMediaPageChange }),
};
export default manifest;
