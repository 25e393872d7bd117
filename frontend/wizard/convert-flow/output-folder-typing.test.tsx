// The output step's save folder as a fast typist meets it: what is in the field when a button, Enter or
// Tab is pressed is what the plan is made for, even from a render made before the last keys, and a key
// sets nothing off outside the field.
import { act, fireEvent, render, within } from "@testing-library/react";
import { Profiler } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FlowStore } from "../../flows/flow-store";
import { audioConvertConfig } from "../../modules/audio/convert-config";
import { translateEn } from "../../services/i18n";
import { CONVERT_MODE_STORAGE_KEY, ConvertModeSidebarProvider } from "../mode";
import { BlockingThrobberProvider } from "../throbber";
import { ConvertWizard } from "./convert-wizard";
import type { ConvertEngine } from "./convert-engine-contract";
import { useConvertFlow, type ConvertFlow } from "./use-convert-flow";

const config = audioConvertConfig("convert", translateEn, () => ({ outputQuality: 6, outputEncodingByFormat: {} }));

function mount(outputPath: string) {
  const plan = vi.fn(async (request: { outputPath: string }) => ({ rows: [{ id: "a", inputFile: "/in/a.wav", outputFile: `${request.outputPath}/a.ogg`, outputFormat: "ogg", conflictKind: "none" as const, decision: "convert" as const }] }));
  const engine = { scan: async () => ({}), plan, run: vi.fn(async () => undefined), pause: async () => ({}), resume: async () => ({}), cancel: async () => ({}), preview: async () => ({}), onEvent: () => () => undefined } satisfies ConvertEngine;
  const store = new FlowStore();
  store.setMany({ step: "setup-output", sourceEntries: [{ kind: "file", path: "/in/a.wav", name: "a.wav" }], outputPath, outputFormats: ["ogg"] });
  const flows: ConvertFlow[] = [];
  let commits = 0;
  function Wizard() {
    const flow = useConvertFlow({ store, engine, config });
    flows.push(flow);
    return <ConvertWizard flow={flow} config={config} sourceHelper="" home={() => undefined} />;
  }
  const { container } = render(
    <Profiler id="wizard" onRender={() => void (commits += 1)}>
      <BlockingThrobberProvider>
        <ConvertModeSidebarProvider>
          <Wizard />
        </ConvertModeSidebarProvider>
      </BlockingThrobberProvider>
    </Profiler>,
  );
  const field = container.querySelector<HTMLInputElement>("#setup-output-folder")!;
  /** One key at a time, as the browser delivers them: the field's text changes and its input event fires. */
  const type = (text: string) => {
    for (const c of text) fireEvent.input(field, { target: { value: field.value + c } });
  };
  const review = () => within(container).getByRole("button", { name: "Review" });
  const plannedInto = () => plan.mock.calls.map(([request]) => request.outputPath);
  return { store, field, type, review, plannedInto, flows, commits: () => commits };
}

describe("the save folder typed in the output step", () => {
  beforeEach(() => {
    localStorage.setItem(CONVERT_MODE_STORAGE_KEY, "advanced");
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
    localStorage.removeItem(CONVERT_MODE_STORAGE_KEY);
  });

  it("typed into an empty field, is planned by a Review pressed at once (the button is ready, not waiting for a pause)", async () => {
    const w = mount("");
    expect(w.review()).toBeDisabled();
    w.type("/home/user/out/p1");
    // A disabled button takes no click in a browser: it must be ready as soon as there is text.
    expect(w.review()).toBeEnabled();
    await act(async () => void fireEvent.click(w.review()));
    expect(w.plannedInto()).toEqual(["/home/user/out/p1"]);
  });

  it("is planned by the Review of a render made before the last keys", async () => {
    const w = mount("/home/user/out");
    const staleNext = w.flows.at(-1)!.guardedNext;
    w.type("/p1");
    await act(async () => staleNext());
    expect(w.plannedInto()).toEqual(["/home/user/out/p1"]);
  });

  it.each([
    ["Enter", (field: HTMLInputElement) => fireEvent.keyDown(field, { key: "Enter" })],
    ["Tab (the field left)", (field: HTMLInputElement) => fireEvent.focusOut(field)],
  ])("reaches the flow on %s, and Review then plans it", async (_key, leave) => {
    const w = mount("/data");
    w.type("/sounds");
    leave(w.field);
    expect(w.store.get("outputPath", "")).toBe("/data/sounds");
    await act(async () => void fireEvent.click(w.review()));
    expect(w.plannedInto()).toEqual(["/data/sounds"]);
  });

  it("costs a key no render and no write to the flow's store; the text is handed over once typing pauses", () => {
    const w = mount("/home/user");
    let writes = 0;
    w.store.subscribeAny(() => void (writes += 1));
    const before = w.commits();
    w.type("/out/p1/a-longer-name-here");
    expect([w.commits() - before, writes]).toEqual([0, 0]);
    expect(w.field.value).toBe("/home/user/out/p1/a-longer-name-here");
    act(() => vi.advanceTimersByTime(1000));
    expect(w.store.get("outputPath", "")).toBe("/home/user/out/p1/a-longer-name-here");
  });
});
