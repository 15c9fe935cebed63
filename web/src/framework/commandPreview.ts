import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { errorText } from "@/lib/host";
import type { PreviewResult, TaskIntent } from "@/services/types";

export const PREVIEW_DELAY_MS = 150;

export interface PreviewState {
  revision: number;
  result: PreviewResult | null;
  error: string | null;
}

export interface CommandPreviewOptions {
  active: boolean;
  onRetain?: () => void;
  initialExpertText?: string | null;
  previewDisabled?: boolean;
  clearPreviewWhenDisabled?: boolean;
  buildPreviewIntent: () => TaskIntent;
  runPreview: (intent: TaskIntent) => Promise<PreviewResult>;
  /** Anything whose change asks for a new preview (usually the draft). */
  draft?: unknown;
}

/** Preview scheduling and expert mode of one tool-page instance. */
export function useCommandPreview(options: CommandPreviewOptions) {
  const { active, previewDisabled = false, clearPreviewWhenDisabled = false, draft } = options;
  const [expertText, setExpertTextState] = useState<string | null>(options.initialExpertText ?? null);
  const [preview, setPreview] = useState<PreviewState | null>(null);
  const [revision, setRevision] = useState(0);
  const draftRevisionRef = useRef(0);
  const latest = useRef(options);
  latest.current = options;

  const reviseDraft = useCallback(() => {
    draftRevisionRef.current += 1;
    setRevision(draftRevisionRef.current);
    latest.current.onRetain?.();
  }, []);

  const setExpertText = useCallback(
    (text: string | null) => {
      reviseDraft();
      setExpertTextState(text);
    },
    [reviseDraft],
  );

  const restoreExpertText = useCallback((text: string | null) => setExpertTextState(text), []);

  useEffect(() => {
    if (!active || expertText !== null) return;
    if (previewDisabled) {
      if (clearPreviewWhenDisabled) setPreview({ revision: draftRevisionRef.current, result: null, error: null });
      return;
    }
    let abandoned = false;
    const r = draftRevisionRef.current;
    const timer = setTimeout(() => {
      let intent: TaskIntent;
      try {
        intent = latest.current.buildPreviewIntent();
      } catch (e) {
        setPreview({ revision: r, result: null, error: errorText(e) });
        return;
      }
      latest.current.runPreview(intent).then(
        (result) => {
          if (!abandoned) setPreview({ revision: r, result, error: null });
        },
        (e) => {
          if (!abandoned) setPreview({ revision: r, result: null, error: errorText(e) });
        },
      );
    }, PREVIEW_DELAY_MS);
    return () => {
      abandoned = true;
      clearTimeout(timer);
    };
  }, [active, expertText, revision, draft, previewDisabled, clearPreviewWhenDisabled]);

  const enterExpert = useCallback(() => {
    if (preview && preview.revision === draftRevisionRef.current && preview.result) {
      setExpertText(preview.result.argv.join("\n"));
    }
  }, [preview, setExpertText]);

  const resetPreview = useCallback(() => setPreview(null), []);

  // One object while nothing in it changed: a part of a page given it
  // renders again only when the preview or the expert text did.
  return useMemo(
    () => ({
      expertText,
      setExpertText,
      restoreExpertText,
      enterExpert,
      preview: preview?.result ?? null,
      previewError: preview?.error ?? null,
      previewRevision: preview?.revision ?? null,
      draftRevisionRef,
      reviseDraft,
      resetPreview,
    }),
    [expertText, setExpertText, restoreExpertText, enterExpert, preview, reviseDraft, resetPreview],
  );
}

/** The preview state and actions one tool page holds. */
export type CommandPreview = ReturnType<typeof useCommandPreview>;
