// Small kit members: Separator, Spinner, Switch, Checkbox, Field, Toggle, ToggleGroup.
import { Checkbox as BaseCheckbox } from "@base-ui/react/checkbox";
import { Field as BaseField } from "@base-ui/react/field";
import { Separator as BaseSeparator } from "@base-ui/react/separator";
import { Switch as BaseSwitch } from "@base-ui/react/switch";
import { Toggle as BaseToggle } from "@base-ui/react/toggle";
import { ToggleGroup as BaseToggleGroup } from "@base-ui/react/toggle-group";
import { CheckIcon, LoaderCircleIcon, MinusIcon } from "lucide-react";
import { createContext, useContext, type ComponentProps } from "react";
import { DISABLED, FOCUS_RING, ICON_CLASSES, TOUCH_TARGET, mergeClassNames, type WithClassName } from "./utils";
import { useT } from "../services/i18n-provider";

export function Separator({ className, orientation = "horizontal", ...props }: WithClassName<ComponentProps<typeof BaseSeparator>>) {
  return (
    <BaseSeparator
      data-slot="separator"
      orientation={orientation}
      className={mergeClassNames(
        "shrink-0 bg-border",
        orientation === "horizontal" ? "h-px w-full" : "w-px self-stretch",
        className,
      )}
      {...props}
    />
  );
}

export function Spinner({ className, ...props }: WithClassName<ComponentProps<typeof LoaderCircleIcon>>) {
  const t = useT();
  return (
    <LoaderCircleIcon role="status" aria-label={t("kit.loading")} className={mergeClassNames("size-4 animate-spin", className)} {...props} />
  );
}

export function Switch({ className, ...props }: WithClassName<ComponentProps<typeof BaseSwitch.Root>>) {
  return (
    <BaseSwitch.Root
      data-slot="switch"
      className={mergeClassNames(
        "group/switch relative inline-flex h-[22px] w-[38px] shrink-0 cursor-pointer items-center rounded-full p-px transition-[background-color] duration-200 sm:h-[18px] sm:w-[30px]",
        "bg-input data-[checked]:bg-primary",
        FOCUS_RING,
        DISABLED,
        TOUCH_TARGET,
        className,
      )}
      {...props}
    >
      <BaseSwitch.Thumb
        data-slot="switch-thumb"
        className={mergeClassNames(
          "pointer-events-none block size-5 rounded-full bg-background shadow-sm transition-[translate,width] duration-150 sm:size-4",
          "data-[checked]:translate-x-4 sm:data-[checked]:translate-x-3",
          "group-active/switch:w-[22px] sm:group-active/switch:w-[17.6px] [label:active_&]:w-[22px] sm:[label:active_&]:w-[17.6px]",
        )}
      />
    </BaseSwitch.Root>
  );
}

const CHECKBOX_CLASSES = [
  "relative inline-flex size-[18px] shrink-0 cursor-pointer items-center justify-center rounded-[4px] border border-input bg-background dark:bg-input/32 sm:size-4",
  "data-[checked]:border-primary data-[checked]:bg-primary data-[checked]:text-primary-foreground",
  "data-[indeterminate]:text-foreground",
  FOCUS_RING,
  DISABLED,
  TOUCH_TARGET,
];

export function Checkbox({ className, ...props }: WithClassName<ComponentProps<typeof BaseCheckbox.Root>>) {
  return (
    <BaseCheckbox.Root data-slot="checkbox" className={mergeClassNames(...CHECKBOX_CLASSES, className)} {...props}>
      <BaseCheckbox.Indicator
        data-slot="checkbox-indicator"
        className="flex items-center justify-center"
        render={(indicatorProps, state) => (
          <span {...indicatorProps}>
            {state.indeterminate ? <MinusIcon className="size-3.5" strokeWidth={3} /> : <CheckIcon className="size-3.5" strokeWidth={3} />}
          </span>
        )}
      />
    </BaseCheckbox.Root>
  );
}

const ROW_CHECKBOX_CLASS = mergeClassNames(...CHECKBOX_CLASSES);

export interface RowCheckboxProps extends Omit<ComponentProps<"span">, "className" | "onChange" | "role" | "tabIndex"> {
  checked: boolean;
  onCheckedChange: (checked: boolean) => void;
}

/**
 * The check box of a row in a long list: the same look, role and keys as Checkbox (Space toggles it,
 * Enter does not), without the form-field wiring, so that placing many rows at once stays cheap.
 */
export function RowCheckbox({ checked, onCheckedChange, onClick, onKeyDown, onKeyUp, ...props }: RowCheckboxProps) {
  const state = checked ? { "data-checked": "" } : { "data-unchecked": "" };
  return (
    <span
      data-slot="checkbox"
      role="checkbox"
      aria-checked={checked}
      tabIndex={0}
      className={ROW_CHECKBOX_CLASS}
      {...state}
      {...props}
      onClick={(event) => {
        onClick?.(event);
        if (!event.defaultPrevented) onCheckedChange(!checked);
      }}
      // Space toggles when it is let go, as with a button; pressing it must not scroll the list.
      onKeyDown={(event) => {
        onKeyDown?.(event);
        if (event.key === " " && event.target === event.currentTarget) event.preventDefault();
      }}
      onKeyUp={(event) => {
        onKeyUp?.(event);
        if (event.key === " " && event.target === event.currentTarget && !event.defaultPrevented) onCheckedChange(!checked);
      }}
    >
      {checked ? (
        <span data-slot="checkbox-indicator" className="flex items-center justify-center" data-checked="">
          <CheckIcon className="size-3.5" strokeWidth={3} />
        </span>
      ) : null}
    </span>
  );
}

export function Field({ className, ...props }: WithClassName<ComponentProps<typeof BaseField.Root>>) {
  return <BaseField.Root data-slot="field" className={mergeClassNames("flex flex-col items-start gap-2", className)} {...props} />;
}

export function FieldLabel({ className, ...props }: WithClassName<ComponentProps<typeof BaseField.Label>>) {
  return (
    <BaseField.Label
      data-slot="field-label"
      className={mergeClassNames("inline-flex items-center gap-2 text-base font-medium leading-[18px] sm:text-sm sm:leading-4", className)}
      {...props}
    />
  );
}

export function FieldDescription({ className, ...props }: WithClassName<ComponentProps<typeof BaseField.Description>>) {
  return <BaseField.Description data-slot="field-description" className={mergeClassNames("text-xs text-muted-foreground", className)} {...props} />;
}

const TOGGLE_VARIANTS = {
  default: "border border-transparent",
  outline: "border border-input bg-background dark:bg-input/32",
} as const;

const TOGGLE_SIZES = {
  default: "h-9 min-w-9 px-[7px] rounded-md sm:h-8 sm:min-w-8",
  sm: "h-8 min-w-8 px-[5px] rounded-sm sm:h-7 sm:min-w-7",
  lg: "h-10 min-w-10 px-[9px] rounded-lg sm:h-9 sm:min-w-9",
} as const;

export type ToggleVariant = keyof typeof TOGGLE_VARIANTS;
export type ToggleSize = keyof typeof TOGGLE_SIZES;

export function toggleClassName(variant: ToggleVariant, size: ToggleSize, className?: string): string {
  return mergeClassNames(
    "relative inline-flex shrink-0 cursor-pointer select-none items-center justify-center gap-2 whitespace-nowrap text-base font-medium transition-colors hover:bg-accent data-[pressed]:bg-input/64 data-[pressed]:text-accent-foreground sm:text-sm",
    FOCUS_RING,
    DISABLED,
    ICON_CLASSES,
    TOUCH_TARGET,
    TOGGLE_VARIANTS[variant] ?? TOGGLE_VARIANTS.default,
    TOGGLE_SIZES[size] ?? TOGGLE_SIZES.default,
    className,
  );
}

type ToggleProps = WithClassName<ComponentProps<typeof BaseToggle>> & { variant?: ToggleVariant; size?: ToggleSize };

export function Toggle({ variant = "default", size = "default", className, ...props }: ToggleProps) {
  return <BaseToggle data-slot="toggle" className={toggleClassName(variant, size, className)} {...props} />;
}

const ToggleGroupContext = createContext<{ variant: ToggleVariant; size: ToggleSize } | null>(null);

type ToggleGroupProps = WithClassName<ComponentProps<typeof BaseToggleGroup>> & { variant?: ToggleVariant; size?: ToggleSize };

export function ToggleGroup({ variant = "default", size = "default", orientation = "horizontal", className, ...props }: ToggleGroupProps) {
  return (
    <ToggleGroupContext.Provider value={{ variant, size }}>
      <BaseToggleGroup
        data-slot="toggle-group"
        data-size={size}
        data-variant={variant}
        orientation={orientation}
        className={mergeClassNames(
          "flex w-fit items-center",
          orientation === "vertical" && "flex-col items-stretch",
          variant === "default" && "gap-0.5",
          variant === "outline" &&
            (orientation === "vertical"
              ? "[&>*:not(:first-child)]:-mt-px [&>*:not(:first-child)]:rounded-t-none [&>*:not(:last-child)]:rounded-b-none"
              : "[&>*:not(:first-child)]:-ms-px [&>*:not(:first-child)]:rounded-s-none [&>*:not(:last-child)]:rounded-e-none"),
          className,
        )}
        {...props}
      />
    </ToggleGroupContext.Provider>
  );
}

/** A toggle inside a group takes the group's variant and size; its own apply only outside a group. */
export function resolveToggleGroupItem(
  group: { variant: ToggleVariant; size: ToggleSize } | null,
  item: { variant?: ToggleVariant; size?: ToggleSize },
): { variant: ToggleVariant; size: ToggleSize } {
  return { variant: group?.variant ?? item.variant ?? "default", size: group?.size ?? item.size ?? "default" };
}

export function ToggleGroupItem({ variant, size, className, ...props }: ToggleProps) {
  const group = useContext(ToggleGroupContext);
  const used = resolveToggleGroupItem(group, { variant, size });
  return (
    <BaseToggle
      data-slot="toggle"
      data-variant={used.variant}
      data-size={used.size}
      className={toggleClassName(used.variant, used.size, className)}
      {...props}
    />
  );
}
