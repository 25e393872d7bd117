import { act, fireEvent, render, renderHook, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FlowStore } from "../../flows/flow-store";
import { useConvertFlow } from "../../wizard/convert-flow/use-convert-flow";
import { CONVERT_MODE_STORAGE_KEY, ConvertModeSidebarProvider } from "../../wizard/mode";
import type { ConvertEngine } from "../../wizard/convert-flow/convert-engine-contract";
import type { ConvertRunResult } from "../../wizard/records";
import { audioConvertConfig } from "./convert-config";
import { CompressSavings, receiveSourceHandoff } from "./convert-screen";
import { setSharedEncoding } from "./output-settings";
import { ConvertWizard } from "../../wizard/convert-flow/convert-wizard";
import { ConvertOperationProvider } from "../../wizard/mode";
import { SetupOutputHeading } from "../../wizard/output-step";
import { BlockingThrobberProvider } from "../../wizard/throbber";
import { translateEn } from "../../services/i18n";
import { notAddedText, pickSourceFiles } from "../../wizard/sources";
import { AUDIO_INPUT_FORMATS } from "./convert-config";

vi.mock("../../wizard/sources", async (original) => ({
  ...(await original<typeof import("../../wizard/sources")>()),
  pickOutputFolder: vi.fn(async () => ({ path: "/picked/out", note: "Output folder selected: out." })),
  pickSourceFiles: vi.fn(async () => []),
}));

const result = (extra: Record<string, unknown>): ConvertRunResult =>
  ({ summary: { totalCount: 3, completedCount: 1, failedCount: 0, skippedCount: 2, jobStartTime: "" }, rows: [], hasMore: false, ...extra }) as ConvertRunResult;

describe("compress results", () => {
  it.each([
    ["the saving over the files written", { totalBytesIn: 3_140_000, totalBytesOut: 2_355_000 }, /^Saved .+ \(25%\): .+ → .+$/],
    ["that every original was kept when none came out smaller", { totalBytesIn: 0, totalBytesOut: 0 }, /every original was kept/],
  ])("show %s", (_, totals, text) => {
    render(<CompressSavings result={result(totals)} />);
    expect(screen.getByTestId("audio-savings").textContent).toMatch(text);
  });

  it("say nothing of a dry run or of a result without totals", () => {
    const { container } = render(
      <>
        <CompressSavings result={result({ totalBytesIn: 10, totalBytesOut: 5, dryRun: true })} />
        <CompressSavings result={result({})} />
        <CompressSavings result={null} />
      </>,
    );
    expect(container.textContent).toBe("");
  });
});

/** The shared convert flow over the audio configuration, with an engine that is never reached. */
function mountFlow(store: FlowStore) {
  const engine = { scan: async () => ({}), plan: async () => ({ rows: [] }), run: async () => undefined, pause: async () => ({}), resume: async () => ({}), cancel: async () => ({}), preview: async () => ({}), onEvent: () => () => undefined } satisfies ConvertEngine;
  const config = audioConvertConfig("convert", (key) => key, () => ({ outputQuality: 6, outputEncodingByFormat: {} }));
  const wrapper = ({ children }: { children: ReactNode }) => <ConvertModeSidebarProvider>{children}</ConvertModeSidebarProvider>;
  return renderHook(() => useConvertFlow({ store, engine, config }), { wrapper });
}

describe("files handed over by another module", () => {
  it("replace the sources and open the source step with the hand-off's note, or add to them with a count", () => {
    const store = new FlowStore();
    store.setMany({ sourceEntries: [{ kind: "folder", path: "/old", name: "old" }], step: "results" });
    const hook = mountFlow(store);
    act(() => receiveSourceHandoff({ paths: ["/keep/a.flac", "/keep/b.wv"], replace: true, note: "2 keepers from Vorn Catalog." }, hook.result.current));
    expect(hook.result.current.sourceEntries.map((e) => e.path).sort()).toEqual(["/keep/a.flac", "/keep/b.wv"]);
    expect([hook.result.current.step, hook.result.current.sourcePickerNote]).toEqual(["setup-source", "2 keepers from Vorn Catalog."]);

    act(() => receiveSourceHandoff({ paths: ["/more/c.mp3"], replace: false }, hook.result.current));
    expect(hook.result.current.sourceEntries.map((e) => e.path)).toHaveLength(3);
    expect(hook.result.current.sourceEntries[0].path).toBe("/more/c.mp3");
    expect(hook.result.current.sourcePickerNote).toBe("1 file loaded for convert.");
  });

  it("change nothing without paths", () => {
    const store = new FlowStore();
    store.setMany({ step: "review" });
    const hook = mountFlow(store);
    act(() => receiveSourceHandoff({ paths: [], replace: true }, hook.result.current));
    act(() => receiveSourceHandoff(null, hook.result.current));
    expect(hook.result.current.step).toBe("review");
  });
});

describe("a format's shared encoding", () => {
  it("drops the encodings parked for unticked files of that format, and only of that format", () => {
    const hook = mountFlow(new FlowStore());
    const parked = new Map<string, unknown>([["/in/a.flac::mp3", { qualityLevel: 2 }], ["/in/a.flac::flac", { qualityLevel: 9 }]]);
    act(() => hook.result.current.setParkedEncodings(parked));
    const encoding = { rateControl: "cbr", useDirectValue: true, qualityLevel: 6, directValue: 256 };
    act(() => setSharedEncoding(hook.result.current, "mp3", encoding));
    expect([...hook.result.current.parkedEncodings.keys()]).toEqual(["/in/a.flac::flac"]);
    expect((hook.result.current.presetExtras.outputEncodingByFormat as Record<string, unknown>).mp3).toEqual(encoding);
  });
});

describe("adding audio sources", () => {
  const entry = (kind: "file" | "folder", path: string) => ({ kind, path, displayName: path.split("/").pop() ?? path });

  it("adds no MIDI file while MIDI is not chosen, says so when nothing else was added, and adds the rest of a mix silently", () => {
    const hook = mountFlow(new FlowStore());
    act(() => hook.result.current.addSources([entry("file", "/m/tune.mid"), entry("file", "/m/Other.MIDI")]));
    expect(hook.result.current.sourceEntries).toEqual([]);
    expect(hook.result.current.sourcePickerNote).toBe("audio.convert.midiNotIncluded");
    act(() => hook.result.current.addSources([entry("file", "/m/tune.mid"), entry("file", "/m/song.wv")]));
    expect(hook.result.current.sourceEntries.map((e) => e.path)).toEqual(["/m/song.wv"]);
    // In advanced mode with MIDI chosen, MIDI files are taken.
    localStorage.setItem(CONVERT_MODE_STORAGE_KEY, "advanced");
    const store = new FlowStore();
    store.setMany({ searchFormats: ["wav", "midi"] });
    const advanced = mountFlow(store);
    act(() => advanced.result.current.addSources([entry("file", "/m/tune.mid")]));
    expect(advanced.result.current.sourceEntries.map((e) => e.path)).toEqual(["/m/tune.mid"]);
  });

  it("lists no file of a format not chosen, names it instead, and offers only the chosen formats in the picker", async () => {
    localStorage.setItem(CONVERT_MODE_STORAGE_KEY, "advanced");
    const store = new FlowStore();
    store.setMany({ searchFormats: ["wav", "flac"], otherInputExtensions: [".ape"] });
    const hook = mountFlow(store);
    act(() => hook.result.current.addSources([entry("file", "/m/a.mp3"), entry("file", "/m/b.FLAC"), entry("file", "/m/c.wv"), entry("file", "/m/d.ape"), entry("file", "/m/photo.png"), entry("folder", "/m/more")]));
    expect(hook.result.current.sourceEntries.map((e) => e.path).sort()).toEqual(["/m/b.FLAC", "/m/d.ape", "/m/more"]);
    // Every file listed is one the batch takes.
    expect(hook.result.current.supportedCount).toBe(2);
    expect(hook.result.current.refusedInputs).toEqual(["/m/photo.png", "/m/a.mp3", "/m/c.wv"]);
    expect(notAddedText(hook.result.current.refusedInputs, Object.values(AUDIO_INPUT_FORMATS).flat(), ["WAV", "FLAC"], translateEn)).toBe(
      "Not added: photo.png. This converter takes only WAV and FLAC files. Not added: a.mp3 and c.wv. Their format is not one of the input formats chosen.",
    );
    // Nothing chosen of what was added: nothing listed, and no MIDI note for files that are not MIDI.
    act(() => hook.result.current.addSources([entry("file", "/m/e.ogg")]));
    expect([hook.result.current.sourceEntries.length, hook.result.current.refusedInputs, hook.result.current.sourcePickerNote]).toEqual([3, ["/m/e.ogg"], expect.not.stringMatching(/midi/i)]);

    act(() => hook.result.current.pickFiles());
    await act(async () => undefined);
    expect(vi.mocked(pickSourceFiles)).toHaveBeenLastCalledWith(expect.objectContaining({
      filters: [
        { name: "Supported files", extensions: ["wav", "wave", "flac", "ape"] },
        { name: "WAV", extensions: ["wav", "wave"] },
        { name: "FLAC", extensions: ["flac"] },
        { name: "Additional audio formats", extensions: ["ape"] },
      ],
    }));
  });

  it("takes the listed files of a format no longer chosen out of the sources and names them", () => {
    localStorage.setItem(CONVERT_MODE_STORAGE_KEY, "advanced");
    const store = new FlowStore();
    store.setMany({ searchFormats: ["mp3", "flac"] });
    const hook = mountFlow(store);
    act(() => hook.result.current.addSources([entry("file", "/m/a.mp3"), entry("file", "/m/b.flac"), entry("folder", "/m/more")]));
    expect(hook.result.current.sourceEntries).toHaveLength(3);
    act(() => hook.result.current.setSearchFormats(["flac"]));
    expect(hook.result.current.sourceEntries.map((e) => e.path).sort()).toEqual(["/m/b.flac", "/m/more"]);
    expect(hook.result.current.refusedInputs).toEqual(["/m/a.mp3"]);
    // A selection that still takes every listed file changes nothing.
    act(() => hook.result.current.setSearchFormats(["flac", "wav"]));
    expect([hook.result.current.sourceEntries.length, hook.result.current.refusedInputs]).toEqual([2, ["/m/a.mp3"]]);
  });

  it("fills a blank save folder with the first source's folder, else the stored default, and never replaces one chosen", () => {
    const hook = mountFlow(new FlowStore());
    act(() => hook.result.current.addSources([entry("file", "/music/live/a.flac")]));
    expect([hook.result.current.outputPath, hook.result.current.outputPickerNote]).toEqual(["/music/live", ""]);
    act(() => hook.result.current.setOutputPath("/chosen"));
    act(() => hook.result.current.addSources([entry("folder", "/other")]));
    expect(hook.result.current.outputPath).toBe("/chosen");

    localStorage.setItem("vorn-audio.convert-settings.v1", JSON.stringify({ defaultOutputDir: "/default/out" }));
    const relative = mountFlow(new FlowStore());
    act(() => relative.result.current.addSources([entry("file", "a.flac")]));
    expect(relative.result.current.outputPath).toBe("/default/out");
  });

  it("keeps MIDI files and the blank save folder of a hand-off that replaces the sources", () => {
    const hook = mountFlow(new FlowStore());
    act(() => receiveSourceHandoff({ paths: ["/keep/tune.mid", "/keep/b.flac"], replace: true }, hook.result.current));
    expect(hook.result.current.sourceEntries.map((e) => e.path).sort()).toEqual(["/keep/b.flac", "/keep/tune.mid"]);
    expect(hook.result.current.outputPath).toBe("");
  });

  it("drops the files unticked in a folder when the folder is removed, and a removed file's own mark", () => {
    const store = new FlowStore();
    store.setMany({ sourceEntries: [entry("folder", "/Music/Live"), entry("file", "/loose/x.wav")] });
    const hook = mountFlow(store);
    act(() => hook.result.current.setIncluded(["/Music/Live/a.flac", "/Music/Live/Disc/b.flac", "/Music/Lively/c.flac", "/loose/x.wav"], false));
    act(() => hook.result.current.removeSource(0));
    expect(store.get<string[]>("excludedSourceFilePaths", [])).toEqual(["/music/lively/c.flac", "/loose/x.wav"]);
    act(() => hook.result.current.removeSource(0));
    expect(store.get<string[]>("excludedSourceFilePaths", [])).toEqual(["/music/lively/c.flac"]);
  });
});

describe("the audio wizard's starting state", () => {
  it("starts with OGG Vorbis and takes it again when left with none; a stored selection naming the additional group takes its extensions one by one", () => {
    expect(mountFlow(new FlowStore()).result.current.outputFormats).toEqual(["ogg-vorbis"]);
    const store = new FlowStore();
    store.setMany({ outputFormats: [], searchFormats: ["mp3", "other"], otherInputExtensions: [] });
    localStorage.setItem(CONVERT_MODE_STORAGE_KEY, "advanced");
    const hook = mountFlow(store);
    expect(hook.result.current.outputFormats).toEqual(["ogg-vorbis"]);
    expect(hook.result.current.searchFormats).toEqual(["mp3"]);
    expect(hook.result.current.otherInputExtensions).toHaveLength(15);
    localStorage.removeItem(CONVERT_MODE_STORAGE_KEY);
  });

  it("stores the save folder picked as the default folder of the next wizard", async () => {
    localStorage.removeItem("vorn-audio.convert-settings.v1");
    const hook = mountFlow(new FlowStore());
    await act(async () => void (await hook.result.current.chooseOutput()));
    expect(hook.result.current.outputPath).toBe("/picked/out");
    expect(JSON.parse(localStorage.getItem("vorn-audio.convert-settings.v1") ?? "{}").defaultOutputDir).toBe("/picked/out");
  });
});

describe("the audio wizard's source step", () => {
  const engine = { scan: async () => ({}), plan: async () => ({ rows: [] }), run: async () => undefined, pause: async () => ({}), resume: async () => ({}), cancel: async () => ({}), preview: async () => ({}), onEvent: () => () => undefined } satisfies ConvertEngine;
  const config = audioConvertConfig("convert", translateEn, () => ({ outputQuality: 6, outputEncodingByFormat: {} }));
  function Wizard({ store, home }: { store: FlowStore; home: () => void }) {
    const flow = useConvertFlow({ store, engine, config });
    return <ConvertWizard flow={flow} config={config} sourceHelper="Formats: WAV" home={home} />;
  }

  it("names the formats while empty, says why added MIDI files are not listed, and goes home", () => {
    const store = new FlowStore();
    const home = vi.fn();
    render(
      <BlockingThrobberProvider>
        <ConvertModeSidebarProvider>
          <Wizard store={store} home={home} />
        </ConvertModeSidebarProvider>
      </BlockingThrobberProvider>,
    );
    expect(screen.getByText("Formats: WAV")).toBeInTheDocument();
    act(() => store.set("sourcePickerNote", translateEn("audio.convert.midiNotIncluded")));
    expect(screen.getByText("MIDI files are not included in Vorn mode. Switch to Advanced to convert them.")).toBeInTheDocument();
    expect(screen.queryByText("Formats: WAV")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Home" }));
    expect(home).toHaveBeenCalled();
  });

  it("speaks of format and length, not pixels, when compressing audio", () => {
    render(
      <ConvertOperationProvider module="audio" operation="compress" compressTexts={{ description: "output.compressAudio", simple: "output.compressAudioSimple" }}>
        <SetupOutputHeading mode="simple" />
      </ConvertOperationProvider>,
    );
    expect(document.body.textContent).toContain("Files keep their current format and length.");
    expect(document.body.textContent).not.toMatch(/pixel/);
  });
});

describe("a plan whose outputs may not fit on the save folder's drive", () => {
  const warning = "The converted files may need about 3.2 GB, but only 1.1 GB is free on the output drive.";
  const planRow = { id: "a", inputFile: "/in/a.wav", outputFile: "/out/a.ogg", outputFormat: "ogg", conflictKind: "none", decision: "convert" } as const;
  const config = audioConvertConfig("convert", translateEn, () => ({ outputQuality: 6, outputEncodingByFormat: {} }));
  afterEach(() => localStorage.removeItem(CONVERT_MODE_STORAGE_KEY));

  it("stops at the review in simple mode, and the run starts only once the warning is accepted", async () => {
    localStorage.setItem(CONVERT_MODE_STORAGE_KEY, "simple");
    const engine = { scan: async () => ({}), plan: vi.fn(async () => ({ rows: [planRow], diskSpaceWarning: warning })), run: vi.fn(async () => undefined), pause: async () => ({}), resume: async () => ({}), cancel: async () => ({}), preview: async () => ({}), onEvent: () => () => undefined } satisfies ConvertEngine;
    const store = new FlowStore();
    store.setMany({ step: "setup-output", sourceEntries: [{ kind: "file", path: "/in/a.wav", name: "a.wav" }], outputPath: "/out", outputFormats: ["ogg"] });
    let flow: ReturnType<typeof useConvertFlow> | undefined;
    function Wizard() {
      flow = useConvertFlow({ store, engine, config });
      return <ConvertWizard flow={flow} config={config} sourceHelper="" home={() => undefined} />;
    }
    render(
      <BlockingThrobberProvider>
        <ConvertModeSidebarProvider>
          <Wizard />
        </ConvertModeSidebarProvider>
      </BlockingThrobberProvider>,
    );
    await act(async () => flow!.guardedNext());
    expect(engine.plan).toHaveBeenCalledTimes(1);
    expect(flow!.step).toBe("review");
    expect(engine.run).not.toHaveBeenCalled();
    expect(screen.getByTestId("disk-space-warning").textContent).toContain(warning);
    expect(screen.getByText("Check disk space, then start the run.")).toBeInTheDocument();
    expect(screen.getByText("Review the disk space warning before starting.")).toBeInTheDocument();
    const start = () => screen.getByRole("button", { name: "Start converting" });
    expect(start()).toBeDisabled();

    fireEvent.click(screen.getByRole("checkbox", { name: "I understand and want to continue anyway" }));
    expect(start()).toBeEnabled();
    await act(async () => void fireEvent.click(start()));
    expect(engine.run).toHaveBeenCalledTimes(1);
    // The next run starts with no warning standing.
    expect([store.get<unknown>("diskSpaceWarning", "unset"), store.get<unknown>("diskSpaceAcknowledged", "unset")]).toEqual([null, true]);
  });
});
