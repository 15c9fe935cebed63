import { FilmSlate } from "@phosphor-icons/react";
import type { FeatureManifest } from "@/framework/manifest";
import { mediaSubRoutes } from "./routes";
import * as texts from "./texts";

const manifest: FeatureManifest = {
  id: "media",
  group: "tools",
  order: 1,
  labelKey: "nav.media",
  icon: FilmSlate,
  texts,
  tools: ["ffmpeg"],
  subRoutes: mediaSubRoutes,
  pageProps: (shell) => ({ page: shell.subPage, onPageChange: shell.onSubPageChange }),
};
export default manifest;
