import { Television } from "@phosphor-icons/react";
import type { FeatureManifest } from "@/framework/manifest";
import * as texts from "./texts";
import { bilibiliLogin } from "@/features/bilibili/loginStore";

const manifest: FeatureManifest = {
  id: "bilibili",
  group: "download",
  order: 1,
  labelKey: "bilibili.nav",
  icon: Television,
  texts,
  tools: ["bbdown"],
  init: () => bilibiliLogin.init(),
  onVisit: () => void bilibiliLogin.refresh(),
  manualTaskNotice: { messageKey: "bilibili.notice.redactedArgs", when: "masked" },
};
export default manifest;
