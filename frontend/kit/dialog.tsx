// Dialogs: modal Dialog and the confirmation AlertDialog, both docked to the bottom on narrow windows.
import { AlertDialog as BaseAlertDialog } from "@base-ui/react/alert-dialog";
import { Dialog as BaseDialog } from "@base-ui/react/dialog";
import { XIcon } from "lucide-react";
import type { ComponentProps, ReactNode } from "react";
import { Button, type ButtonProps } from "./button";
import { ScrollArea } from "./scroll-area";
import { useIsNarrow } from "./use-narrow";
import { mergeClassNames, type WithClassName } from "./utils";

const BACKDROP =
  "fixed inset-0 z-50 bg-black/32 backdrop-blur-[8px] transition-opacity duration-200 data-[ending-style]:opacity-0 data-[starting-style]:opacity-0";

function viewportClass(docked: boolean): string {
  return docked
    ? "fixed inset-0 z-50 grid grid-rows-[1fr_auto] pt-12"
    : "fixed inset-0 z-50 grid grid-rows-[1fr_auto_3fr] justify-items-center p-4";
}

function surfaceClass(docked: boolean): string {
  return mergeClassNames(
    "relative row-start-2 flex max-h-full min-h-0 flex-col border bg-popover text-popover-foreground shadow-[var(--shadow-sm)] outline-none",
    "opacity-[calc(1-var(--nested-dialogs))] transition-[opacity,scale,translate] duration-200 ease-in-out",
    "data-[starting-style]:opacity-0 data-[ending-style]:opacity-0",
    docked
      ? "w-full rounded-none border-x-0 border-b-0 data-[starting-style]:translate-y-4 data-[ending-style]:translate-y-4"
      : "w-full max-w-[512px] rounded-[9px] scale-[calc(1-0.1*var(--nested-dialogs))] data-[starting-style]:scale-98 data-[ending-style]:scale-98",
  );
}

export function Dialog({ modal = true, disablePointerDismissal = false, ...props }: ComponentProps<typeof BaseDialog.Root>) {
  return <BaseDialog.Root modal={modal} disablePointerDismissal={disablePointerDismissal} {...props} />;
}

export const DialogTrigger = BaseDialog.Trigger;

export function DialogClose({ className, ...props }: WithClassName<ComponentProps<typeof BaseDialog.Close>>) {
  return <BaseDialog.Close data-slot="dialog-close" className={className} {...props} />;
}

// A dialog shown in place from its first frame: its opening transition would redraw the blurred
// backdrop in every frame of it, and a dialog that is the window's first screen has nothing to open from.
const IN_PLACE_BACKDROP = "data-[starting-style]:transition-none data-[starting-style]:opacity-100";
const IN_PLACE_POPUP =
  "data-[starting-style]:transition-none data-[starting-style]:opacity-100 data-[starting-style]:translate-y-0 data-[starting-style]:scale-100";

export interface DialogPopupProps extends WithClassName<ComponentProps<typeof BaseDialog.Popup>> {
  showCloseButton?: boolean;
  bottomStickOnMobile?: boolean;
  /** Shown in place at once, without the opening transition (it still closes with its transition). */
  appearInPlace?: boolean;
  closeProps?: Partial<ButtonProps>;
  children?: ReactNode;
}

export function DialogPopup({ showCloseButton = true, bottomStickOnMobile = true, appearInPlace = false, closeProps, className, children, ...props }: DialogPopupProps) {
  const docked = useIsNarrow() && bottomStickOnMobile;
  return (
    <BaseDialog.Portal>
      <BaseDialog.Backdrop data-slot="dialog-backdrop" className={appearInPlace ? mergeClassNames(BACKDROP, IN_PLACE_BACKDROP) : BACKDROP} />
      <BaseDialog.Viewport data-slot="dialog-viewport" data-docked={docked ? "" : undefined} className={viewportClass(docked)}>
        <BaseDialog.Popup
          data-slot="dialog-popup"
          data-docked={docked ? "" : undefined}
          className={mergeClassNames(surfaceClass(docked), appearInPlace && IN_PLACE_POPUP, className)}
          {...props}
        >
          {children}
          {showCloseButton ? (
            <BaseDialog.Close
              data-slot="dialog-close"
              aria-label="Close"
              render={<Button variant="ghost" size="icon" {...closeProps} className={mergeClassNames("absolute end-2 top-2", closeProps?.className)} />}
            >
              <XIcon />
            </BaseDialog.Close>
          ) : null}
        </BaseDialog.Popup>
      </BaseDialog.Viewport>
    </BaseDialog.Portal>
  );
}

type Div = WithClassName<ComponentProps<"div">>;

export function DialogHeader({ className, ...props }: Div) {
  return (
    <div
      data-slot="dialog-header"
      className={mergeClassNames(
        "flex flex-col gap-2 p-6 in-[[data-slot=dialog-popup]:has([data-slot=dialog-panel])]:pb-3 max-sm:pb-4",
        className,
      )}
      {...props}
    />
  );
}

const FOOTER_VARIANTS = {
  default: "border-t bg-muted/72 py-4 sm:rounded-b-[9px]",
  bare: "pt-4 pb-6 in-[[data-slot=dialog-popup]:has([data-slot=dialog-panel])]:pt-3",
  split: "pt-4 pb-6 in-[[data-slot=dialog-popup]:has([data-slot=dialog-panel])]:pt-3 sm:justify-between",
} as const;

export function DialogFooter({ variant = "default", className, ...props }: Div & { variant?: keyof typeof FOOTER_VARIANTS }) {
  return (
    <div
      data-slot="dialog-footer"
      data-variant={variant}
      className={mergeClassNames(
        "flex flex-col-reverse gap-2 px-6 sm:flex-row sm:justify-end",
        FOOTER_VARIANTS[variant] ?? FOOTER_VARIANTS.default,
        className,
      )}
      {...props}
    />
  );
}

export function DialogTitle({ className, ...props }: WithClassName<ComponentProps<typeof BaseDialog.Title>>) {
  return <BaseDialog.Title data-slot="dialog-title" className={mergeClassNames("text-xl font-semibold leading-none", className)} {...props} />;
}

export function DialogDescription({ className, ...props }: WithClassName<ComponentProps<typeof BaseDialog.Description>>) {
  return <BaseDialog.Description data-slot="dialog-description" className={mergeClassNames("text-sm text-muted-foreground", className)} {...props} />;
}

export function DialogPanel({ className, scrollFade = true, children, ...props }: Div & { scrollFade?: boolean }) {
  return (
    <ScrollArea scrollFade={scrollFade} className="flex-1">
      <div
        data-slot="dialog-panel"
        className={mergeClassNames(
          "p-6 [[data-slot=dialog-header]+*_&]:pt-1 in-[[data-slot=dialog-popup]:has([data-slot=dialog-footer][data-variant=bare])]:pb-1 in-[[data-slot=dialog-popup]:has([data-slot=dialog-footer][data-variant=split])]:pb-1",
          className,
        )}
        {...props}
      >
        {children}
      </div>
    </ScrollArea>
  );
}

// Confirmation dialogs.

export function AlertDialog(props: ComponentProps<typeof BaseAlertDialog.Root>) {
  return <BaseAlertDialog.Root {...props} />;
}

export const AlertDialogTrigger = BaseAlertDialog.Trigger;

export function AlertDialogPopup({ bottomStickOnMobile = true, className, children, ...props }: WithClassName<ComponentProps<typeof BaseAlertDialog.Popup>> & { bottomStickOnMobile?: boolean }) {
  const docked = useIsNarrow() && bottomStickOnMobile;
  return (
    <BaseAlertDialog.Portal>
      <BaseAlertDialog.Backdrop data-slot="alert-dialog-backdrop" className={BACKDROP} />
      <BaseAlertDialog.Viewport data-slot="alert-dialog-viewport" data-docked={docked ? "" : undefined} className={viewportClass(docked)}>
        <BaseAlertDialog.Popup
          data-slot="alert-dialog-popup"
          data-docked={docked ? "" : undefined}
          className={mergeClassNames(surfaceClass(docked), className)}
          {...props}
        >
          {children}
        </BaseAlertDialog.Popup>
      </BaseAlertDialog.Viewport>
    </BaseAlertDialog.Portal>
  );
}

export function AlertDialogHeader({ className, ...props }: Div) {
  return <div data-slot="alert-dialog-header" className={mergeClassNames("flex flex-col gap-2 p-6 text-center max-sm:pb-4 sm:text-left", className)} {...props} />;
}

export function AlertDialogFooter({ variant = "default", className, ...props }: Div & { variant?: "default" | "bare" }) {
  return (
    <div
      data-slot="alert-dialog-footer"
      data-variant={variant}
      className={mergeClassNames(
        "flex flex-col-reverse gap-2 px-6 sm:flex-row sm:justify-end",
        variant === "bare" ? "pb-6" : FOOTER_VARIANTS.default,
        className,
      )}
      {...props}
    />
  );
}

export function AlertDialogTitle({ className, ...props }: WithClassName<ComponentProps<typeof BaseAlertDialog.Title>>) {
  return <BaseAlertDialog.Title data-slot="alert-dialog-title" className={mergeClassNames("text-xl font-semibold leading-none", className)} {...props} />;
}

export function AlertDialogDescription({ className, ...props }: WithClassName<ComponentProps<typeof BaseAlertDialog.Description>>) {
  return (
    <BaseAlertDialog.Description
      data-slot="alert-dialog-description"
      className={mergeClassNames("select-text text-sm text-muted-foreground", className)}
      {...props}
    />
  );
}

export function AlertDialogClose({ className, ...props }: WithClassName<ComponentProps<typeof BaseAlertDialog.Close>>) {
  return <BaseAlertDialog.Close data-slot="alert-dialog-close" className={className} {...props} />;
}
