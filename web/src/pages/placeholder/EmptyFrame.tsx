import type { ComponentType } from "react";
import type { IconProps } from "@phosphor-icons/react";

/** A calm, empty page body: the page's icon and title. */
export function EmptyFrame({ icon: Icon, title }: { icon: ComponentType<IconProps>; title: string }) {
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-4 py-24">
      <span className="flex h-16 w-16 items-center justify-center rounded-2xl bg-accent text-accent-foreground">
        <Icon size={32} weight="duotone" aria-hidden />
      </span>
      <h1 className="text-lg font-semibold text-foreground">{title}</h1>
    </div>
  );
}
