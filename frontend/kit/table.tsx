// Plain table parts with the kit's look.
import type { ComponentProps } from "react";
import { mergeClassNames, type WithClassName } from "./utils";

type P<T extends keyof React.JSX.IntrinsicElements> = WithClassName<ComponentProps<T>>;

export function Table({ className, ...props }: P<"table">) {
  return (
    <div data-slot="table-container" className="relative w-full overflow-x-auto">
      <table data-slot="table" className={mergeClassNames("w-full caption-bottom text-sm", className)} {...props} />
    </div>
  );
}

export function TableHeader({ className, ...props }: P<"thead">) {
  return <thead data-slot="table-header" className={mergeClassNames("[&_tr]:border-b", className)} {...props} />;
}

export function TableBody({ className, ...props }: P<"tbody">) {
  return <tbody data-slot="table-body" className={mergeClassNames("[&_tr:last-child]:border-0", className)} {...props} />;
}

export function TableRow({ className, ...props }: P<"tr">) {
  return (
    <tr
      data-slot="table-row"
      className={mergeClassNames("border-b transition-colors hover:bg-muted/72 data-[state=selected]:bg-muted/72", className)}
      {...props}
    />
  );
}

export function TableHead({ className, ...props }: P<"th">) {
  return (
    <th
      data-slot="table-head"
      className={mergeClassNames(
        "h-10 whitespace-nowrap px-2.5 text-left align-middle font-medium text-muted-foreground has-[[data-slot=checkbox]]:w-px",
        className,
      )}
      {...props}
    />
  );
}

export function TableCell({ className, ...props }: P<"td">) {
  return (
    <td
      data-slot="table-cell"
      className={mergeClassNames("whitespace-nowrap p-2.5 align-middle has-[[data-slot=checkbox]]:w-px", className)}
      {...props}
    />
  );
}
