// Selects: a framed trigger with a floating option list, and SelectButton for other pickers.
import { Select as BaseSelect } from "@base-ui/react/select";
import { useRender } from "@base-ui/react/use-render";
import { CheckIcon, ChevronDownIcon, ChevronsUpDownIcon, ChevronUpIcon } from "lucide-react";
import { createContext, useContext, type ComponentProps, type ReactNode } from "react";
import { TOUCH_TARGET, kitButtonType, mergeClassNames, type WithClassName } from "./utils";

export type SelectItems = Record<string, ReactNode> | ReadonlyArray<{ value: unknown; label: ReactNode }>;

const ItemsContext = createContext<SelectItems | undefined>(undefined);

type SelectProps = ComponentProps<typeof BaseSelect.Root> & { items?: SelectItems };

export function Select({ items, modal = true, defaultValue = null, ...props }: SelectProps) {
  return (
    <ItemsContext.Provider value={items}>
      <BaseSelect.Root modal={modal} defaultValue={defaultValue} items={items as never} {...(props as object)} />
    </ItemsContext.Provider>
  );
}

/** The label the items give for a value, else the value written as text. */
export function labelForValue(items: SelectItems | undefined, value: unknown): ReactNode {
  if (Array.isArray(items)) {
    const hit = (items as ReadonlyArray<{ value: unknown; label: ReactNode }>).find((item) => Object.is(item.value, value));
    if (hit) return hit.label;
  } else if (items && typeof value === "string" && Object.prototype.hasOwnProperty.call(items, value)) {
    return (items as Record<string, ReactNode>)[value];
  }
  return value === null || value === undefined ? "" : String(value);
}

const TRIGGER_SIZES = {
  default: "min-h-9 px-[11px] gap-2 sm:min-h-8",
  sm: "min-h-8 px-[9px] gap-1.5 sm:min-h-7",
  lg: "min-h-10 px-[11px] gap-2 sm:min-h-9",
} as const;

export const SELECT_TRIGGER_LOOK =
  "relative inline-flex w-full min-w-36 cursor-pointer select-none items-center justify-between rounded-sm border border-input bg-background text-left text-base shadow-[var(--shadow-xs)] outline-none transition-shadow dark:bg-input/32 sm:text-sm " +
  "focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/24 aria-[invalid=true]:border-destructive/36 aria-[invalid=true]:ring-destructive/16 " +
  "disabled:pointer-events-none disabled:opacity-64 data-[disabled]:pointer-events-none data-[disabled]:opacity-64 [&_svg]:shrink-0 [&_svg]:opacity-80" +
  " " +
  TOUCH_TARGET;

export function SelectTrigger({ size = "default", className, children, ...props }: WithClassName<ComponentProps<typeof BaseSelect.Trigger>> & { size?: keyof typeof TRIGGER_SIZES }) {
  return (
    <BaseSelect.Trigger
      data-slot="select-trigger"
      data-size={size}
      className={mergeClassNames(SELECT_TRIGGER_LOOK, TRIGGER_SIZES[size] ?? TRIGGER_SIZES.default, className)}
      {...props}
    >
      {children}
      <BaseSelect.Icon data-slot="select-icon" className="flex">
        <ChevronsUpDownIcon className="size-4" />
      </BaseSelect.Icon>
    </BaseSelect.Trigger>
  );
}

export function SelectValue({ placeholder, className, children, ...props }: WithClassName<ComponentProps<typeof BaseSelect.Value>>) {
  const items = useContext(ItemsContext);
  return (
    <BaseSelect.Value
      data-slot="select-value"
      className={mergeClassNames("min-w-0 flex-1 truncate data-[placeholder]:text-muted-foreground", className)}
      {...props}
    >
      {children ??
        ((value: unknown) => {
          if (value === null || value === undefined || (Array.isArray(value) && value.length === 0)) return placeholder ?? null;
          if (Array.isArray(value)) {
            return value.map((v) => labelForValue(items, v)).filter((l) => l !== "").map(String).join(", ");
          }
          return labelForValue(items, value);
        })}
    </BaseSelect.Value>
  );
}

type PopupProps = WithClassName<ComponentProps<typeof BaseSelect.Popup>> &
  Pick<ComponentProps<typeof BaseSelect.Positioner>, "side" | "sideOffset" | "align" | "alignOffset" | "alignItemWithTrigger" | "anchor">;

const SCROLL_ARROW =
  "absolute inset-x-0 z-10 flex h-6 cursor-default items-center justify-center bg-popover data-[side=none]:[&]:flex [&_svg]:size-4";

export function SelectPopup({ side = "bottom", sideOffset = 4, align = "start", alignOffset = 0, alignItemWithTrigger = true, anchor, className, children, ...props }: PopupProps) {
  return (
    <BaseSelect.Portal>
      <BaseSelect.Positioner
        data-slot="select-positioner"
        side={side}
        sideOffset={sideOffset}
        align={align}
        alignOffset={alignOffset}
        alignItemWithTrigger={alignItemWithTrigger}
        anchor={anchor}
        className="z-50 select-none"
      >
        <BaseSelect.Popup
          data-slot="select-popup"
          className={mergeClassNames(
            "relative min-w-[var(--anchor-width)] rounded-lg border bg-popover text-popover-foreground shadow-[var(--shadow-sm)] outline-none",
            className,
          )}
          {...props}
        >
          <BaseSelect.ScrollUpArrow
            data-slot="select-scroll-up-arrow"
            className={mergeClassNames(SCROLL_ARROW, "top-0 rounded-t-lg [mask-image:linear-gradient(to_bottom,black_60%,transparent)]")}
          >
            <ChevronUpIcon />
          </BaseSelect.ScrollUpArrow>
          <BaseSelect.List data-slot="select-list" className="max-h-[var(--available-height)] overflow-y-auto p-1">
            {children}
          </BaseSelect.List>
          <BaseSelect.ScrollDownArrow
            data-slot="select-scroll-down-arrow"
            className={mergeClassNames(SCROLL_ARROW, "bottom-0 rounded-b-lg [mask-image:linear-gradient(to_top,black_60%,transparent)]")}
          >
            <ChevronDownIcon />
          </BaseSelect.ScrollDownArrow>
        </BaseSelect.Popup>
      </BaseSelect.Positioner>
    </BaseSelect.Portal>
  );
}

export function SelectItem({ className, children, ...props }: WithClassName<ComponentProps<typeof BaseSelect.Item>>) {
  return (
    <BaseSelect.Item
      data-slot="select-item"
      className={mergeClassNames(
        "grid min-h-8 min-w-[calc(var(--anchor-width)+20px)] cursor-default grid-cols-[16px_1fr] items-center gap-2 rounded-sm ps-2 pe-4 text-base outline-none data-[highlighted]:bg-accent data-[highlighted]:text-accent-foreground data-[disabled]:pointer-events-none data-[disabled]:opacity-64 sm:min-h-7 sm:text-sm",
        className,
      )}
      {...props}
    >
      <BaseSelect.ItemIndicator className="col-start-1 flex">
        <CheckIcon className="size-4" />
      </BaseSelect.ItemIndicator>
      <BaseSelect.ItemText className="col-start-2 min-w-0 truncate">{children}</BaseSelect.ItemText>
    </BaseSelect.Item>
  );
}

type SelectButtonProps = WithClassName<ComponentProps<"button">> & { size?: keyof typeof TRIGGER_SIZES; render?: useRender.RenderProp };

/** A trigger-looking button for pickers that open something other than a kit option list. */
export function SelectButton({ size = "default", className, render, type, children, ...props }: SelectButtonProps) {
  return useRender({
    defaultTagName: "button",
    render,
    props: {
      ...props,
      type: kitButtonType(type, render),
      "data-slot": "select-button",
      className: mergeClassNames(SELECT_TRIGGER_LOOK, TRIGGER_SIZES[size] ?? TRIGGER_SIZES.default, "[[data-placeholder]_&]:text-muted-foreground/72", className),
      children: (
        <>
          <span className="min-w-0 flex-1 truncate">{children}</span>
          <ChevronsUpDownIcon className="size-4" />
        </>
      ),
    } as Record<string, unknown>,
  });
}
