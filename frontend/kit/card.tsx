// Card: a bordered surface with a header (title, description, action) and a body panel.
import { useRender } from "@base-ui/react/use-render";
import type { ComponentProps } from "react";
import { mergeClassNames, type WithClassName } from "./utils";

type DivProps = WithClassName<ComponentProps<"div">>;

export function Card({ className, render, ...props }: DivProps & { render?: useRender.RenderProp }) {
  return useRender({
    defaultTagName: "div",
    render,
    props: {
      ...props,
      className: mergeClassNames(
        "relative flex flex-col rounded-[9px] border bg-card text-card-foreground shadow-[var(--shadow-xs)] [&:has(>[data-slot=card-panel])>[data-slot=card-header]]:pb-4",
        className,
      ),
      "data-slot": "card",
    } as Record<string, unknown>,
  });
}

export function CardHeader({ className, ...props }: DivProps) {
  return (
    <div
      data-slot="card-header"
      className={mergeClassNames(
        "grid auto-rows-min grid-rows-[auto_auto] items-start gap-1.5 p-6 has-[>[data-slot=card-action]]:grid-cols-[1fr_auto]",
        className,
      )}
      {...props}
    />
  );
}

export function CardTitle({ className, ...props }: DivProps) {
  return <div data-slot="card-title" className={mergeClassNames("text-lg font-semibold leading-none", className)} {...props} />;
}

export function CardDescription({ className, ...props }: DivProps) {
  return <div data-slot="card-description" className={mergeClassNames("text-sm text-muted-foreground", className)} {...props} />;
}

export function CardAction({ className, ...props }: DivProps) {
  return (
    <div
      data-slot="card-action"
      className={mergeClassNames("col-start-2 row-span-2 row-start-1 self-start justify-self-end", className)}
      {...props}
    />
  );
}

export function CardPanel({ className, ...props }: DivProps) {
  return (
    <div
      data-slot="card-panel"
      className={mergeClassNames("flex-1 p-6 [[data-slot=card-header]:not(.border-b)+&]:pt-0", className)}
      {...props}
    />
  );
}
