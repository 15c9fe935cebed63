import { useEffect, useState } from "react";
import { ArrowLeft, ArrowRight, FileAudio, Globe, QrCode } from "@phosphor-icons/react";
import { DialogFrame } from "@/components/ui/dialog";
import { Button, IconButton } from "@/components/ui/button";
import { t } from "@/i18n";
import { commands } from "@/services/commands";
import { windowService } from "@/lib/host";
import { readStorage, writeStorage } from "@/lib/storage";

export const TIPS_DISMISSED_KEY = "kelvaro:startup-tips-dismissed";
export const LAST_TIP_INDEX = 2;

export function tipsDismissed(): boolean {
  return readStorage(TIPS_DISMISSED_KEY) !== null;
}

export function CloseGuardDialog({
  opened,
  activeCount,
  onCancel,
}: {
  opened: boolean;
  activeCount: number;
  onCancel: () => void;
}) {
  const [exiting, setExiting] = useState(false);
  const exit = () => {
    setExiting(true);
    commands.shutdownApp().catch(() => {
      windowService.destroy().catch(() => {});
    });
  };
  return (
    <DialogFrame
      opened={opened}
      onClose={onCancel}
      className="max-w-[28rem]"
      title={t("app.closeGuard.title")}
      description={t("app.closeGuard.description", { count: activeCount })}
      footer={
        <>
          <Button variant="ghost" disabled={exiting} onClick={onCancel}>
            {t("app.closeGuard.cancel")}
          </Button>
          <Button
            variant="outline"
            disabled={exiting}
            onClick={() => {
              onCancel();
              windowService.minimize().catch(() => {});
            }}
          >
            {t("app.closeGuard.minimize")}
          </Button>
          <Button variant="destructive" loading={exiting} onClick={exit}>
            {t("app.closeGuard.exit")}
          </Button>
        </>
      }
    />
  );
}

const TIPS = [
  { icon: QrCode, titleKey: "startup.bilibiliQuality.title", paragraphKeys: ["startup.bilibiliQuality.p1", "startup.bilibiliQuality.p2", "startup.bilibiliQuality.p3"] },
  { icon: Globe, titleKey: "startup.proxy.title", paragraphKeys: ["startup.proxy.p1", "startup.proxy.p2", "startup.proxy.p3"] },
  { icon: FileAudio, titleKey: "startup.flac.title", paragraphKeys: ["startup.flac.p1", "startup.flac.p2"] },
];

export function StartupTipsDialog({ opened, onClose }: { opened: boolean; onClose: () => void }) {
  const [index, setIndex] = useState(0);
  useEffect(() => {
    if (opened) setIndex(0);
  }, [opened]);
  return (
    <DialogFrame
      opened={opened}
      onClose={onClose}
      className="max-w-[560px]"
      title={t("startup.title")}
      description={t("startup.description")}
      footer={
        <div className="flex w-full items-center justify-between gap-2">
          <IconButton
            variant="outline"
            size="sm"
            label={t("startup.prev")}
            icon={<ArrowLeft size={16} />}
            disabled={index === 0}
            onClick={() => setIndex((i) => Math.max(0, i - 1))}
          />
          {index === LAST_TIP_INDEX ? (
            <Button
              variant="secondary"
              size="sm"
              onClick={() => {
                writeStorage(TIPS_DISMISSED_KEY, "1");
                onClose();
              }}
            >
              {t("startup.dismiss")}
            </Button>
          ) : null}
          <IconButton
            variant="outline"
            size="sm"
            label={t("startup.next")}
            icon={<ArrowRight size={16} />}
            disabled={index === LAST_TIP_INDEX}
            onClick={() => setIndex((i) => Math.min(LAST_TIP_INDEX, i + 1))}
          />
        </div>
      }
    >
      <div className="h-[240px] overflow-hidden" aria-roledescription="carousel">
        <div className="flex h-full transition-transform duration-300 ease-out" style={{ transform: `translateX(-${index * 100}%)` }}>
          {TIPS.map((tip, i) => {
            const Icon = tip.icon;
            return (
              <div
                key={tip.titleKey}
                role="group"
                aria-roledescription="slide"
                aria-hidden={i !== index || undefined}
                inert={i !== index || undefined}
                className="h-full w-full shrink-0 overflow-y-auto pr-1"
              >
                <div className="mb-3 flex items-center gap-2">
                  <Icon size={18} className="shrink-0 text-primary" weight="duotone" />
                  <h3 className="text-[15px] font-semibold">{t(tip.titleKey)}</h3>
                </div>
                <div className="flex flex-col gap-2">
                  {tip.paragraphKeys.map((p) => (
                    <p key={p} className="text-sm leading-6 text-muted-foreground">
                      {t(p)}
                    </p>
                  ))}
                </div>
              </div>
            );
          })}
        </div>
      </div>
    </DialogFrame>
  );
}
