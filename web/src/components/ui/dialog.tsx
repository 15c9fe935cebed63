import type { ReactNode } from "react";
import { Dialog } from "radix-ui";
import { X } from "@phosphor-icons/react";
import { cn } from "@/lib/cn";
import { t } from "@/i18n";

export interface DialogFrameProps {
  opened: boolean;
  onClose: () => void;
  title: ReactNode;
  description?: ReactNode;
  footer?: ReactNode;
  children?: ReactNode;
  className?: string;
  closeLabel?: string;
  /** While true, Escape and clicks outside do not close the dialog. */
  locked?: boolean;
}

export function DialogFrame({
  opened,
  onClose,
  title,
  description,
  footer,
  children,
  className,
  closeLabel,
  locked,
}: DialogFrameProps) {
  return (
    <Dialog.Root
      open={opened}
      onOpenChange={(open) => {
        if (!open) onClose();
      }}
    >
      <Dialog.Portal>
        <Dialog.Overlay className="kelvaro-dialog-overlay fixed inset-0 z-50 bg-black/50 backdrop-blur-[2px]" />
        <Dialog.Content
          className={cn(
            "kelvaro-dialog-content fixed left-1/2 top-1/2 z-50 flex max-h-[85vh] w-[calc(100vw-2rem)] max-w-[32rem] -translate-x-1/2 -translate-y-1/2 flex-col gap-4 overflow-y-auto rounded-xl bg-card p-6 text-card-foreground shadow-2xl outline-none",
            className,
          )}
          onEscapeKeyDown={(e) => locked && e.preventDefault()}
          onPointerDownOutside={(e) => locked && e.preventDefault()}
          onInteractOutside={(e) => locked && e.preventDefault()}
          aria-describedby={description ? undefined : undefined}
        >
          <div className="flex flex-col gap-1.5 pr-6">
            <Dialog.Title className="text-lg font-semibold leading-tight">{title}</Dialog.Title>
            {description ? (
              <Dialog.Description className="text-sm text-muted-foreground">{description}</Dialog.Description>
            ) : (
              <Dialog.Description className="sr-only">{typeof title === "string" ? title : ""}</Dialog.Description>
            )}
          </div>
          {children}
          {footer ? <div className="flex flex-wrap items-center justify-end gap-2">{footer}</div> : null}
          <Dialog.Close
            aria-label={closeLabel ?? t("common.close")}
            className="absolute right-4 top-4 rounded-sm p-1 text-muted-foreground opacity-80 outline-none hover:bg-secondary hover:opacity-100 focus-visible:ring-2 focus-visible:ring-ring"
          >
            <X size={16} aria-hidden />
          </Dialog.Close>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
