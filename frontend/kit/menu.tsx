// Menus: a trigger, a floating list of entries, checkbox entries and separators.
import { Menu as BaseMenu } from "@base-ui/react/menu";
import { CheckIcon } from "lucide-react";
import type { ComponentProps } from "react";
import { mergeClassNames, type WithClassName } from "./utils";

export function Menu({ modal = true, ...props }: ComponentProps<typeof BaseMenu.Root>) {
  return <BaseMenu.Root modal={modal} {...props} />;
}

export function MenuTrigger({ className, ...props }: WithClassName<ComponentProps<typeof BaseMenu.Trigger>>) {
  return <BaseMenu.Trigger data-slot="menu-trigger" className={className} {...props} />;
}

type PopupProps = WithClassName<ComponentProps<typeof BaseMenu.Popup>> &
  Pick<ComponentProps<typeof BaseMenu.Positioner>, "side" | "sideOffset" | "align" | "alignOffset" | "anchor">;

export function MenuPopup({ side = "bottom", sideOffset = 4, align = "center", alignOffset, anchor, className, children, ...props }: PopupProps) {
  const hasWidth = typeof className === "string" && /(^|\s)(w-|min-w-)/.test(className);
  return (
    <BaseMenu.Portal>
      <BaseMenu.Positioner
        data-slot="menu-positioner"
        side={side}
        sideOffset={sideOffset}
        align={align}
        alignOffset={alignOffset}
        anchor={anchor}
        className="z-50"
      >
        <BaseMenu.Popup
          data-slot="menu-popup"
          className={mergeClassNames(
            "max-h-[var(--available-height)] overflow-y-auto rounded-lg border bg-popover p-1 text-popover-foreground shadow-[var(--shadow-sm)] outline-none",
            !hasWidth && "min-w-32",
            className,
          )}
          {...props}
        >
          {children}
        </BaseMenu.Popup>
      </BaseMenu.Positioner>
    </BaseMenu.Portal>
  );
}

const ITEM =
  "relative flex min-h-8 cursor-default select-none items-center gap-2 rounded-sm px-2 py-1 text-base outline-none data-[highlighted]:bg-accent data-[highlighted]:text-accent-foreground data-[disabled]:pointer-events-none data-[disabled]:opacity-64 sm:min-h-7 sm:text-sm [&_svg]:pointer-events-none [&_svg]:shrink-0 [&_svg:not([class*='size-'])]:size-4 [&_svg:not([class*='opacity-'])]:opacity-80";

type ItemProps = WithClassName<ComponentProps<typeof BaseMenu.Item>> & { variant?: "default" | "destructive"; inset?: boolean };

export function MenuItem({ variant = "default", inset = false, closeOnClick = true, className, ...props }: ItemProps) {
  return (
    <BaseMenu.Item
      data-slot="menu-item"
      data-variant={variant}
      data-inset={inset ? "" : undefined}
      closeOnClick={closeOnClick}
      className={mergeClassNames(ITEM, inset && "ps-8", variant === "destructive" && "text-destructive data-[highlighted]:text-destructive", className)}
      {...props}
    />
  );
}

type CheckboxItemProps = WithClassName<ComponentProps<typeof BaseMenu.CheckboxItem>> & { variant?: "default" | "switch" };

export function MenuCheckboxItem({ variant = "default", closeOnClick = false, defaultChecked = false, className, children, ...props }: CheckboxItemProps) {
  if (variant === "switch") {
    return (
      <BaseMenu.CheckboxItem
        data-slot="menu-checkbox-item"
        data-variant="switch"
        closeOnClick={closeOnClick}
        defaultChecked={defaultChecked}
        className={mergeClassNames(ITEM, "justify-between pe-2", className)}
        {...props}
      >
        <span>{children}</span>
        <BaseMenu.CheckboxItemIndicator
          keepMounted
          className="group/menu-switch relative inline-flex h-[18px] w-[30px] shrink-0 items-center rounded-full bg-input p-px transition-colors duration-200 data-[checked]:bg-primary sm:h-[14px] sm:w-[22px]"
        >
          <span className="block size-4 rounded-full bg-background shadow-sm transition-transform duration-150 group-data-[checked]/menu-switch:translate-x-3 sm:size-3 sm:group-data-[checked]/menu-switch:translate-x-2" />
        </BaseMenu.CheckboxItemIndicator>
      </BaseMenu.CheckboxItem>
    );
  }
  return (
    <BaseMenu.CheckboxItem
      data-slot="menu-checkbox-item"
      data-variant="default"
      closeOnClick={closeOnClick}
      defaultChecked={defaultChecked}
      className={mergeClassNames(ITEM, "grid grid-cols-[12px_1fr] gap-2", className)}
      {...props}
    >
      <span className="flex w-3 items-center justify-center">
        <BaseMenu.CheckboxItemIndicator>
          <CheckIcon className="size-3" />
        </BaseMenu.CheckboxItemIndicator>
      </span>
      <span>{children}</span>
    </BaseMenu.CheckboxItem>
  );
}

export function MenuSeparator({ className, ...props }: WithClassName<ComponentProps<typeof BaseMenu.Separator>>) {
  return <BaseMenu.Separator data-slot="menu-separator" className={mergeClassNames("mx-2 my-1 h-px bg-border", className)} {...props} />;
}
