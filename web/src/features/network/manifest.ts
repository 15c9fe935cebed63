import { Globe } from "@phosphor-icons/react";
import type { FeatureManifest } from "@/framework/manifest";
import * as texts from "./texts";

const manifest: FeatureManifest = {
  id: "network",
  group: "download",
  order: 2,
  labelKey: "network.nav",
  icon: Globe,
  texts,
  tools: ["yt-dlp"],
  manualTaskNotice: { messageKey: "network.expertRedactedWarning", when: "masked" },
};
export default manifest;
