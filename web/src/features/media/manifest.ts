import { FilmSlate } from "@phosphor-icons/react";
import type { FeatureManifest } from "@/framework/manifest";
import { mediaSubRoutes } from "./routes";
import * as texts from "./texts";

/** The media page's own inputs: the sub-page shown and the way to change it. */
export interface MediaPageProps {
  page: string | undefined;
  onPageChange: (page: string) => void;
}

const manifest: FeatureManifest<MediaPageProps> = {
  id: "media",
  group: "tools",
  order: 1,
  labelKey: "media.nav",
  icon: FilmSlate,
  texts,
  tools: ["ffmpeg"],
  subRoutes: mediaSubRoutes,
  pageProps: (shell) => ({ page: shell.subPage, onPageChange: shell.onSubPageChange }),
  tasks: { revealOutput: true },
};
export default manifest;
