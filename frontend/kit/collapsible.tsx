// Collapsible: a disclosure whose panel animates its height.
import { Collapsible as BaseCollapsible } from "@base-ui/react/collapsible";
import type { ComponentProps } from "react";
import { mergeClassNames, type WithClassName } from "./utils";

export function Collapsible({ className, ...props }: WithClassName<ComponentProps<typeof BaseCollapsible.Root>>) {
  return <BaseCollapsible.Root data-slot="collapsible" className={className} {...props} />;
}

export function CollapsibleTrigger({ className, ...props }: WithClassName<ComponentProps<typeof BaseCollapsible.Trigger>>) {
  return <BaseCollapsible.Trigger data-slot="collapsible-trigger" className={mergeClassNames("cursor-pointer", className)} {...props} />;
}

export function CollapsiblePanel({ className, ...props }: WithClassName<ComponentProps<typeof BaseCollapsible.Panel>>) {
  return (
    <BaseCollapsible.Panel
      data-slot="collapsible-panel"
      className={mergeClassNames(
        "h-[var(--collapsible-panel-height)] overflow-hidden transition-[height] duration-200 data-[ending-style]:h-0 data-[starting-style]:h-0",
        className,
      )}
      {...props}
    />
  );
}
