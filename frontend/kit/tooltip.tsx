// Tooltip: a tip that opens after the trigger's delay (600 ms unless it says otherwise).
import { Tooltip as BaseTooltip } from "@base-ui/react/tooltip";
import type { ComponentProps } from "react";
import { mergeClassNames, type WithClassName } from "./utils";

export function Tooltip(props: ComponentProps<typeof BaseTooltip.Root>) {
  return <BaseTooltip.Root {...props} />;
}

export function TooltipTrigger({ delay = 600, closeDelay = 0, closeOnClick = true, className, ...props }: WithClassName<ComponentProps<typeof BaseTooltip.Trigger>>) {
  return (
    <BaseTooltip.Trigger
      data-slot="tooltip-trigger"
      delay={delay}
      closeDelay={closeDelay}
      closeOnClick={closeOnClick}
      className={className}
      {...props}
    />
  );
}

type PopupProps = WithClassName<ComponentProps<typeof BaseTooltip.Popup>> &
  Pick<ComponentProps<typeof BaseTooltip.Positioner>, "side" | "sideOffset" | "align" | "alignOffset" | "anchor">;

export function TooltipPopup({ side = "top", sideOffset = 4, align = "center", alignOffset, anchor, className, children, ...props }: PopupProps) {
  return (
    <BaseTooltip.Portal>
      <BaseTooltip.Positioner
        data-slot="tooltip-positioner"
        side={side}
        sideOffset={sideOffset}
        align={align}
        alignOffset={alignOffset}
        anchor={anchor}
        className="z-50 max-w-[var(--available-width)]"
      >
        <BaseTooltip.Popup
          data-slot="tooltip-popup"
          className={mergeClassNames(
            "relative flex w-[var(--popup-width,auto)] origin-[var(--transform-origin)] text-balance rounded-md border bg-popover px-2 py-1 text-xs text-popover-foreground shadow-[var(--shadow-sm)] transition-[width,height,scale,opacity] duration-150",
            "data-[starting-style]:scale-98 data-[starting-style]:opacity-0 data-[ending-style]:scale-98 data-[ending-style]:opacity-0",
            className,
          )}
          {...props}
        >
          <BaseTooltip.Viewport data-slot="tooltip-viewport" className="relative size-full overflow-clip">
            {children}
          </BaseTooltip.Viewport>
        </BaseTooltip.Popup>
      </BaseTooltip.Positioner>
    </BaseTooltip.Portal>
  );
}
