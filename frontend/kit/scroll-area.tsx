// ScrollArea: a scrolling viewport with overlay scroll bars, optional edge fades and gutters.
import { ScrollArea as BaseScrollArea } from "@base-ui/react/scroll-area";
import type { ComponentProps } from "react";
import { mergeClassNames, type WithClassName } from "./utils";

type ScrollAreaProps = Omit<ComponentProps<typeof BaseScrollArea.Root>, "className"> & {
  className?: string;
  viewportClassName?: string;
  scrollFade?: boolean;
  scrollbarGutter?: boolean;
};

export function ScrollArea({ className, viewportClassName, scrollFade = false, scrollbarGutter = false, children, ...props }: ScrollAreaProps) {
  return (
    <BaseScrollArea.Root className={mergeClassNames("relative size-full min-h-0 overflow-hidden rounded-[inherit]", className)} {...props}>
      <BaseScrollArea.Viewport
        data-slot="scroll-area-viewport"
        className={mergeClassNames(
          "size-full overscroll-contain rounded-[inherit] outline-none transition-shadow focus-visible:ring-2 focus-visible:ring-ring",
          scrollFade && "scroll-area-fade",
          scrollbarGutter && "data-[has-overflow-y]:pe-2.5 data-[has-overflow-x]:pb-2.5",
          viewportClassName,
        )}
      >
        {children}
      </BaseScrollArea.Viewport>
      <ScrollBar orientation="vertical" />
      <ScrollBar orientation="horizontal" />
      <BaseScrollArea.Corner data-slot="scroll-area-corner" />
    </BaseScrollArea.Root>
  );
}

export function ScrollBar({ className, orientation = "vertical", ...props }: WithClassName<ComponentProps<typeof BaseScrollArea.Scrollbar>>) {
  return (
    <BaseScrollArea.Scrollbar
      data-slot="scroll-area-scrollbar"
      orientation={orientation}
      className={mergeClassNames(
        "m-1 flex opacity-0 transition-opacity delay-300 duration-100 data-[hovering]:opacity-100 data-[hovering]:delay-0 data-[scrolling]:opacity-100 data-[scrolling]:delay-0",
        orientation === "vertical" ? "w-1.5" : "h-1.5 flex-col",
        className,
      )}
      {...props}
    >
      <BaseScrollArea.Thumb data-slot="scroll-area-thumb" className="relative flex-1 rounded-full bg-foreground/20" />
    </BaseScrollArea.Scrollbar>
  );
}
