// The Bilibili page: a BBDown download form with its live command preview,
// expert mode and submit, and the account sign-in by QR code.
import { memo, useState } from "react";
import { CheckCircle, QrCode, SignOut } from "@phosphor-icons/react";
import { t, useLanguage } from "@/i18n";
import { errorText } from "@/lib/host";
import { notify } from "@/lib/notify";
import { commands } from "./commands";
import type { ToolPageProps } from "@/framework/pageContract";
import { useToolForm } from "@/framework/useToolForm";
import { fieldsBut, useFormSection } from "@/framework/formSection";
import { downloadsOutputDirectory, expertOrFormIntent, outputFolderHint, outputFolderPlaceholder } from "@/framework/forms";
import { AdvancedCard, SectionCard, SubmitButton, ToolPageFrame } from "@/framework/pageFrame";
import { FieldGroup, FieldRow, OutputDirectoryRow, SecretInput, SwitchGrid } from "@/framework/fields";
import { PreviewCommandPanel } from "@/framework/commandPanel";
import { Button } from "@/components/ui/button";
import { Card, SegmentedControl, SelectField, TextInput, useStableId } from "@/components/ui/controls";
import { DialogFrame } from "@/components/ui/dialog";
import { bilibiliLogin, useBilibiliLogin } from "@/features/bilibili/loginStore";
import {
  BILIBILI_DEFAULTS,
  BILIBILI_MODES,
  GROUPS,
  fieldLabelKey,
  formIntent,
  initialBilibiliState,
  modeLabelKey,
  saveBilibiliForm,
  type BilibiliApi,
  type BilibiliForm,
  type BilibiliMode,
  type SwitchKey,
  type TextKey,
} from "./form";

/** The fields of the advanced card: all but the address, the pages and the output folder on top. */
const ADVANCED_FIELDS = fieldsBut(BILIBILI_DEFAULTS, ["url", "pages", "outputDirectory"]);
/** The fields shown below the address: all but it. */
const ALL_BUT_ADDRESS = fieldsBut(BILIBILI_DEFAULTS, ["url"]);

const API_OPTIONS: { value: BilibiliApi; label: () => string }[] = [
  { value: "web", label: () => "Web" },
  { value: "tv", label: () => "TV" },
  { value: "app", label: () => "APP" },
  { value: "intl", label: () => t("bilibili.api.intl") },
];

// Memoised: it shows the sign-in state alone, not the form the page renders at each key.
const SignInControl = memo(function SignInControl() {
  const phase = useBilibiliLogin((s) => s.phase);
  const loggedIn = useBilibiliLogin((s) => s.loggedIn);
  const [hover, setHover] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [working, setWorking] = useState(false);

  const start = () => {
    bilibiliLogin.start().catch((e: unknown) => notify({ color: "red", message: errorText(e) }));
  };

  const confirmLogout = async () => {
    setWorking(true);
    try {
      await bilibiliLogin.logout();
      setConfirming(false);
    } catch (e) {
      notify({ color: "red", message: errorText(e) });
    } finally {
      setWorking(false);
    }
  };

  return (
    <>
      {loggedIn ? (
        <Button
          variant="outline"
          data-testid="bilibili-logout"
          className={hover ? "bg-destructive/10 text-destructive" : undefined}
          leftIcon={
            hover ? <SignOut size={16} className="text-destructive" /> : <CheckCircle size={16} weight="fill" className="text-success" />
          }
          onPointerEnter={() => setHover(true)}
          onPointerLeave={() => setHover(false)}
          onClick={() => setConfirming(true)}
        >
          {t("bilibili.login.logout")}
        </Button>
      ) : (
        <Button
          variant="outline"
          data-testid="bilibili-qr-login"
          leftIcon={<QrCode size={16} />}
          loading={phase === "starting"}
          disabled={phase !== "idle"}
          onClick={start}
        >
          {phase === "running" ? t("bilibili.login.waitingScan") : t("bilibili.login.qrLogin")}
        </Button>
      )}
      <DialogFrame
        opened={confirming}
        onClose={() => setConfirming(false)}
        locked={working}
        title={t("bilibili.login.logoutConfirmTitle")}
        description={t("bilibili.login.logoutConfirmBody")}
        footer={
          <>
            <Button variant="secondary" onClick={() => setConfirming(false)}>
              {t("bilibili.login.logoutCancel")}
            </Button>
            <Button variant="destructive" data-testid="bilibili-logout-confirm" loading={working} onClick={() => void confirmLogout()}>
              {t("bilibili.login.logoutConfirm")}
            </Button>
          </>
        }
      />
    </>
  );
});

function QrDialog({ active }: { active: boolean }) {
  const qrDataUrl = useBilibiliLogin((s) => s.qrDataUrl);
  return (
    <DialogFrame
      opened={active && qrDataUrl !== null}
      onClose={() => bilibiliLogin.dismissQr()}
      title={t("bilibili.login.title")}
      description={t("bilibili.login.hint")}
    >
      {qrDataUrl ? (
        <div className="flex justify-center">
          <img
            data-testid="bilibili-qr-image"
            src={qrDataUrl}
            alt={t("bilibili.login.qrAlt")}
            width={280}
            height={280}
            className="h-[280px] w-[280px] rounded-md bg-white"
          />
        </div>
      ) : null}
    </DialogFrame>
  );
}

export default function BilibiliPage(props: ToolPageProps) {
  const { active, seed, onRetain, onSubmitted, outputFolder } = props;
  useLanguage();
  const { form, formRef, update, preview, expert, submitting, submit: submitForm } = useToolForm({
    active,
    onRetain,
    onSubmitted,
    initial: () => initialBilibiliState(seed),
    save: saveBilibiliForm,
    preview: {
      buildPreviewIntent: formIntent,
      runPreview: (intent) => commands.bilibiliPreview(intent),
    },
  });
  const [advancedOpen, setAdvancedOpen] = useState(false);

  const submit = () => {
    const intent = expertOrFormIntent(preview.expertText, () => formIntent(formRef.current));
    return submitForm(() => commands.bilibiliSubmit(intent), "bilibili.notice.queued");
  };

  const idPrefix = useStableId("bilibili");
  const idOf = (key: string) => `${idPrefix}-${key}`;

  const textRow = (key: TextKey, label: string, extra: { placeholder?: string; hint?: string } = {}) => (
    <FieldRow key={key} label={label} hint={extra.hint} htmlFor={idOf(key)}>
      <TextInput
        id={idOf(key)}
        value={form[key]}
        placeholder={extra.placeholder}
        disabled={expert}
        onChange={(e) => update({ [key]: e.target.value } as Partial<BilibiliForm>)}
      />
    </FieldRow>
  );

  const switches = (keys: readonly SwitchKey[]) =>
    keys.length === 0 ? null : (
      <SwitchGrid
        columns={4}
        disabled={expert}
        items={keys.map((key) => ({
          key,
          label: t(fieldLabelKey(key)),
          checked: form[key],
          onToggle: (v: boolean) => update({ [key]: v } as Partial<BilibiliForm>),
        }))}
      />
    );

  const secretRow = (key: "cookie" | "accessToken", label: string, hint: string) => (
    <FieldRow key={key} label={label} hint={hint} htmlFor={idOf(key)}>
      <SecretInput
        id={idOf(key)}
        value={form[key]}
        disabled={expert}
        autoComplete="off"
        onChange={(e) => update({ [key]: e.target.value } as Partial<BilibiliForm>)}
      />
    </FieldRow>
  );

  const groupContent = (id: string) => {
    if (id === "content")
      return (
        <>
          <FieldRow label={t("bilibili.fields.mode")}>
            <SelectField
              label={t("bilibili.fields.mode")}
              value={form.mode}
              disabled={expert}
              options={BILIBILI_MODES.map((m) => ({ value: m, label: t(modeLabelKey(m)) }))}
              onValueChange={(v) => update({ mode: v as BilibiliMode })}
            />
          </FieldRow>
          <FieldRow label={t("bilibili.fields.api")}>
            <SegmentedControl
              label={t("bilibili.fields.api")}
              options={API_OPTIONS.map((o) => ({ value: o.value, label: o.label() }))}
              value={form.api}
              disabled={expert}
              onChange={(api) => update({ api })}
            />
          </FieldRow>
          {textRow("qualityPriority", t("bilibili.fields.qualityPriority"), {
            hint: t("bilibili.fields.qualityPriorityPlaceholder"),
            placeholder: t("bilibili.fields.qualityPriorityExample"),
          })}
          {textRow("encodingPriority", t("bilibili.fields.encodingPriority"), {
            placeholder: t("bilibili.fields.encodingPriorityPlaceholder"),
          })}
        </>
      );
    if (id === "credential")
      return (
        <>
          {secretRow("cookie", "Cookie", t("bilibili.advanced.cookieHint"))}
          {secretRow("accessToken", "Access Token", t("bilibili.advanced.accessTokenHint"))}
        </>
      );
    return null;
  };

  // The rows below the address render again only when something they show
  // changed, not at each key typed into it.
  const belowAddress = useFormSection(form, ALL_BUT_ADDRESS, [expert, update, outputFolder], () => (
    <>
      {textRow("pages", t("bilibili.fields.pages"), { placeholder: t("bilibili.fields.pagesPlaceholder") })}
      <OutputDirectoryRow
        id={idOf("outputDirectory")}
        value={form.outputDirectory}
        hint={outputFolderHint(outputFolder)}
        placeholder={outputFolderPlaceholder(outputFolder) ?? t("bilibili.fields.outputPlaceholder")}
        disabled={expert}
        onChange={(v) => update({ outputDirectory: v })}
        resolveDefault={downloadsOutputDirectory}
      />
    </>
  ));

  // The advanced card holds most of the page: it renders again only when
  // something it shows changed, not at each key typed into the address.
  const advanced = useFormSection(form, ADVANCED_FIELDS, [preview, expert, update], () => (
    <div className="flex flex-col gap-4">
      <Card padding="md">
        <PreviewCommandPanel preview={preview} />
      </Card>
      {GROUPS.map((group) => (
        <FieldGroup key={group.id} title={t(group.titleKey)}>
          {switches(group.switches)}
          {groupContent(group.id)}
          {group.texts.map((key) =>
            textRow(key, t(fieldLabelKey(key)), key === "area" ? { placeholder: "hk / tw / th" } : {}),
          )}
        </FieldGroup>
      ))}
    </div>
  ));

  return (
    <ToolPageFrame
      page={props}
      feature="bilibili"
      testId="bilibili-page"
      actions={
        <>
          <SignInControl />
          <SubmitButton
            label={t("bilibili.actions.addToQueue")}
            busy={submitting}
            onClick={() => void submit()}
          />
        </>
      }
    >
      <SectionCard>
        {textRow("url", t("bilibili.fields.url"), { placeholder: t("bilibili.fields.urlPlaceholder") })}
        {belowAddress}
      </SectionCard>

      <AdvancedCard
        title={t("bilibili.advanced.title")}
        expertBadge={expert ? t("bilibili.command.expertBadge") : null}
        opened={advancedOpen}
        onOpenedChange={setAdvancedOpen}
      >
        {advanced}
      </AdvancedCard>

      <QrDialog active={active} />
    </ToolPageFrame>
  );
}
