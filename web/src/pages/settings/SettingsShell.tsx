import { t } from "@/i18n";
import type { AppData } from "@/stores/appData";
import type { LanguageChoice } from "@/services/types";
import { WorkflowTabs } from "@/framework/WorkflowTabs";
import { GeneralSettingsPage } from "./GeneralSettingsPage";
import { DependenciesPage } from "./DependenciesPage";
import { AboutPage } from "./about/AboutPage";
import { EmptyFrame } from "@/pages/placeholder/EmptyFrame";
import { Wrench } from "@phosphor-icons/react";

export type SettingsPage = "general" | "dependencies" | "about";

export function SettingsShell({
  page,
  onPageChange,
  missingCount,
  appData,
  onLanguageChange,
}: {
  page: SettingsPage;
  onPageChange: (page: SettingsPage) => void;
  missingCount: number;
  appData: AppData;
  onLanguageChange: (choice: LanguageChoice) => Promise<void>;
}) {
  const tabs = (
    <WorkflowTabs<SettingsPage>
      label={t("settings.shell.sectionAria")}
      value={page}
      onChange={onPageChange}
      items={[
        { id: "general", label: t("nav.settings.general") },
        { id: "dependencies", label: t("nav.settings.dependencies") },
        { id: "about", label: t("nav.settings.about") },
      ]}
      counts={missingCount > 0 ? { dependencies: missingCount } : undefined}
    />
  );
  if (page === "general" && appData.settings) {
    return (
      <GeneralSettingsPage
        key="general"
        tabs={tabs}
        settings={appData.settings}
        saveSettings={appData.saveSettings}
        onLanguageChange={onLanguageChange}
      />
    );
  }
  if (page === "dependencies") {
    return <DependenciesPage key="dependencies" tabs={tabs} appData={appData} />;
  }
  if (page === "about") return <AboutPage key="about" tabs={tabs} />;
  return (
    <div className="mx-auto flex min-h-full w-full max-w-4xl flex-col gap-4" data-testid={`settings-${page}`}>
      {tabs}
      <EmptyFrame icon={Wrench} title={t("nav.settings.dependencies")} />
    </div>
  );
}
