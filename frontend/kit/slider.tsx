// Slider: one thumb per value, thumbs aligned to the track's edges.
import { Slider as BaseSlider } from "@base-ui/react/slider";
import type { ComponentProps } from "react";
import { mergeClassNames, type WithClassName } from "./utils";

type SliderProps = WithClassName<ComponentProps<typeof BaseSlider.Root>>;

/** How many thumbs a slider draws: the length of `value` or `defaultValue` when an array, else one. */
export function sliderThumbCount(value: unknown, defaultValue: unknown): number {
  if (Array.isArray(value)) return value.length;
  if (value === undefined && Array.isArray(defaultValue)) return defaultValue.length;
  return 1;
}

/**
 * The accessible name (`aria-label` or `aria-labelledby`) is given to each thumb's range input, which is
 * what a screen reader lands on, not to the group around them.
 */
export function Slider({
  className,
  value,
  defaultValue,
  min = 0,
  max = 100,
  orientation = "horizontal",
  "aria-label": ariaLabel,
  "aria-labelledby": ariaLabelledBy,
  ...props
}: SliderProps) {
  const thumbs = sliderThumbCount(value, defaultValue);
  const vertical = orientation === "vertical";
  return (
    <BaseSlider.Root
      className={mergeClassNames("data-[disabled]:pointer-events-none data-[disabled]:opacity-64", vertical ? "h-full min-h-44" : "w-full", className)}
      value={value}
      defaultValue={defaultValue ?? (value === undefined ? min : undefined)}
      min={min}
      max={max}
      orientation={orientation}
      thumbAlignment="edge"
      {...props}
    >
      <BaseSlider.Control
        data-slot="slider-control"
        className={mergeClassNames("flex touch-none select-none", vertical ? "h-full min-h-44 w-5 flex-col justify-center" : "h-5 w-full items-center")}
      >
        <BaseSlider.Track
          data-slot="slider-track"
          className={mergeClassNames("relative grow rounded-full bg-input", vertical ? "mx-0.5 w-1" : "my-0.5 h-1")}
        >
          <BaseSlider.Indicator data-slot="slider-indicator" className="rounded-full bg-primary" />
          {Array.from({ length: thumbs }, (_, index) => (
            <BaseSlider.Thumb
              key={index}
              index={thumbs > 1 ? index : undefined}
              data-slot="slider-thumb"
              aria-label={ariaLabel}
              aria-labelledby={ariaLabelledBy}
              className="block size-5 rounded-full border border-input bg-white shadow-sm outline-none transition-[scale,box-shadow] has-[:focus-visible]:ring-[3px] has-[:focus-visible]:ring-ring/24 data-[dragging]:scale-120 dark:has-[:focus-visible]:ring-ring/48 sm:size-4"
            />
          ))}
        </BaseSlider.Track>
      </BaseSlider.Control>
    </BaseSlider.Root>
  );
}
