// Text fields: Input, Textarea and the InputGroup that frames a control with its addons.
import { Field } from "@base-ui/react/field";
import { Input as BaseInput } from "@base-ui/react/input";
import { flushSync } from "react-dom";
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ChangeEvent, type ComponentProps, type KeyboardEvent, type MouseEvent, type RefObject } from "react";
import { mergeClassNames, type WithClassName } from "./utils";

/** The frame shared by text fields, number fields and select triggers. */
export const FIELD_FRAME =
  "relative inline-flex w-full rounded-sm border border-input bg-background text-base shadow-[var(--shadow-xs)] transition-shadow dark:bg-input/32 sm:text-sm " +
  "has-[:focus-visible]:border-ring has-[:focus-visible]:ring-[3px] has-[:focus-visible]:ring-ring/24 " +
  "has-[[aria-invalid=true]]:border-destructive/36 has-[[aria-invalid=true]:focus-visible]:border-destructive/64 has-[[aria-invalid=true]]:ring-destructive/16 dark:has-[[aria-invalid=true]]:ring-destructive/24 " +
  "has-[:disabled]:pointer-events-none has-[:disabled]:opacity-64 has-[:autofill]:bg-foreground/4 dark:has-[:autofill]:bg-foreground/8";

const CONTROL =
  "w-full min-w-0 bg-transparent outline-none placeholder:text-muted-foreground/72 [&:autofill]:[-webkit-text-fill-color:var(--foreground)] [&:autofill]:shadow-[inset_0_0_0_1000px_transparent] [&:autofill]:[transition:background-color_9999s]";

const INPUT_HEIGHTS = {
  default: "h-[32px] px-[11px] sm:h-[28px]",
  sm: "h-[28px] px-[9px] sm:h-[24px]",
  lg: "h-[36px] px-[11px] sm:h-[32px]",
} as const;

export type FieldSize = keyof typeof INPUT_HEIGHTS;

export interface InputProps extends Omit<ComponentProps<"input">, "size" | "className"> {
  size?: FieldSize | number;
  unstyled?: boolean;
  nativeInput?: boolean;
  className?: string;
}

export function Input({ size = "default", unstyled = false, nativeInput = false, className, type, ...props }: InputProps) {
  const step: FieldSize = typeof size === "string" && size in INPUT_HEIGHTS ? size : "default";
  const inputClass = mergeClassNames(
    CONTROL,
    INPUT_HEIGHTS[step],
    type === "search" && "[&::-webkit-search-cancel-button]:appearance-none [&::-webkit-search-decoration]:appearance-none",
    type === "file" && "file:me-3 file:border-0 file:bg-transparent file:text-sm file:font-medium file:text-foreground",
  );
  const control = {
    ...props,
    type,
    size: typeof size === "number" ? size : undefined,
    className: inputClass,
    "data-slot": "input",
  };
  return (
    <span
      data-slot="input-control"
      data-size={typeof size === "number" ? String(size) : step}
      className={mergeClassNames(!unstyled && FIELD_FRAME, unstyled && "inline-flex w-full", className)}
    >
      {nativeInput ? <input {...control} /> : <BaseInput {...(control as ComponentProps<typeof BaseInput>)} />}
    </span>
  );
}

/** How long typing pauses before a field's text goes to its owner. */
export const DRAFT_IDLE_MS = 250;

// The fields holding text not yet handed over, each with the way to hand it over now.
const pendingDrafts = new Set<() => void>();

/**
 * Hands every field's typed text to its owner now. An action that reads what was typed calls it first
 * and then reads its owner's state (not a value of its own render), so the text in the field when the
 * action runs is the one it uses, however far behind the screen's rendering is.
 */
export function flushTypedText(): void {
  for (const handOver of [...pendingDrafts]) handOver();
}

export interface DraftText {
  value: string;
  onChange: (text: string) => void;
  /** Hands the typed text over now (on blur, and before an action that reads it). */
  flush: () => void;
}

/**
 * A text field's own copy of what is being typed. A key re-renders only the field; the text goes to
 * `commit` once typing pauses, when the field loses focus, before any click anywhere in the page is
 * handled (so a button pressed right after typing, also by an assistive technology that does not move
 * the focus, reads the whole text) and before the field goes away. A screen that re-renders whole on its
 * state is then not re-rendered once per key. A value that comes from outside (a folder picked with
 * Browse) replaces the copy; the echo of a text this field handed over never does, so an answer that
 * arrives late cannot take back keys typed after it.
 */
export function useDraftText(value: string, commit: (text: string) => void, idleMs = DRAFT_IDLE_MS): DraftText {
  return useDraft(value, commit, idleMs, false, false);
}

/**
 * The draft text, kept in state (a key re-renders the field) or, `quiet`, only in `latest` (a key
 * re-renders nothing; the field shows what is typed itself). `revision` counts the values taken from
 * outside, which a quiet field must show even when its state holds the same text already.
 */
function useDraft(value: string, commit: (text: string) => void, idleMs: number, quiet: boolean, tellsFilled: boolean): DraftText & { revision: number } {
  const [draft, setDraft] = useState(value);
  const [revision, setRevision] = useState(0);
  const [seen, setSeen] = useState(value);
  // The texts handed over whose echo has not come back yet, oldest first, and the last one handed over.
  const unanswered = useRef<string[]>([]);
  const handedOver = useRef(value);
  const latest = useRef({ draft, commit });
  latest.current.commit = commit;
  if (value !== seen) {
    setSeen(value);
    const echo = unanswered.current.indexOf(value);
    if (echo >= 0) unanswered.current.splice(0, echo + 1);
    else {
      unanswered.current = [];
      handedOver.current = value;
      latest.current.draft = value;
      setDraft(value);
      if (quiet) setRevision((n) => n + 1);
    }
  }
  const pending = useRef<{ timer: ReturnType<typeof setTimeout>; stop: () => void } | null>(null);
  const handOver = useCallback((now: boolean) => {
    pending.current?.stop();
    pending.current = null;
    pendingDrafts.delete(handOverPending.current);
    const text = latest.current.draft;
    if (text === handedOver.current) return;
    handedOver.current = text;
    unanswered.current = [...unanswered.current.slice(-15), text];
    // Before a click, the screen takes the text at once, so the click's handler is the new render's.
    if (now) flushSync(() => latest.current.commit(text));
    else latest.current.commit(text);
  }, []);
  const handOverPending = useRef(() => handOver(false));
  const flush = useCallback(() => handOver(false), [handOver]);
  const onChange = useCallback(
    (text: string) => {
      latest.current.draft = text;
      if (!quiet) setDraft(text);
      // A field that tells when it is filled or emptied does so at once: a button that waits for text is
      // ready for the click that comes right after the first key (a disabled button takes no click).
      if (tellsFilled && (text.trim() === "") !== (handedOver.current.trim() === "")) {
        handOver(false);
        return;
      }
      pending.current?.stop();
      pendingDrafts.add(handOverPending.current);
      // Not before the click of a native check box or radio button: the browser has flipped it already,
      // and a render before its handler would put the old state back and lose the click. The focus
      // leaving the field hands the text over for a pointer; a script's click needs no text.
      const beforeClick = (event: Event) => {
        if (!(event.target instanceof HTMLInputElement && (event.target.type === "checkbox" || event.target.type === "radio"))) handOver(true);
      };
      document.addEventListener("click", beforeClick, true);
      const timer = setTimeout(flush, idleMs);
      pending.current = {
        timer,
        stop: () => {
          clearTimeout(timer);
          document.removeEventListener("click", beforeClick, true);
        },
      };
    },
    [flush, handOver, idleMs, quiet, tellsFilled],
  );
  useEffect(() => flush, [flush]);
  return { value: draft, onChange, flush, revision };
}

/** What `useDraftInput` gives a native text input. */
export interface DraftInputProps {
  ref: RefObject<HTMLInputElement | null>;
  defaultValue: string;
  onChange: (event: ChangeEvent<HTMLInputElement>) => void;
  onBlur: () => void;
  /** Enter hands the text over, as leaving the field does. */
  onKeyDown: (event: KeyboardEvent<HTMLInputElement>) => void;
}

/**
 * A text input that holds what is typed itself: as `useDraftText`, but a key re-renders nothing at all,
 * not even the field (React re-rendering a controlled input writes its value and name attributes on every
 * key, which restyles the input and what it sits in). Spread the answer on an `<input>`, which is left
 * uncontrolled; a value from outside is written into it.
 */
export function useDraftInput(value: string, commit: (text: string) => void, { idleMs = DRAFT_IDLE_MS, tellsFilled = false }: { idleMs?: number; tellsFilled?: boolean } = {}): DraftInputProps {
  const ref = useRef<HTMLInputElement>(null);
  const draft = useDraft(value, commit, idleMs, true, tellsFilled);
  useLayoutEffect(() => {
    const input = ref.current;
    if (input && input.value !== draft.value) input.value = draft.value;
  }, [draft.value, draft.revision]);
  return {
    ref,
    defaultValue: draft.value,
    onChange: (event) => draft.onChange(event.target.value),
    onBlur: draft.flush,
    onKeyDown: (event) => {
      if (event.key === "Enter") draft.flush();
    },
  };
}

export type DraftTextInputProps = Omit<InputProps, "value" | "defaultValue" | "onChange" | "onBlur" | "onKeyDown" | "nativeInput" | "ref"> & {
  value: string;
  onCommit: (text: string) => void;
  /** Tells the owner at once when the field is filled or emptied (for a button that waits for text). */
  tellsFilled?: boolean;
};

/**
 * The kit's text field holding what is typed itself (`useDraftInput`): for a folder or a template typed
 * into a flow whose every change re-renders a whole screen. A native input, so a key re-renders nothing
 * (the kit's field component keeps state of its own).
 */
export function DraftTextInput({ value, onCommit, tellsFilled = false, ...props }: DraftTextInputProps) {
  const draft = useDraftInput(value, onCommit, { tellsFilled });
  return <Input {...props} nativeInput {...draft} />;
}

const TEXTAREA_SIZES = {
  default: "min-h-[80px] px-[11px] py-[5px] sm:min-h-[68px]",
  sm: "min-h-[76px] px-[9px] py-[3px] sm:min-h-[64px]",
  lg: "min-h-[84px] px-[11px] py-[7px] sm:min-h-[72px]",
} as const;

export interface TextareaProps extends Omit<ComponentProps<"textarea">, "className"> {
  size?: FieldSize;
  unstyled?: boolean;
  className?: string;
}

/** Whether the engine sizes a text area to its content by itself (the CSS field-sizing property). */
function sizesToContent(): boolean {
  return typeof CSS !== "undefined" && typeof CSS.supports === "function" && CSS.supports("field-sizing", "content");
}

/** Grows a text area with its content where the engine cannot (field-sizing is not in every web view). */
function useGrowWithContent(ref: React.RefObject<HTMLTextAreaElement | null>, value: unknown) {
  useLayoutEffect(() => {
    const area = ref.current;
    if (!area || sizesToContent()) return;
    const grow = () => {
      const style = getComputedStyle(area);
      const borders = (parseFloat(style.borderTopWidth) || 0) + (parseFloat(style.borderBottomWidth) || 0);
      area.style.height = "auto";
      area.style.height = `${area.scrollHeight + borders}px`;
    };
    grow();
    area.addEventListener("input", grow);
    return () => area.removeEventListener("input", grow);
  }, [ref, value]);
}

export function Textarea({ size = "default", unstyled = false, className, ...props }: TextareaProps) {
  const step: FieldSize = size in TEXTAREA_SIZES ? size : "default";
  const areaRef = useRef<HTMLTextAreaElement>(null);
  useGrowWithContent(areaRef, props.value);
  return (
    <span
      data-slot="textarea-control"
      data-size={step}
      className={mergeClassNames(!unstyled && FIELD_FRAME, unstyled && "inline-flex w-full", className)}
    >
      <Field.Control
        render={<textarea ref={areaRef} />}
        {...(props as ComponentProps<typeof Field.Control>)}
        data-slot="textarea"
        className={mergeClassNames(CONTROL, "[field-sizing:content] resize-y", TEXTAREA_SIZES[step])}
      />
    </span>
  );
}

export function InputGroup({ className, ...props }: WithClassName<ComponentProps<"div">>) {
  return (
    <div
      role="group"
      data-slot="input-group"
      className={mergeClassNames(
        FIELD_FRAME,
        "flex-wrap items-center",
        "[&_[data-slot=input-control]]:flex-1 [&_[data-slot=input-control]]:border-0 [&_[data-slot=input-control]]:bg-transparent [&_[data-slot=input-control]]:shadow-none [&_[data-slot=input-control]]:ring-0",
        "[&_[data-slot=textarea-control]]:border-0 [&_[data-slot=textarea-control]]:bg-transparent [&_[data-slot=textarea-control]]:shadow-none [&_[data-slot=textarea-control]]:ring-0",
        "[&_[data-slot=textarea]]:min-h-[92px] [&_[data-slot=textarea]]:resize-none sm:[&_[data-slot=textarea]]:min-h-[80px]",
        className,
      )}
      {...props}
    />
  );
}

const ADDON_ALIGN = {
  "inline-start": "order-first ps-[11px]",
  "inline-end": "order-last pe-[11px]",
  "block-start": "order-first w-full px-[11px] pt-2",
  "block-end": "order-last w-full px-[11px] pb-2",
} as const;

const INTERACTIVE = 'button, a, input, select, textarea, [role="button"], [role="combobox"], [role="listbox"], [data-slot="select-trigger"]';

/** Keeps the focus in the field when the user presses a non-interactive part of an addon. */
export function focusGroupControlOnPress(event: MouseEvent<HTMLElement>): void {
  const target = event.target as Element;
  if (target.closest(INTERACTIVE)) return;
  event.preventDefault();
  const group = event.currentTarget.closest('[data-slot="input-group"]');
  if (!group) return;
  const active = document.activeElement;
  const controls = [...group.querySelectorAll<HTMLElement>("input, textarea")];
  if (controls.some((c) => c === active)) return;
  controls[0]?.focus();
}

export interface InputGroupAddonProps extends Omit<ComponentProps<"div">, "className"> {
  align?: keyof typeof ADDON_ALIGN;
  className?: string;
}

export function InputGroupAddon({ align = "inline-start", className, onMouseDown, ...props }: InputGroupAddonProps) {
  return (
    <div
      data-slot="input-group-addon"
      data-align={align}
      className={mergeClassNames(
        "flex cursor-text select-none items-center gap-2 text-muted-foreground [&_svg:not([class*='size-'])]:size-4",
        ADDON_ALIGN[align] ?? ADDON_ALIGN["inline-start"],
        className,
      )}
      onMouseDown={(event) => {
        onMouseDown?.(event);
        if (!event.defaultPrevented) focusGroupControlOnPress(event);
      }}
      {...props}
    />
  );
}

export function InputGroupInput(props: Omit<InputProps, "unstyled">) {
  return <Input unstyled {...props} />;
}
