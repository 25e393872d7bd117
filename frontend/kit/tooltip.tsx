// Tooltip: a tip that opens after the trigger's delay (600 ms unless it says otherwise).
import { Tooltip as BaseTooltip } from "@base-ui/react/tooltip";
import { createContext, useContext, useId, useLayoutEffect, useState, type ComponentProps } from "react";
import { mergeClassNames, type WithClassName } from "./utils";

// The tip's text is also the trigger's accessible description: the popup exists only while open, so a
// hidden copy of its content, rendered where the popup is declared, is what `aria-describedby` names.
interface Description {
  id: string;
  present: boolean;
  setPresent: (present: boolean) => void;
}
const DescriptionContext = createContext<Description | null>(null);

export function Tooltip(props: ComponentProps<typeof BaseTooltip.Root>) {
  const id = useId();
  const [present, setPresent] = useState(false);
  return (
    <DescriptionContext.Provider value={{ id, present, setPresent }}>
      <BaseTooltip.Root {...props} />
    </DescriptionContext.Provider>
  );
}

export function TooltipTrigger({
  delay = 600,
  closeDelay = 0,
  closeOnClick = true,
  className,
  "aria-describedby": describedBy,
  ...props
}: WithClassName<ComponentProps<typeof BaseTooltip.Trigger>>) {
  const description = useContext(DescriptionContext);
  const ids = [describedBy, description?.present ? description.id : undefined].filter(Boolean).join(" ");
  return (
    <BaseTooltip.Trigger
      data-slot="tooltip-trigger"
      delay={delay}
      closeDelay={closeDelay}
      closeOnClick={closeOnClick}
      className={className}
      aria-describedby={ids || undefined}
      {...props}
    />
  );
}

type PopupProps = WithClassName<ComponentProps<typeof BaseTooltip.Popup>> &
  Pick<ComponentProps<typeof BaseTooltip.Positioner>, "side" | "sideOffset" | "align" | "alignOffset" | "anchor">;

export function TooltipPopup({ side = "top", sideOffset = 4, align = "center", alignOffset, anchor, className, children, ...props }: PopupProps) {
  const description = useContext(DescriptionContext);
  const setPresent = description?.setPresent;
  useLayoutEffect(() => {
    if (!setPresent) return;
    setPresent(true);
    return () => setPresent(false);
  }, [setPresent]);
  return (
    <>
    {description ? (
      <span id={description.id} hidden>
        {children}
      </span>
    ) : null}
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
    </>
  );
}
