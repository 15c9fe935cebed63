// The skeleton every tool page's form shares: the form a page instance starts
// with, its draft revisions and command preview, the saved copy kept after
// every change, and a submit that leaves the page only when the draft it
// sent is still the one shown.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { t } from "@/i18n";
import { errorText } from "@/lib/host";
import { notify } from "@/lib/notify";
import type { TaskIntent } from "@/services/types";
import { useCommandPreview, type CommandPreviewOptions } from "./commandPreview";

/** What a page's form starts from: the form, and the expert text when it starts in expert mode. */
export interface ToolFormStart {
  form: object;
  expertText?: string | null;
}

export interface ToolFormOptions<S extends ToolFormStart> {
  active: boolean;
  onRetain: () => void;
  onSubmitted: () => void;
  /** Read once, when the page instance is built. */
  initial: () => S;
  /** Keeps the form for the next page instance; called with every new form. */
  save?: (form: S["form"]) => void;
  /** Applied to every changed form before it is shown. */
  normalize?: (form: S["form"]) => S["form"];
  /**
   * The preview of the draft, built from the form shown. A new form asks
   * for a new preview; so does a new `draft`, for a page whose draft holds
   * more than the form.
   */
  preview: Omit<CommandPreviewOptions, "active" | "onRetain" | "initialExpertText" | "buildPreviewIntent"> & {
    buildPreviewIntent: (form: S["form"]) => TaskIntent;
  };
}

export function useToolForm<S extends ToolFormStart>(options: ToolFormOptions<S>) {
  type F = S["form"];
  const [initial] = useState(options.initial);
  const [form, setForm] = useState<F>(initial.form);
  const formRef = useRef(form);
  formRef.current = form;
  const [submitting, setSubmitting] = useState(false);
  const submittingRef = useRef(false);
  const latest = useRef(options);
  latest.current = options;

  const extra = options.preview.draft;
  const draft = useMemo(() => [form, extra], [form, extra]);
  const preview = useCommandPreview({
    ...options.preview,
    active: options.active,
    onRetain: options.onRetain,
    initialExpertText: initial.expertText ?? null,
    buildPreviewIntent: () => latest.current.preview.buildPreviewIntent(formRef.current),
    draft,
  });
  const { reviseDraft, draftRevisionRef } = preview;

  useEffect(() => latest.current.save?.(form), [form]);

  /** A change of the form: a new draft revision, then the patched form. */
  const update = useCallback(
    (patch: Partial<F>) => {
      reviseDraft();
      const normalize = latest.current.normalize;
      setForm((f) => {
        const next = { ...f, ...patch };
        return normalize ? normalize(next) : next;
      });
    },
    [reviseDraft],
  );

  /**
   * Sends the draft with `send`: keeps the page, shows `queuedKey` when the
   * core took it, or the error, and leaves the page when nothing changed
   * meanwhile. A second submit while one is under way does nothing.
   *
   * It does not wait for the preview: the draft shown is sent as it stands
   * and the core plans it again, answering why when it cannot. A submit
   * button held back until the preview of what was just typed has come in
   * would swallow a click made as the typing ends, the first after the page
   * opened (no preview yet) or after a draft the core refused.
   */
  const submit = useCallback(
    async (send: () => Promise<unknown>, queuedKey: string) => {
      if (submittingRef.current) return;
      const r = draftRevisionRef.current;
      const { onRetain, onSubmitted } = latest.current;
      onRetain();
      submittingRef.current = true;
      setSubmitting(true);
      try {
        await send();
        notify({ color: "green", message: t(queuedKey) });
        if (draftRevisionRef.current === r) onSubmitted();
      } catch (e) {
        notify({ color: "red", message: errorText(e) });
      } finally {
        submittingRef.current = false;
        setSubmitting(false);
      }
    },
    [draftRevisionRef],
  );

  return { initial, form, setForm, formRef, update, preview, expert: preview.expertText !== null, submitting, submit };
}
