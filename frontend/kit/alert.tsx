// Alert: an inline message box with an optional icon, title, description and actions.
import type { ComponentProps } from "react";
import { mergeClassNames, type WithClassName } from "./utils";

const ALERT_VARIANTS = {
  default: "border-border bg-transparent dark:bg-input/32 [&>svg]:text-muted-foreground",
  error: "border-destructive/32 bg-destructive/4 [&>svg]:text-destructive",
  info: "border-info/32 bg-info/4 [&>svg]:text-info",
  success: "border-success/32 bg-success/4 [&>svg]:text-success",
  warning: "border-warning/32 bg-warning/4 [&>svg]:text-warning",
} as const;

type Div = WithClassName<ComponentProps<"div">>;

export function Alert({ variant = "default", className, ...props }: Div & { variant?: keyof typeof ALERT_VARIANTS }) {
  return (
    <div
      role="alert"
      data-slot="alert"
      data-variant={variant}
      className={mergeClassNames(
        "relative grid w-full items-start gap-x-2 gap-y-0.5 rounded-lg border px-3.5 py-3 text-sm has-[>svg]:grid-cols-[16px_1fr] [&>svg]:size-4 [&>svg]:translate-y-0.5",
        "sm:has-[>[data-slot=alert-action]]:grid-cols-[1fr_auto] sm:has-[>svg]:has-[>[data-slot=alert-action]]:grid-cols-[16px_1fr_auto]",
        ALERT_VARIANTS[variant] ?? ALERT_VARIANTS.default,
        className,
      )}
      {...props}
    />
  );
}

export function AlertTitle({ className, ...props }: Div) {
  return <div data-slot="alert-title" className={mergeClassNames("font-medium [svg~&]:col-start-2", className)} {...props} />;
}

export function AlertDescription({ className, ...props }: Div) {
  return (
    <div
      data-slot="alert-description"
      className={mergeClassNames("flex select-text flex-col gap-2.5 text-muted-foreground [svg~&]:col-start-2", className)}
      {...props}
    />
  );
}

export function AlertAction({ className, ...props }: Div) {
  return (
    <div
      data-slot="alert-action"
      className={mergeClassNames(
        "mt-2 flex gap-1 [svg~&]:col-start-2 sm:col-start-[-2] sm:row-span-2 sm:row-start-1 sm:mt-0 sm:self-center",
        className,
      )}
      {...props}
    />
  );
}
