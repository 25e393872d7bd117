// Button: the kit's push button, with the product's sizes and variants.
import { useRender } from "@base-ui/react/use-render";
import type { ComponentProps } from "react";
import { DISABLED, FOCUS_RING, ICON_CLASSES, TOUCH_TARGET, kitButtonType, mergeClassNames } from "./utils";

export const BUTTON_VARIANTS = {
  default:
    "border-primary bg-primary text-primary-foreground shadow-[inset_0_1px_0_rgb(255_255_255/0.16)] hover:bg-primary/90 active:bg-primary/90 data-[pressed]:bg-primary/90",
  // In dark mode the destructive colour is light enough to read as text on the page, too light for white
  // text on it: the fill takes a darker shade of it there.
  destructive:
    "border-destructive bg-destructive text-white hover:bg-destructive/90 active:bg-destructive/90 dark:border-[var(--destructive-fill-dark)] dark:bg-[var(--destructive-fill-dark)] dark:hover:bg-[var(--destructive-fill-dark)]/90 dark:active:bg-[var(--destructive-fill-dark)]/90",
  "destructive-outline":
    "border-input bg-popover text-destructive dark:bg-input/32 hover:border-destructive/32 hover:bg-destructive/4 active:bg-destructive/4",
  ghost: "border-transparent text-foreground hover:bg-accent active:bg-accent data-[pressed]:bg-accent",
  link: "border-transparent bg-transparent text-foreground underline-offset-4 hover:underline active:underline",
  outline:
    "border-input bg-popover text-foreground dark:bg-input/32 hover:bg-accent/50 dark:hover:bg-input/64 active:bg-accent/50 data-[pressed]:bg-accent/50",
  "primary-outline":
    "border-primary/32 bg-primary/10 text-primary hover:border-primary/45 hover:bg-primary/14 active:bg-primary/14",
  secondary: "border-secondary bg-secondary text-secondary-foreground hover:bg-secondary/90 active:bg-secondary/80",
  proceed: "btn-proceed text-primary-foreground",
} as const;

const ICON_16_14 = "[&_svg:not([class*='size-'])]:size-4 sm:[&_svg:not([class*='size-'])]:size-3.5";
const ICON_20_18 = "[&_svg:not([class*='size-'])]:size-5 sm:[&_svg:not([class*='size-'])]:size-[18px]";

export const BUTTON_SIZES = {
  default: "h-9 px-[11px] rounded-md text-base gap-2 sm:h-8 sm:text-sm",
  xs: `h-7 px-[7px] rounded-sm text-sm gap-1 sm:h-6 sm:text-xs ${ICON_16_14}`,
  sm: "h-8 px-[9px] rounded-sm text-base gap-1.5 sm:h-7 sm:text-sm",
  lg: "h-10 px-[13px] rounded-lg text-base gap-2 sm:h-9 sm:text-sm",
  xl: `h-11 px-[15px] rounded-lg text-lg gap-2 sm:h-10 sm:text-base ${ICON_20_18}`,
  icon: "size-9 p-0 rounded-md sm:size-8",
  "icon-xs": `size-7 p-0 rounded-sm sm:size-6 ${ICON_16_14}`,
  "icon-sm": "size-8 p-0 rounded-sm sm:size-7",
  "icon-lg": "size-10 p-0 rounded-lg sm:size-9",
  "icon-xl": `size-11 p-0 rounded-lg sm:size-10 ${ICON_20_18}`,
} as const;

export type ButtonVariant = keyof typeof BUTTON_VARIANTS;
export type ButtonSize = keyof typeof BUTTON_SIZES;

export const BUTTON_BASE = mergeClassNames(
  "relative inline-flex shrink-0 cursor-pointer select-none items-center justify-center whitespace-nowrap border font-medium transition-[color,background-color,border-color,box-shadow]",
  FOCUS_RING,
  DISABLED,
  ICON_CLASSES,
  TOUCH_TARGET,
);

export function buttonClassName(variant: string = "default", size: string = "default", className?: string): string {
  const v = variant in BUTTON_VARIANTS ? (variant as ButtonVariant) : "default";
  const s = size in BUTTON_SIZES ? (size as ButtonSize) : "default";
  return mergeClassNames(BUTTON_BASE, BUTTON_SIZES[s], BUTTON_VARIANTS[v], className);
}

export interface ButtonProps extends Omit<ComponentProps<"button">, "className"> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  className?: string;
  render?: useRender.RenderProp;
}

export function Button({ variant = "default", size = "default", className, render, type, ...props }: ButtonProps) {
  const used: ButtonVariant = variant in BUTTON_VARIANTS ? variant : "default";
  return useRender({
    defaultTagName: "button",
    render,
    props: {
      ...props,
      type: kitButtonType(type, render),
      className: buttonClassName(used, size, className),
      "data-slot": "button",
      "data-variant": used,
    } as Record<string, unknown>,
  });
}
