// Progress: a labelled bar with an optional value text; null or non-finite values are indeterminate.
import { Progress as BaseProgress } from "@base-ui/react/progress";
import { createContext, useContext, type ComponentProps } from "react";
import { useI18n } from "../services/i18n-provider";
import { mergeClassNames, type WithClassName } from "./utils";

export interface ProgressFigures {
  indeterminate: boolean;
  /** 0..100, 0 when it cannot be computed. */
  percent: number;
  complete: boolean;
  clamped: number | null;
}

export function progressFigures(value: number | null | undefined, min = 0, max = 100): ProgressFigures {
  if (value === null || value === undefined || !Number.isFinite(value)) {
    return { indeterminate: true, percent: 0, complete: false, clamped: null };
  }
  const span = max - min;
  const raw = span !== 0 && Number.isFinite(span) ? ((value - min) * 100) / span : Number.NaN;
  const percent = Number.isFinite(raw) ? Math.min(100, Math.max(0, raw)) : 0;
  const clamped = Math.min(max, Math.max(min, value));
  return { indeterminate: false, percent, complete: clamped === max, clamped };
}

/** A whole percentage written in the page's language (fr: "42 %", de: "42 %", en: "42%"). */
export function percentText(percent: number, locale: string): string {
  return new Intl.NumberFormat(locale, { style: "percent", maximumFractionDigits: 0 }).format(percent / 100);
}

const FiguresContext = createContext<ProgressFigures>(progressFigures(null));

type ProgressProps = Omit<ComponentProps<typeof BaseProgress.Root>, "className" | "value"> & {
  value: number | null;
  className?: string;
};

export function Progress({ value, min = 0, max = 100, format, className, children, ...props }: ProgressProps) {
  const { locale } = useI18n();
  const figures = progressFigures(value, min, max);
  const valueText = figures.indeterminate
    ? "indeterminate progress"
    : format
      ? new Intl.NumberFormat(locale, format).format(figures.clamped as number)
      : percentText(figures.percent, locale);
  return (
    <FiguresContext.Provider value={figures}>
      <BaseProgress.Root
        data-slot="progress"
        value={figures.clamped}
        min={min}
        max={max}
        format={format}
        locale={locale}
        aria-valuetext={valueText}
        getAriaValueText={() => valueText}
        data-complete={figures.complete ? "" : undefined}
        className={mergeClassNames("flex w-full flex-col gap-2", className)}
        {...props}
      >
        {children ?? (
          <ProgressTrack>
            <ProgressIndicator />
          </ProgressTrack>
        )}
      </BaseProgress.Root>
    </FiguresContext.Provider>
  );
}

export function ProgressLabel({ className, ...props }: WithClassName<ComponentProps<typeof BaseProgress.Label>>) {
  return <BaseProgress.Label data-slot="progress-label" className={mergeClassNames("text-sm font-medium", className)} {...props} />;
}

export function ProgressTrack({ className, ...props }: WithClassName<ComponentProps<typeof BaseProgress.Track>>) {
  return (
    <BaseProgress.Track
      data-slot="progress-track"
      className={mergeClassNames("relative h-1.5 w-full overflow-hidden rounded-full bg-input", className)}
      {...props}
    />
  );
}

export function ProgressIndicator({ className, style, ...props }: Omit<ComponentProps<typeof BaseProgress.Indicator>, "className" | "style"> & { className?: string; style?: React.CSSProperties }) {
  const figures = useContext(FiguresContext);
  return (
    <BaseProgress.Indicator
      data-slot="progress-indicator"
      className={mergeClassNames("block h-full rounded-full bg-primary transition-[width] duration-500 ease-out", className)}
      style={{ ...style, width: figures.indeterminate ? 0 : `${figures.percent}%`, insetInlineStart: 0 }}
      {...props}
    />
  );
}

export function ProgressValue({ className, ...props }: Omit<ComponentProps<"span">, "className" | "children"> & { className?: string }) {
  const figures = useContext(FiguresContext);
  const { locale } = useI18n();
  return (
    <span data-slot="progress-value" className={mergeClassNames("text-sm tabular-nums", className)} {...props}>
      {figures.indeterminate ? null : percentText(figures.percent, locale)}
    </span>
  );
}
