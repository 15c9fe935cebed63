import { useState, type ReactNode } from "react";
import { ArrowSquareOut, DownloadSimple, GithubLogo, Globe } from "@phosphor-icons/react";
import { t } from "@/i18n";
import { errorText, openerService } from "@/lib/host";
import { notify } from "@/lib/notify";
import { commands } from "@/services/commands";
import { updateStore, useUpdateStore } from "@/stores/updateStore";
import { Button, IconButton } from "@/components/ui/button";
import { Card, Separator, Tooltip } from "@/components/ui/controls";
import { version as frontEndVersion } from "../../../../package.json";
import { ABOUT_LINKS, CREDITS } from "./links";
import { updateButtonLabel } from "./updateButton";
import kelvaroLogo from "./kelvaro-logo.svg";
import studioLogo from "./studio-logo.svg";
import sponsorLogo from "./sponsor-logo.svg";

function open(url: string) {
  void openerService.openUrl(url).catch((error) => notify({ color: "red", message: errorText(error) }));
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <Card padding="lg" className="flex flex-col gap-4">
      <h2 className="text-[15px] font-semibold">{title}</h2>
      {children}
    </Card>
  );
}

function Row({ title, description, children }: { title: string; description?: string; children?: ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-6 py-3">
      <div className="min-w-0">
        <p className="text-sm font-medium">{title}</p>
        {description ? <p className="mt-0.5 text-xs leading-5 text-muted-foreground">{description}</p> : null}
      </div>
      {children ? <div className="shrink-0">{children}</div> : null}
    </div>
  );
}

function UpdateAction() {
  const update = useUpdateStore((s) => s.update);
  const downloading = useUpdateStore((s) => s.downloading);
  const progress = useUpdateStore((s) => s.progress);
  const [checking, setChecking] = useState(false);

  const check = () => {
    setChecking(true);
    commands
      .checkForUpdate()
      .then((answer) => {
        if (answer.updateAvailable) {
          updateStore.getState().setUpdate(answer);
          notify({ color: "green", message: t("settings.about.updateFound", { version: answer.latestVersion }) });
        } else {
          updateStore.getState().setUpdate(null);
          notify({ color: "green", message: t("settings.about.upToDate") });
        }
      })
      .catch((error) => notify({ color: "red", message: errorText(error) }))
      .finally(() => setChecking(false));
  };

  const install = () => {
    if (updateStore.getState().downloading) return;
    updateStore.getState().startDownload();
    commands
      .installUpdate()
      .catch((error) => notify({ color: "red", message: errorText(error) }))
      .finally(() => updateStore.getState().finishDownload());
  };

  if (!update) {
    return (
      <Button variant="outline" loading={checking} disabled={checking} onClick={check} data-testid="about-check-update">
        {t("settings.about.checkUpdate")}
      </Button>
    );
  }
  const label = updateButtonLabel(update.latestVersion, downloading, progress);
  return (
    <Tooltip content={label}>
      <IconButton
        label={label}
        icon={<DownloadSimple size={18} />}
        variant="primary"
        loading={downloading}
        aria-busy={downloading}
        onClick={install}
        data-testid="about-install-update"
      />
    </Tooltip>
  );
}

export function AboutPage({ tabs }: { tabs: ReactNode }) {
  return (
    <div className="mx-auto flex min-h-full w-full max-w-4xl flex-col gap-4 pb-10" data-testid="settings-about">
      {tabs}
      <Section title={t("settings.about.title")}>
        <div className="flex flex-wrap items-center justify-between gap-4">
          <div className="flex items-center gap-4">
            <img src={kelvaroLogo} alt="Kelvaro" style={{ height: 64 }} />
            <div>
              <p className="app-title">Kelvaro</p>
              <p className="text-sm text-muted-foreground" data-testid="about-version">
                v{frontEndVersion}
              </p>
            </div>
          </div>
          <div className="flex items-center gap-2">
            <Button variant="ghost" leftIcon={<Globe size={16} />} onClick={() => open(ABOUT_LINKS.website)}>
              {t("settings.about.website")}
            </Button>
            <Button variant="ghost" leftIcon={<GithubLogo size={16} />} onClick={() => open(ABOUT_LINKS.repository)}>
              GitHub
            </Button>
            <UpdateAction />
          </div>
        </div>
      </Section>

      <Section title={t("settings.about.team")}>
        <img src={studioLogo} alt="Ostrel Studio" style={{ maxWidth: 480 }} className="w-full" />
        <div className="flex flex-wrap gap-2">
          <Button variant="outline" onClick={() => open(ABOUT_LINKS.contributors)}>
            {t("settings.about.teamDevelopers")}
          </Button>
          <Button variant="outline" onClick={() => open(ABOUT_LINKS.studio)}>
            {t("settings.about.teamAboutStudio")}
          </Button>
        </div>
      </Section>

      <Section title={t("settings.about.specialThanks")}>
        <div className="flex items-center gap-4">
          <img src={sponsorLogo} alt="Brivane" style={{ height: 48 }} className="about-sponsor-logo" />
          <div className="min-w-0 flex-1">
            <p className="text-sm font-medium">Brivane</p>
            <p className="text-xs leading-5 text-muted-foreground">{t("settings.about.credit.brivane")}</p>
          </div>
          <Button variant="outline" onClick={() => open(ABOUT_LINKS.sponsor)}>
            {t("settings.about.brivaneWebsite")}
          </Button>
        </div>
      </Section>

      <Section title={t("settings.about.credits")}>
        <div>
          {CREDITS.map((credit, index) => (
            <div key={credit.name}>
              {index > 0 ? <Separator /> : null}
              <Row title={credit.name} description={t(credit.noteKey)}>
                <Tooltip content={t("settings.about.openLink", { name: credit.name })}>
                  <IconButton
                    label={t("settings.about.openLink", { name: credit.name })}
                    icon={<ArrowSquareOut size={16} />}
                    variant="ghost"
                    onClick={() => open(credit.url)}
                  />
                </Tooltip>
              </Row>
            </div>
          ))}
        </div>
      </Section>

      <Section title={t("settings.about.legal")}>
        <Row title={t("settings.about.copyright")} description="Copyright © 2026 Ostrel Studio. Kelvaro is free software." />
        <Row title={t("settings.about.license")} description="MIT License" />
      </Section>

      <figure className="flex flex-col items-center gap-3 py-6 text-center">
        <blockquote className="text-2xl italic leading-relaxed">
          Collect the moments worth keeping,
          <br />
          and share them with the <span className="quote-hero-mark">community</span>
        </blockquote>
        <div className="quote-hero-taper" style={{ width: 240 }} />
        <figcaption className="font-bold">Ostrel Studio</figcaption>
      </figure>
    </div>
  );
}
