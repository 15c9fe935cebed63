import { Globe } from "@phosphor-icons/react";
import type { FeatureManifest } from "@/app/featureManifest";

const manifest: FeatureManifest = {
  id: "network",
  group: "download",
  order: 2,
  labelKey: "nav.network",
  icon: Globe,
  tools: ["yt-dlp"],
  manualTaskNotice: { messageKey: "network.expertRedactedWarning", when: "masked" },
};
export default manifest;
