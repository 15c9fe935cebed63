// What the version card's update button says, from the update store.

import { t } from "@/i18n";

export function updateButtonLabel(version: string, downloading: boolean, progress: number | null): string {
  if (!downloading) return t("settings.about.updateToVersion", { version });
  if (progress === null) return t("settings.about.downloading");
  return t("settings.about.downloadingProgress", { percent: progress });
}
