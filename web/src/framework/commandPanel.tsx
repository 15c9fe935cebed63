// What a tool page shows of its command: the preview, the expert editor of
// the argument list with its switches, and the copy button of a tool's
// output.
import { createContext, useContext, useEffect, useRef, useState } from "react";
import { ArrowCounterClockwise, Check, Copy, PencilSimple } from "@phosphor-icons/react";
import { t } from "@/i18n";
import { IconButton } from "@/components/ui/button";
import { TextArea, Tooltip } from "@/components/ui/controls";
import type { PreviewResult } from "@/services/types";
import type { CommandPreview } from "./commandPreview";

export function PreviewPanel({ display, error }: { display?: string | null; error?: string | null }) {
  return (
    <div aria-live="polite" className="rounded-md bg-secondary px-3 py-2">
      {error ? (
        <p className="text-sm text-destructive">{error}</p>
      ) : (
        <pre className="whitespace-pre-wrap break-all font-mono text-[12.5px] leading-5 text-foreground">
          {display || t("common.previewEmpty")}
        </pre>
      )}
    </div>
  );
}

/** The names of a command panel's labels, each the text `<feature>.command.<name>` of a feature. */
export const COMMAND_LABEL_NAMES = ["previewTitle", "expertTitle", "restoreForm", "editCommand", "expertWarning"] as const;

export type CommandPanelLabels = Record<(typeof COMMAND_LABEL_NAMES)[number], string>;

export function CommandPanel({
  labels,
  expertText,
  preview,
  previewError,
  onEnterExpert,
  onExitExpert,
  onExpertTextChange,
}: {
  labels: CommandPanelLabels;
  expertText: string | null;
  preview: PreviewResult | null;
  previewError: string | null;
  onEnterExpert: () => void;
  onExitExpert: () => void;
  onExpertTextChange: (text: string) => void;
}) {
  const area = useRef<HTMLTextAreaElement>(null);
  const edit = useRef<HTMLButtonElement>(null);
  const wasExpert = useRef(expertText !== null);
  useEffect(() => {
    const isExpert = expertText !== null;
    if (isExpert && !wasExpert.current) area.current?.focus();
    if (!isExpert && wasExpert.current) edit.current?.focus();
    wasExpert.current = isExpert;
  }, [expertText]);
  if (expertText === null) {
    const canEdit = preview !== null;
    return (
      <div className="flex flex-col gap-2">
        <div className="flex items-center justify-between">
          <span className="text-sm font-medium">{labels.previewTitle}</span>
          <Tooltip content={canEdit ? labels.editCommand : (previewError ?? t("common.submitWaitingPreview"))}>
            <span tabIndex={canEdit ? -1 : 0}>
              <IconButton ref={edit} size="sm" variant="ghost" label={labels.editCommand} icon={<PencilSimple size={16} />} disabled={!canEdit} onClick={onEnterExpert} />
            </span>
          </Tooltip>
        </div>
        <PreviewPanel display={preview?.display} error={previewError} />
      </div>
    );
  }
  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-center justify-between">
        <span className="text-sm font-medium">{labels.expertTitle}</span>
        <Tooltip content={labels.restoreForm}>
          <IconButton size="sm" variant="ghost" label={labels.restoreForm} icon={<ArrowCounterClockwise size={16} />} onClick={onExitExpert} />
        </Tooltip>
      </div>
      <p className="text-xs text-warning">{labels.expertWarning}</p>
      <TextArea ref={area} autosize rows={4} value={expertText} onChange={(e) => onExpertTextChange(e.target.value)} className="font-mono text-[12.5px]" spellCheck={false} />
    </div>
  );
}

/** The feature whose command texts label the command panels below; set by the tool page frame. */
export const CommandTexts = createContext<string | null>(null);

/** A feature's command panel labels, from its texts `<feature>.command.*`. */
export function commandPanelLabels(feature: string): CommandPanelLabels {
  return Object.fromEntries(COMMAND_LABEL_NAMES.map((name) => [name, t(`${feature}.command.${name}`)])) as CommandPanelLabels;
}

/**
 * The command panel wired to a page's command preview: its preview, expert
 * text and mode switches, labelled by the feature of the tool page frame
 * around it.
 */
export function PreviewCommandPanel({ preview }: { preview: CommandPreview }) {
  const feature = useContext(CommandTexts);
  if (feature === null) throw new Error("a command panel needs the tool page frame of its feature around it");
  return (
    <CommandPanel
      labels={commandPanelLabels(feature)}
      expertText={preview.expertText}
      preview={preview.preview}
      previewError={preview.previewError}
      onEnterExpert={preview.enterExpert}
      onExitExpert={() => preview.setExpertText(null)}
      onExpertTextChange={(text) => preview.setExpertText(text)}
    />
  );
}

/** How long a copy shows its check mark and the tooltip "Copied". */
export const COPIED_FEEDBACK_MS = 2000;

export function CopyButton({ value, label }: { value: string; label: string }) {
  const [copied, setCopied] = useState(false);
  // What hover and focus would show; a copy holds the tooltip open over it,
  // since a press closes the tooltip and a quick click comes before the
  // hover delay has opened it.
  const [hoverOpen, setHoverOpen] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const endFeedback = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    setCopied(false);
  };
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  return (
    <Tooltip
      content={copied ? t("common.copied") : label}
      open={copied || hoverOpen}
      onOpenChange={setHoverOpen}
      // Escape closes the tooltip first, as with any tooltip; a second one
      // reaches the dialog around it.
      onEscapeKeyDown={endFeedback}
    >
      <IconButton
        size="sm"
        variant="ghost"
        label={label}
        icon={copied ? <Check size={16} className="text-success" /> : <Copy size={16} />}
        onClick={() => {
          navigator.clipboard?.writeText(value).then(
            () => {
              setCopied(true);
              if (timer.current) clearTimeout(timer.current);
              timer.current = setTimeout(endFeedback, COPIED_FEEDBACK_MS);
            },
            () => {},
          );
        }}
      />
    </Tooltip>
  );
}
