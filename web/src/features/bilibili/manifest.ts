import { Television } from "@phosphor-icons/react";
import type { FeatureManifest } from "@/app/featureManifest";
import { bilibiliLogin } from "@/stores/bilibiliLogin";

const manifest: FeatureManifest = {
  id: "bilibili",
  group: "download",
  order: 1,
  labelKey: "nav.bilibili",
  icon: Television,
  tools: ["bbdown"],
  init: () => bilibiliLogin.init(),
  onVisit: () => void bilibiliLogin.refresh(),
  manualTaskNotice: { messageKey: "bilibili.notice.redactedArgs", when: "masked" },
};
export default manifest;
