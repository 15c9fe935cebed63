import { Lightning } from "@phosphor-icons/react";
import type { FeatureManifest } from "@/framework/manifest";
import * as texts from "./texts";

const manifest: FeatureManifest = {
  id: "aria2",
  group: "download",
  order: 3,
  labelKey: "aria2.nav",
  icon: Lightning,
  texts,
  tools: ["aria2"],
  manualTaskNotice: { messageKey: "aria2.manualRerunUnsupported", when: "always" },
  tasks: { progressDetail: true },
};
export default manifest;
