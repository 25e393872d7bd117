import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { SettingsStore, SHELL_NAMESPACE } from "../services/settings-store";
import { I18nProvider } from "../services/i18n-provider";
import {
  Alert,
  AlertAction,
  AlertDescription,
  AlertTitle,
  Badge,
  Button,
  Card,
  CardAction,
  CardDescription,
  CardHeader,
  CardPanel,
  CardTitle,
  Checkbox,
  CheckboxField,
  RowCheckbox,
  Collapsible,
  CollapsiblePanel,
  CollapsibleTrigger,
  Field,
  FieldDescription,
  FieldLabel,
  Input,
  InputGroup,
  InputGroupAddon,
  InputGroupInput,
  NumberField,
  NumberFieldDecrement,
  NumberFieldGroup,
  NumberFieldIncrement,
  NumberFieldInput,
  Progress,
  ProgressLabel,
  ProgressValue,
  ProgressTrack,
  ProgressIndicator,
  Separator,
  Slider,
  Spinner,
  Switch,
  Table,
  TableBody,
  TableCell,
  TableHead,
  TableHeader,
  TableRow,
  Textarea,
  Toggle,
  ToggleGroup,
  ToggleGroupItem,
  formatCount,
  mergeClassNames,
  useDraftInput,
  useDraftText,
} from "./index";
import { progressFigures } from "./progress";

const slots = (container: HTMLElement) => [...container.querySelectorAll("[data-slot]")].map((e) => e.getAttribute("data-slot"));

describe("kit services", () => {
  it.each([
    [["px-[11px] h-8", "px-2"], "h-8 px-2"],
    [["a", false, null, undefined, ["b", { c: true, d: false }]], "a b c"],
    [["text-sm sm:h-8", "sm:h-10"], "text-sm sm:h-10"],
  ] as const)("mergeClassNames(%j) gives %s", (parts, expected) => {
    expect(mergeClassNames(...(parts as unknown as string[]))).toBe(expected);
  });

  it.each([
    [1000000, "1,000,000"],
    [999, "999"],
    [-12345, "-12,345"],
  ])("formatCount(%d) is %s", (n, text) => {
    expect(formatCount(n)).toBe(text);
  });
});

describe("Button", () => {
  it("is a non-submitting button unless another element is rendered", () => {
    render(
      <>
        <Button>Plain</Button>
        <Button render={<a href="#x" />}>Link</Button>
      </>,
    );
    expect(screen.getByText("Plain")).toHaveAttribute("type", "button");
    const link = screen.getByText("Link");
    expect(link.tagName).toBe("A");
    expect(link).not.toHaveAttribute("type");
    expect(link).toHaveAttribute("data-slot", "button");
  });

  it("marks the variant actually used and lets the caller's classes win", () => {
    render(
      <>
        <Button variant="proceed">Go</Button>
        <Button variant={"bogus" as "default"} className="px-2">
          Odd
        </Button>
      </>,
    );
    expect(screen.getByText("Go")).toHaveAttribute("data-variant", "proceed");
    const odd = screen.getByText("Odd");
    expect(odd).toHaveAttribute("data-variant", "default");
    expect(odd.className).toContain("px-2");
    expect(odd.className).not.toContain("px-[11px]");
  });
});

describe("data-slot attributes", () => {
  it("marks every part of the composite members", () => {
    const { container } = render(
      <>
        <Badge>1</Badge>
        <Card>
          <CardHeader>
            <CardTitle>T</CardTitle>
            <CardDescription>D</CardDescription>
            <CardAction>A</CardAction>
          </CardHeader>
          <CardPanel>P</CardPanel>
        </Card>
        <Input size="sm" placeholder="i" />
        <Textarea size="lg" />
        <InputGroup>
          <InputGroupAddon align="inline-end">@</InputGroupAddon>
          <InputGroupInput />
        </InputGroup>
        <NumberField size="sm" defaultValue={1}>
          <NumberFieldGroup>
            <NumberFieldDecrement />
            <NumberFieldInput />
            <NumberFieldIncrement />
          </NumberFieldGroup>
        </NumberField>
        <Separator />
        <Switch />
        <Checkbox defaultChecked />
        <Field>
          <FieldLabel>L</FieldLabel>
          <FieldDescription>FD</FieldDescription>
        </Field>
        <ToggleGroup variant="outline" size="sm">
          <ToggleGroupItem value="a">a</ToggleGroupItem>
        </ToggleGroup>
        <Progress value={5}>
          <ProgressLabel>p</ProgressLabel>
          <ProgressValue />
          <ProgressTrack>
            <ProgressIndicator />
          </ProgressTrack>
        </Progress>
        <Table>
          <TableHeader>
            <TableRow>
              <TableHead>h</TableHead>
            </TableRow>
          </TableHeader>
          <TableBody>
            <TableRow>
              <TableCell>c</TableCell>
            </TableRow>
          </TableBody>
        </Table>
        <Collapsible defaultOpen>
          <CollapsibleTrigger>t</CollapsibleTrigger>
          <CollapsiblePanel>p</CollapsiblePanel>
        </Collapsible>
        <Slider defaultValue={3} />
        <Alert variant="info">
          <AlertTitle>a</AlertTitle>
          <AlertDescription>b</AlertDescription>
          <AlertAction>c</AlertAction>
        </Alert>
      </>,
    );
    expect(new Set(slots(container))).toEqual(
      new Set([
        "badge", "card", "card-header", "card-title", "card-description", "card-action", "card-panel",
        "input-control", "input", "textarea-control", "textarea", "input-group", "input-group-addon",
        "number-field", "number-field-group", "number-field-decrement", "number-field-increment", "number-field-input",
        "separator", "switch", "switch-thumb", "checkbox", "checkbox-indicator", "field", "field-label", "field-description",
        "toggle", "toggle-group", "progress", "progress-label", "progress-track", "progress-indicator", "progress-value",
        "table-container", "table", "table-header", "table-body", "table-row", "table-head", "table-cell",
        "collapsible", "collapsible-trigger", "collapsible-panel",
        "slider-control", "slider-track", "slider-indicator", "slider-thumb",
        "alert", "alert-title", "alert-description", "alert-action",
      ]),
    );
    expect(container.querySelector('[data-slot="input-control"]')).toHaveAttribute("data-size", "sm");
    expect(container.querySelector('[data-slot="textarea-control"]')).toHaveAttribute("data-size", "lg");
    expect(container.querySelector('[data-slot="number-field"]')).toHaveAttribute("data-size", "sm");
    expect(container.querySelector('[data-slot="toggle-group"]')).toHaveAttribute("data-variant", "outline");
    expect(container.querySelector('[data-slot="input-group-addon"]')).toHaveAttribute("data-align", "inline-end");
  });

  it("gives a numeric Input size to the size attribute", () => {
    render(<Input size={12} aria-label="n" />);
    expect(screen.getByLabelText("n")).toHaveAttribute("size", "12");
  });

  it("renders Spinner as a labelled status", () => {
    render(<Spinner />);
    expect(screen.getByRole("status", { name: "Loading" })).toBeInTheDocument();
  });
});

describe("member behaviour", () => {
  it("draws a group item with the group's variant and size", () => {
    render(
      <>
        <ToggleGroup>
          <ToggleGroupItem value="x" variant="outline" size="lg">
            in
          </ToggleGroupItem>
        </ToggleGroup>
        <Toggle>alone</Toggle>
      </>,
    );
    const inside = screen.getByText("in");
    expect(inside).toHaveAttribute("data-variant", "default");
    expect(inside).toHaveAttribute("data-size", "default");
    expect(inside.className).not.toContain("border-input");
  });

  it("toggles a CheckboxField from the card but never from its help button", async () => {
    function Harness() {
      const [on, setOn] = useState(false);
      return <CheckboxField checked={on} label="Keep originals" tooltip="Leaves the source files alone." onChange={(e) => setOn(e.target.checked)} />;
    }
    const user = userEvent.setup();
    render(<Harness />);
    const box = screen.getByRole("checkbox");
    await user.click(screen.getByRole("button", { name: "More about Keep originals" }));
    expect(box).not.toBeChecked();
    await user.click(screen.getByText("Keep originals"));
    expect(box).toBeChecked();
    expect(box.closest("label")).toHaveClass("checkbox-field", "checkbox-field--checked");
  });

  it("draws a RowCheckbox as the Checkbox is drawn, toggled by a click or Space and never by Enter", async () => {
    function Pair() {
      const [on, setOn] = useState(false);
      return (
        <>
          <Checkbox aria-label="kit" checked={on} onCheckedChange={(next) => setOn(next === true)} />
          <RowCheckbox aria-label="row" checked={on} onCheckedChange={setOn} />
        </>
      );
    }
    const user = userEvent.setup();
    render(<Pair />);
    const kit = screen.getByRole("checkbox", { name: "kit" });
    const row = screen.getByRole("checkbox", { name: "row" });
    const look = (box: HTMLElement) => ({
      className: box.className,
      checked: box.getAttribute("aria-checked"),
      tabIndex: box.tabIndex,
      marks: ["data-checked", "data-unchecked"].filter((a) => box.hasAttribute(a)),
      indicator: box.querySelector("[data-slot='checkbox-indicator']")?.innerHTML ?? null,
    });
    expect(look(row)).toEqual(look(kit));
    await user.click(row);
    expect(row).toHaveAttribute("aria-checked", "true");
    expect(look(row)).toEqual(look(kit));
    row.focus();
    await user.keyboard("{Enter}");
    expect(row).toHaveAttribute("aria-checked", "true");
    await user.keyboard(" ");
    expect(row).toHaveAttribute("aria-checked", "false");
    expect(look(row)).toEqual(look(kit));
  });

  it.each([
    [null, 0, 100, { indeterminate: true, percent: 0, complete: false }],
    [Number.NaN, 0, 100, { indeterminate: true, percent: 0, complete: false }],
    [150, 0, 100, { indeterminate: false, percent: 100, complete: true }],
    [25, 0, 50, { indeterminate: false, percent: 50, complete: false }],
    [5, 5, 5, { indeterminate: false, percent: 0, complete: true }],
  ])("progress of %s in %d..%d", (value, min, max, expected) => {
    expect(progressFigures(value, min, max)).toMatchObject(expected);
  });

  it("shows no value text while indeterminate and 100% when over the maximum", () => {
    const { rerender } = render(
      <Progress value={null}>
        <ProgressValue />
      </Progress>,
    );
    expect(document.querySelector('[data-slot="progress-value"]')).toBeEmptyDOMElement();
    expect(screen.getByRole("progressbar")).toHaveAttribute("aria-valuetext", "indeterminate progress");
    rerender(
      <Progress value={150}>
        <ProgressValue />
      </Progress>,
    );
    expect(document.querySelector('[data-slot="progress-value"]')).toHaveTextContent("100%");
    expect(screen.getByRole("progressbar")).toHaveAttribute("data-complete");
  });

  it("draws one slider thumb per value", () => {
    const { container, rerender } = render(<Slider defaultValue={[20, 80]} />);
    expect(container.querySelectorAll('[data-slot="slider-thumb"]')).toHaveLength(2);
    rerender(<Slider key="one" min={10} />);
    const thumbs = container.querySelectorAll('[data-slot="slider-thumb"]');
    expect(thumbs).toHaveLength(1);
    expect(container.querySelector('input[type="range"]')).toHaveAttribute("aria-valuenow", "10");
  });

  it("moves the focus into the field when a plain addon is pressed, but not from its buttons", () => {
    render(
      <InputGroup>
        <InputGroupAddon>
          <span>label</span>
          <button type="button">act</button>
        </InputGroupAddon>
        <InputGroupInput aria-label="query" />
      </InputGroup>,
    );
    const input = screen.getByLabelText("query");
    const plain = fireEvent.mouseDown(screen.getByText("label"));
    expect(plain).toBe(false); // default action suppressed
    expect(input).toHaveFocus();
    input.blur();
    expect(fireEvent.mouseDown(screen.getByText("act"))).toBe(true);
    expect(input).not.toHaveFocus();
  });
});

describe("a field's draft text", () => {
  let fieldRenders = 0;
  /** The field kept in state (useDraftText, a controlled input). */
  function StateField({ value, commit }: { value: string; commit: (text: string) => void }) {
    const draft = useDraftText(value, commit);
    fieldRenders += 1;
    return <Input aria-label="folder" value={draft.value} onChange={(e) => draft.onChange(e.target.value)} onBlur={draft.flush} />;
  }
  /** The field that holds its text itself (useDraftInput, an uncontrolled input). */
  function QuietField({ value, commit }: { value: string; commit: (text: string) => void }) {
    const draft = useDraftInput(value, commit);
    fieldRenders += 1;
    return <input aria-label="folder" {...draft} />;
  }
  /** A field over a slow owner: every text handed over comes back as the value only after `echoMs`. */
  function SlowOwner({ echoMs, onCommit, Field }: { echoMs: number; onCommit: (text: string) => void; Field: typeof StateField }) {
    const [value, setValue] = useState("/start");
    const [keep, setKeep] = useState(false);
    const [, setReceived] = useState("");
    const commit = (text: string) => {
      onCommit(text);
      setReceived(text); // the owner re-renders as soon as it takes the text
      setTimeout(() => setValue(text), echoMs);
    };
    return (
      <>
        <Field value={value} commit={commit} />
        <button type="button" onClick={() => setValue("/picked")}>
          browse
        </button>
        <input type="checkbox" aria-label="keep" checked={keep} onChange={(e) => setKeep(e.target.checked)} />
        <output aria-label="owner">{value}</output>
      </>
    );
  }
  afterEach(() => vi.useRealTimers());
  const typeKeys = (field: HTMLInputElement, text: string) => {
    for (const c of text) fireEvent.change(field, { target: { value: field.value + c } });
  };

  it.each([
    ["kept in state", StateField],
    ["held by the input", QuietField],
  ])("%s: hands over once per pause, keeps keys typed while an earlier text's echo is on its way, and takes a value from outside", (_name, Field) => {
    vi.useFakeTimers();
    const commits: string[] = [];
    render(<SlowOwner echoMs={400} onCommit={(t) => commits.push(t)} Field={Field} />);
    const field = screen.getByLabelText("folder") as HTMLInputElement;
    typeKeys(field, "/mus");
    expect(commits).toEqual([]);
    act(() => vi.advanceTimersByTime(300));
    expect(commits).toEqual(["/start/mus"]);
    // More keys before the owner's answer to "/start/mus" comes back: the answer must not undo them.
    typeKeys(field, "ic");
    act(() => vi.advanceTimersByTime(400));
    expect(commits).toEqual(["/start/mus", "/start/music"]);
    expect(screen.getByLabelText("owner").textContent).toBe("/start/mus");
    expect(field.value).toBe("/start/music");
    act(() => vi.advanceTimersByTime(1000));
    expect(screen.getByLabelText("owner").textContent).toBe("/start/music");
    expect(commits).toEqual(["/start/mus", "/start/music"]);
    expect(field.value).toBe("/start/music");
    // A check box clicked right after typing takes the click; the text follows when typing pauses.
    typeKeys(field, "/y");
    fireEvent.click(screen.getByLabelText("keep"));
    expect((screen.getByLabelText("keep") as HTMLInputElement).checked).toBe(true);
    act(() => vi.advanceTimersByTime(300));
    expect(commits.at(-1)).toBe("/start/music/y");
    expect(field.value).toBe("/start/music/y");
    // A click anywhere hands the text over before the click is handled; a value set from outside wins.
    typeKeys(field, "/x");
    fireEvent.click(screen.getByRole("button", { name: "browse" }));
    expect(commits.at(-1)).toBe("/start/music/y/x");
    expect(field.value).toBe("/picked");
  });

  it("held by the input: a key re-renders nothing, an emptied field stays empty, and the same value from outside again is shown", () => {
    vi.useFakeTimers();
    const commits: string[] = [];
    render(<SlowOwner echoMs={50} onCommit={(t) => commits.push(t)} Field={QuietField} />);
    const field = screen.getByLabelText("folder") as HTMLInputElement;
    fieldRenders = 0;
    typeKeys(field, "/abc");
    expect(fieldRenders).toBe(0);
    expect(field.value).toBe("/start/abc");
    // Emptied (Ctrl+A, BackSpace): the empty text is handed over and its echo leaves the field empty.
    fireEvent.change(field, { target: { value: "" } });
    act(() => vi.advanceTimersByTime(1000));
    expect([commits.at(-1), field.value]).toEqual(["", ""]);
    // A value picked from outside, typed over, then picked again: the field shows it again.
    fireEvent.click(screen.getByRole("button", { name: "browse" }));
    expect(field.value).toBe("/picked");
    typeKeys(field, "/z");
    fireEvent.blur(field);
    act(() => vi.advanceTimersByTime(1000));
    fireEvent.click(screen.getByRole("button", { name: "browse" }));
    expect(field.value).toBe("/picked");
  });
});

describe("accessibility wiring", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
    localStorage.clear();
  });

  // (The thumbs stay invisible until measured, which jsdom never does, so the attributes are checked.)
  it.each([
    ["aria-label", "Volume"],
    ["aria-labelledby", "volume-label"],
  ])("puts a slider's %s on its range inputs, not on the group around them", (attribute, value) => {
    const { container } = render(<Slider defaultValue={[20, 80]} {...{ [attribute]: value }} />);
    const inputs = [...container.querySelectorAll('input[type="range"]')];
    expect(inputs).toHaveLength(2);
    for (const input of inputs) expect(input).toHaveAttribute(attribute, value);
    const group = container.querySelector('[role="group"]')!;
    expect(group).not.toHaveAttribute("aria-label");
    expect(group).not.toHaveAttribute("aria-labelledby");
  });

  it("grows a text area with its content where the engine cannot, and leaves it alone where it can", () => {
    vi.spyOn(HTMLTextAreaElement.prototype, "scrollHeight", "get").mockImplementation(function (this: HTMLTextAreaElement) {
      return 20 + 18 * this.value.split("\n").length;
    });
    vi.stubGlobal("CSS", { supports: () => false });
    const { rerender } = render(<Textarea aria-label="notes" value="one" onChange={() => {}} />);
    const area = screen.getByLabelText("notes") as HTMLTextAreaElement;
    expect(area.style.height).toBe("38px");
    rerender(<Textarea aria-label="notes" value={"one\ntwo\nthree"} onChange={() => {}} />);
    expect(area.style.height).toBe("74px");
    // Typing into an uncontrolled one grows it too.
    render(<Textarea aria-label="free" />);
    const free = screen.getByLabelText("free") as HTMLTextAreaElement;
    fireEvent.input(free, { target: { value: "a\nb\nc\nd" } });
    expect(free.style.height).toBe("92px");

    vi.stubGlobal("CSS", { supports: (property: string) => property === "field-sizing" });
    render(<Textarea aria-label="native" value={"x\ny"} onChange={() => {}} />);
    expect((screen.getByLabelText("native") as HTMLTextAreaElement).style.height).toBe("");
  });

  it.each([
    ["en", "42%"],
    ["de", "42\u00a0%"],
    ["fr", "42\u00a0%"],
  ])("writes the progress percentage in the page's language (%s: %j)", (locale, text) => {
    SettingsStore.set(SHELL_NAMESPACE, "locale", locale);
    render(
      <I18nProvider>
        <Progress value={42}>
          <ProgressValue />
        </Progress>
      </I18nProvider>,
    );
    expect(document.querySelector('[data-slot="progress-value"]')!.textContent).toBe(text);
    expect(screen.getByRole("progressbar")).toHaveAttribute("aria-valuetext", text);
  });
});
