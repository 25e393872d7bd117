// NumberField: a framed number box with minus and plus buttons.
import { NumberField as BaseNumberField } from "@base-ui/react/number-field";
import { MinusIcon, PlusIcon } from "lucide-react";
import { createContext, useContext, useId, type ComponentProps } from "react";
import { FIELD_FRAME, type FieldSize } from "./input";
import { TOUCH_TARGET, mergeClassNames, type WithClassName } from "./utils";

const SizeContext = createContext<FieldSize>("default");

type RootProps = Omit<ComponentProps<typeof BaseNumberField.Root>, "className"> & {
  size?: FieldSize;
  className?: string;
};

export function NumberField({ id, size = "default", className, ...props }: RootProps) {
  const generated = useId();
  return (
    <SizeContext.Provider value={size}>
      <BaseNumberField.Root
        id={id ?? generated}
        data-slot="number-field"
        data-size={size}
        className={mergeClassNames("flex w-full flex-col items-start gap-2", className)}
        {...props}
      />
    </SizeContext.Provider>
  );
}

export function NumberFieldGroup({ className, ...props }: WithClassName<ComponentProps<typeof BaseNumberField.Group>>) {
  return (
    <BaseNumberField.Group
      data-slot="number-field-group"
      className={mergeClassNames(FIELD_FRAME, "items-stretch", className)}
      {...props}
    />
  );
}

// The steppers round their outer corners themselves: the group does not clip its content, so that
// their 44 px touch targets reach beyond the frame.
const STEPPER = TOUCH_TARGET + " relative flex shrink-0 cursor-pointer items-center justify-center px-[11px] text-foreground outline-none hover:bg-accent data-[disabled]:pointer-events-none [&_svg]:size-4 sm:[&_svg]:size-3.5 [&_svg]:opacity-80";

export function NumberFieldDecrement({ className, children, ...props }: WithClassName<ComponentProps<typeof BaseNumberField.Decrement>>) {
  const size = useContext(SizeContext);
  return (
    <BaseNumberField.Decrement
      data-slot="number-field-decrement"
      className={mergeClassNames(STEPPER, "rounded-s-[3px] border-e border-input", size === "sm" && "px-[9px]", className)}
      {...props}
    >
      {children ?? <MinusIcon />}
    </BaseNumberField.Decrement>
  );
}

export function NumberFieldIncrement({ className, children, ...props }: WithClassName<ComponentProps<typeof BaseNumberField.Increment>>) {
  const size = useContext(SizeContext);
  return (
    <BaseNumberField.Increment
      data-slot="number-field-increment"
      className={mergeClassNames(STEPPER, "rounded-e-[3px] border-s border-input", size === "sm" && "px-[9px]", className)}
      {...props}
    >
      {children ?? <PlusIcon />}
    </BaseNumberField.Increment>
  );
}

const NUMBER_HEIGHTS = { default: "h-[32px] sm:h-[28px]", sm: "h-[28px] sm:h-[24px]", lg: "h-[36px] sm:h-[32px]" } as const;

export function NumberFieldInput({ className, ...props }: WithClassName<ComponentProps<typeof BaseNumberField.Input>>) {
  const size = useContext(SizeContext);
  return (
    <BaseNumberField.Input
      data-slot="number-field-input"
      className={mergeClassNames(
        "w-full min-w-0 flex-1 bg-transparent px-2 text-center tabular-nums outline-none",
        NUMBER_HEIGHTS[size] ?? NUMBER_HEIGHTS.default,
        className,
      )}
      {...props}
    />
  );
}
