// Badge: a small label chip.
import { useRender } from "@base-ui/react/use-render";
import type { ComponentProps } from "react";
import { TOUCH_TARGET, mergeClassNames } from "./utils";

const BADGE_VARIANTS = {
  default: "border-transparent bg-primary text-primary-foreground [&:is(a,button)]:hover:bg-primary/90",
  destructive: "border-transparent bg-destructive text-white [&:is(a,button)]:hover:bg-destructive/90 dark:bg-[var(--destructive-fill-dark)] dark:[&:is(a,button)]:hover:bg-[var(--destructive-fill-dark)]/90",
  // The destructive colour itself is too light on its own tint for small text: darkened (lightened in dark mode).
  error: "border-transparent bg-destructive/8 text-[color-mix(in_oklab,var(--destructive)_75%,black)] dark:bg-destructive/16 dark:text-[color-mix(in_oklab,var(--destructive)_70%,white)]",
  info: "border-transparent bg-info/8 text-info-foreground dark:bg-info/16",
  outline: "border-input bg-background text-foreground dark:bg-input/32 [&:is(a,button)]:hover:bg-accent/50 dark:[&:is(a,button)]:hover:bg-input/48",
  secondary: "border-transparent bg-secondary text-secondary-foreground [&:is(a,button)]:hover:bg-secondary/90",
  success: "border-transparent bg-success/8 text-success-foreground dark:bg-success/16",
  warning: "border-transparent bg-warning/8 text-warning-foreground dark:bg-warning/16",
} as const;

const BADGE_SIZES = {
  default: "h-[22px] min-w-[22px] px-[3px] text-sm sm:h-[18px] sm:min-w-[18px] sm:text-xs",
  lg: "h-[26px] min-w-[26px] px-[5px] text-base sm:h-[22px] sm:min-w-[22px] sm:text-sm",
  sm: "h-5 min-w-5 px-[3px] text-xs sm:h-4 sm:min-w-4 sm:text-[10px]",
} as const;

export type BadgeVariant = keyof typeof BADGE_VARIANTS;

export interface BadgeProps extends Omit<ComponentProps<"span">, "className"> {
  variant?: BadgeVariant;
  size?: keyof typeof BADGE_SIZES;
  className?: string;
  render?: useRender.RenderProp;
}

export function Badge({ variant = "default", size = "default", className, render, ...props }: BadgeProps) {
  return useRender({
    defaultTagName: "span",
    render,
    props: {
      ...props,
      className: mergeClassNames(
        "relative inline-flex shrink-0 items-center justify-center gap-1 whitespace-nowrap rounded-sm border font-medium outline-none [&:is(a,button)]:cursor-pointer focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-1 focus-visible:ring-offset-background [&_svg]:pointer-events-none [&_svg:not([class*='size-'])]:size-3.5 sm:[&_svg:not([class*='size-'])]:size-3 [&_svg:not([class*='opacity-'])]:opacity-80",
        // A badge that acts (a button or a link) keeps the 44 px touch target of the other buttons.
        render ? TOUCH_TARGET : undefined,
        BADGE_SIZES[size] ?? BADGE_SIZES.default,
        BADGE_VARIANTS[variant] ?? BADGE_VARIANTS.default,
        className,
      ),
      "data-slot": "badge",
    } as Record<string, unknown>,
  });
}
