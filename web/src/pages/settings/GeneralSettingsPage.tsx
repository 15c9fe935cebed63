import { useMemo, useState, type ReactNode } from "react";
import { ArrowCounterClockwise, FolderOpen, Plus, Trash } from "@phosphor-icons/react";
import { t } from "@/i18n";
import { errorText, pickDirectory, pickFile } from "@/lib/host";
import { notify } from "@/lib/notify";
import { useTheme, type ColorScheme } from "@/lib/theme";
import type { AppSettings, GeneralSettingsDraft, LanguageChoice } from "@/services/types";
import { Button, IconButton } from "@/components/ui/button";
import { Card, FlexTextBox, SegmentedControl, Separator, TextInput, Tooltip } from "@/components/ui/controls";
import { buildDraft, hasIncompleteCookie, isDirty } from "./generalDraft";

function Row({ title, description, children, htmlFor }: { title: string; description?: string; children: ReactNode; htmlFor?: string }) {
  return (
    <div className="flex items-center justify-between gap-6 py-4">
      <div className="min-w-0">
        <label htmlFor={htmlFor} className="text-sm font-medium">
          {title}
        </label>
        {description ? <p className="mt-0.5 text-xs leading-5 text-muted-foreground">{description}</p> : null}
      </div>
      <div className="shrink-0">{children}</div>
    </div>
  );
}

export function GeneralSettingsPage({
  tabs,
  settings,
  saveSettings,
  onLanguageChange,
}: {
  tabs: ReactNode;
  settings: AppSettings;
  saveSettings: (draft: GeneralSettingsDraft) => Promise<AppSettings>;
  onLanguageChange: (choice: LanguageChoice) => Promise<void>;
}) {
  const { colorScheme, setColorScheme } = useTheme();
  const [language, setLanguage] = useState<LanguageChoice>(settings.language ?? "auto");
  const [languageBusy, setLanguageBusy] = useState(false);
  const [outputDirectory, setOutputDirectory] = useState(settings.defaultOutputDirectory ?? "");
  const [proxy, setProxy] = useState(settings.proxy ?? "");
  const [cookieFiles, setCookieFiles] = useState(() => (settings.cookieFiles ?? []).map((c) => ({ ...c })));
  const [saving, setSaving] = useState(false);

  const draft = useMemo(() => buildDraft({ outputDirectory, proxy, cookieFiles }), [outputDirectory, proxy, cookieFiles]);
  const dirty = isDirty(draft, settings);

  const changeLanguage = (next: LanguageChoice) => {
    if (languageBusy || next === language) return;
    const previous = language;
    setLanguage(next);
    setLanguageBusy(true);
    onLanguageChange(next)
      .catch((error) => {
        setLanguage(previous);
        notify({ color: "red", message: t("settings.saveFailed", { error: errorText(error) }) });
      })
      .finally(() => setLanguageBusy(false));
  };

  const save = () => {
    if (saving || !dirty) return;
    if (hasIncompleteCookie(draft)) {
      notify({ color: "yellow", message: t("settings.general.cookieFilesIncomplete") });
      return;
    }
    setSaving(true);
    saveSettings(draft)
      .then(() => notify({ color: "green", message: t("settings.saved") }))
      .catch((error) => notify({ color: "red", message: t("settings.saveFailed", { error: errorText(error) }) }))
      .finally(() => setSaving(false));
  };

  const savedOutput = settings.defaultOutputDirectory ?? "";

  return (
    <div className="flex h-full flex-col" data-testid="settings-general">
      <div data-page-scroll tabIndex={-1} className="general-settings-scroll min-h-0 flex-1 overflow-y-auto p-6 outline-none">
        <div className="mx-auto flex w-full max-w-4xl flex-col gap-4">
          {tabs}
          <Card padding="none" className="px-5">
            <Row title={t("settings.general.themeTitle")}>
              <SegmentedControl<ColorScheme>
                className="w-[320px]"
                label={t("settings.general.themeTitle")}
                value={colorScheme}
                onChange={setColorScheme}
                options={[
                  { value: "light", label: t("settings.general.themeLight") },
                  { value: "dark", label: t("settings.general.themeDark") },
                  { value: "auto", label: t("settings.general.themeAuto") },
                ]}
              />
            </Row>
            <Separator />
            <Row title={t("settings.general.languageTitle")}>
              <SegmentedControl<LanguageChoice>
                className="w-[320px]"
                label={t("settings.general.languageTitle")}
                value={language}
                disabled={languageBusy}
                onChange={changeLanguage}
                options={[
                  { value: "zh", label: "简体中文" },
                  { value: "en", label: "English" },
                  { value: "auto", label: t("settings.general.languageAuto") },
                ]}
              />
            </Row>
          </Card>
          <Card padding="none" className="px-5">
            <Row
              title={t("settings.general.outputDirectoryTitle")}
              description={t("settings.general.outputDirectoryHint")}
              htmlFor="settings-output-directory"
            >
              <div className="flex w-[460px] items-center gap-2">
                <FlexTextBox>
                  <TextInput
                    id="settings-output-directory"
                    value={outputDirectory}
                    placeholder={t("settings.general.outputDirectoryPlaceholder")}
                    onChange={(e) => setOutputDirectory(e.target.value)}
                  />
                </FlexTextBox>
                <Tooltip content={t("common.restoreDefault")}>
                  <IconButton
                    label={t("common.restoreDefault")}
                    icon={<ArrowCounterClockwise size={16} />}
                    disabled={outputDirectory === savedOutput}
                    onClick={() => setOutputDirectory(savedOutput)}
                  />
                </Tooltip>
                <Tooltip content={t("settings.general.selectOutputDirectory")}>
                  <IconButton
                    label={t("settings.general.selectOutputDirectory")}
                    icon={<FolderOpen size={16} />}
                    onClick={() => {
                      pickDirectory(outputDirectory || undefined)
                        .then((dir) => dir && setOutputDirectory(dir))
                        .catch(() => {});
                    }}
                  />
                </Tooltip>
              </div>
            </Row>
            <Separator />
            <Row title={t("settings.general.proxyTitle")} description={t("settings.general.proxyHint")} htmlFor="settings-proxy">
              <TextInput
                id="settings-proxy"
                className="w-[460px]"
                value={proxy}
                placeholder="http://127.0.0.1:7890"
                onChange={(e) => setProxy(e.target.value)}
              />
            </Row>
          </Card>
          <Card padding="none" className="px-5 py-4">
            <div className="flex items-start justify-between gap-4">
              <div>
                <h2 className="text-sm font-medium">{t("settings.general.cookieFilesTitle")}</h2>
                <p className="mt-0.5 text-xs text-muted-foreground">{t("settings.general.cookieFilesHint")}</p>
              </div>
              <Button size="sm" variant="outline" leftIcon={<Plus size={14} />} onClick={() => setCookieFiles((c) => [...c, { alias: "", path: "" }])}>
                {t("settings.general.cookieFilesAdd")}
              </Button>
            </div>
            {cookieFiles.length > 0 ? (
              <div className="mt-3 flex flex-col gap-2" data-testid="cookie-rows">
                {cookieFiles.map((row, i) => (
                  <div key={i} className="flex items-center gap-2">
                    <FlexTextBox className="w-44 flex-initial">
                      <TextInput
                        aria-label={t("settings.general.cookieFilesAlias")}
                        placeholder={t("settings.general.cookieFilesAlias")}
                        value={row.alias}
                        onChange={(e) => setCookieFiles((c) => c.map((x, j) => (j === i ? { ...x, alias: e.target.value } : x)))}
                      />
                    </FlexTextBox>
                    <FlexTextBox>
                      <TextInput
                        aria-label={t("settings.general.cookieFilesPath")}
                        placeholder={t("settings.general.cookieFilesPath")}
                        value={row.path}
                        onChange={(e) => setCookieFiles((c) => c.map((x, j) => (j === i ? { ...x, path: e.target.value } : x)))}
                      />
                    </FlexTextBox>
                    <Tooltip content={t("common.selectCookieFile")}>
                      <IconButton
                        label={t("common.selectCookieFile")}
                        icon={<FolderOpen size={16} />}
                        onClick={() => {
                          pickFile()
                            .then((p) => p && setCookieFiles((c) => c.map((x, j) => (j === i ? { ...x, path: p } : x))))
                            .catch(() => {});
                        }}
                      />
                    </Tooltip>
                    <Tooltip content={t("settings.general.cookieFilesRemove")}>
                      <IconButton
                        label={t("settings.general.cookieFilesRemove")}
                        icon={<Trash size={16} />}
                        onClick={() => setCookieFiles((c) => c.filter((_, j) => j !== i))}
                      />
                    </Tooltip>
                  </div>
                ))}
              </div>
            ) : null}
          </Card>
        </div>
      </div>
      {dirty || saving ? (
        <div className="flex shrink-0 justify-end border-t border-border px-6 py-3">
          <Button loading={saving} onClick={save}>
            {t("settings.general.save")}
          </Button>
        </div>
      ) : null}
    </div>
  );
}
