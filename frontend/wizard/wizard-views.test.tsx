import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { ReactNode } from "react";
import { describe, expect, it, onTestFinished, vi } from "vitest";
import { subscribeNotifications } from "../services/notifications";
import { installMockHost } from "../host/testing";
import { FlowStore } from "../flows/flow-store";
import { I18nProvider } from "../services/i18n-provider";
import { offeredScopes, scopeDescription } from "./apply-to-select";
import { acceptFiles, FileDropZone } from "./drop-zone";
import { stepperValue, WizardNavBar } from "./frame";
import { FakeConvertEngine, HarnessEngineClient } from "../fixtures/wizard-harness/fake-engine";
import { HarnessWizard } from "../fixtures/wizard-harness/harness-wizard";
import { ConvertModeSidebarProvider, readConvertMode, useConvertModeSidebarSlot } from "./mode";
import { checkOutputFolder, useSelfConvertGuard } from "./output-step";
import { averageFilesPerSecond, progressFiguresOf, progressStatusLine } from "./progress-view";
import type { ReviewRow } from "./records";
import { ResultsStep, buildResultColumns } from "./results-step";
import { ReviewStep } from "./review-step";
import { BlockingThrobberProvider, useBlockingThrobberWhile } from "./throbber";

function Shell({ children }: { children: ReactNode }) {
  return (
    <I18nProvider>
      <ConvertModeSidebarProvider>
        <BlockingThrobberProvider>{children}</BlockingThrobberProvider>
      </ConvertModeSidebarProvider>
    </I18nProvider>
  );
}

const overlayMessage = () => document.getElementById("blocking-throbber-message")?.textContent;

describe("frame, navigation bar and overlay", () => {
  it.each([
    [4, 3, 100],
    [4, 1, 33],
    [1, 0, 0],
    [4, 9, 100],
  ])("a stepper of %i steps at index %i shows %i", (n, i, value) => {
    expect(stepperValue(n, i)).toBe(value);
  });

  it("explains a blocked next and underlines the hint on each click", () => {
    const { container, rerender } = render(
      <Shell>
        <WizardNavBar next={{ label: "Next", onClick: () => undefined, disabled: true }} />
      </Shell>,
    );
    expect(screen.getByText("Finish this step before continuing.")).toBeInTheDocument();
    const wrapper = container.querySelector(".wizard-nav__blocked")!;
    fireEvent.click(wrapper);
    fireEvent.click(wrapper);
    expect(document.getElementById("wizard-nav-hint")).toHaveAttribute("data-attention", "true");
    rerender(
      <Shell>
        <WizardNavBar hint="Pick a folder." next={{ label: "Next", onClick: () => undefined, disabled: true }} />
      </Shell>,
    );
    expect(document.getElementById("wizard-nav-hint")).not.toHaveAttribute("data-attention");
  });

  it("raises the overlay while next is busy, with the busy label's words or the blocking message", () => {
    const { rerender } = render(
      <Shell>
        <WizardNavBar next={{ label: "Next", onClick: () => undefined, busy: true, busyLabel: "Preparing…" }} />
      </Shell>,
    );
    expect(overlayMessage()).toBe("Preparing");
    rerender(
      <Shell>
        <WizardNavBar next={{ label: "Next", onClick: () => undefined, busy: true, busyLabel: "Preparing…", blockingMessage: "Scanning files", blockingProgress: 42.6 }} />
      </Shell>,
    );
    expect(overlayMessage()).toBe("Scanning files");
    expect(screen.getByText("43%")).toBeInTheDocument();
  });

  it("shows the latest overlay request and falls back to the earlier one", async () => {
    function Screen({ active, message }: { active: boolean; message: string }) {
      useBlockingThrobberWhile(active, { message });
      return null;
    }
    const view = (a: boolean, b: boolean, aMessage = "First") => (
      <Shell>
        <Screen active={a} message={aMessage} />
        <Screen active={b} message="Second" />
      </Shell>
    );
    const { rerender } = render(view(true, false));
    rerender(view(true, true));
    expect(overlayMessage()).toBe("Second");
    rerender(view(true, true, "First, updated"));
    expect(overlayMessage()).toBe("Second");
    rerender(view(true, false, "First, updated"));
    expect(overlayMessage()).toBe("First, updated");
  });

  it("reads the stored mode strictly and refuses the slot outside its provider", () => {
    window.localStorage.setItem("vorn-suite::convert-mode", "Advanced");
    expect(readConvertMode()).toBe("simple");
    window.localStorage.setItem("vorn-suite::convert-mode", "advanced");
    expect(readConvertMode()).toBe("advanced");
    const Probe = () => {
      useConvertModeSidebarSlot();
      return null;
    };
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => render(<Probe />)).toThrow("useConvertModeSidebarSlot must be used within ConvertModeSidebarProvider.");
  });
});

describe("drop zone", () => {
  it("accepts by extension without case and by media type, up to the maximum", () => {
    const files = [{ name: "Song.FLAC" }, { name: "song.mp3" }, { name: "b.flac" }, { name: "c.flac" }, { name: "pic", type: "image/png" }];
    expect(acceptFiles(files, [".flac"]).map((f) => f.name)).toEqual(["Song.FLAC", "b.flac", "c.flac"]);
    expect(acceptFiles(files, [".flac"], 2).map((f) => f.name)).toEqual(["Song.FLAC", "b.flac"]);
    expect(acceptFiles(files, ["image/*"]).map((f) => f.name)).toEqual(["pic"]);
  });

  it("lists five chosen files with a button for the rest", () => {
    const files = Array.from({ length: 8 }, (_, i) => ({ name: `f${i}.wav` }));
    render(<FileDropZone files={files} onRemoveFile={() => undefined} />);
    expect(screen.getAllByRole("listitem")).toHaveLength(5);
    fireEvent.click(screen.getByText("Show 3 more files..."));
    expect(screen.getAllByRole("listitem")).toHaveLength(8);
  });
});

describe("output step pieces", () => {
  it.each([
    [{ isDirectory: true }, null, "exists"],
    [{ isDirectory: false }, null, "not-a-directory"],
    [null, "failed to get metadata: No such file or directory (os error 2)", "missing"],
    [null, "permission denied", "unknown"],
  ])("a stat of %j / %s reads as %s", async (info, error, state) => {
    const host = installMockHost({ desktop: true });
    host.handle("plugin:fs|stat", () => {
      if (error) throw error;
      return info;
    });
    expect(await checkOutputFolder("/x")).toBe(state);
  });

  it("asks before saving into a source's own folder and runs the action on Use same folder", async () => {
    const action = vi.fn();
    function Probe({ output }: { output: string }) {
      const guard = useSelfConvertGuard();
      return (
        <>
          <button onClick={() => guard.guardProceed(output, [{ kind: "file", path: "C:\\Music\\a.flac", displayName: "a.flac" }], action)}>go</button>
          {guard.dialog}
        </>
      );
    }
    const { rerender } = render(<Probe output="C:\\Music\\Sub" />);
    fireEvent.click(screen.getByText("go"));
    expect(action).toHaveBeenCalledTimes(1);
    rerender(<Probe output="c:/music/" />);
    fireEvent.click(screen.getByText("go"));
    expect(await screen.findByText("Save folder is the source folder")).toBeInTheDocument();
    expect(action).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByText("Use same folder"));
    expect(action).toHaveBeenCalledTimes(2);
  });
});

const reviewRow = (i: number, input = `/in/${i}.flac`): ReviewRow => ({ id: `r${i}`, inputFile: input, outputFile: `/out/${i}.mp3`, outputFormat: "mp3", conflictKind: "none", decision: "convert" });

describe("review step", () => {
  const base = { pendingRowsCount: 0, outputFormatsCount: 1, reviewWorkerCount: 2, sourceEntryCount: 1, searchFormatsCount: 1 };

  it.each([
    [101, false, true],
    [100, false, false],
    [101, true, false],
  ])("%i rows (loading %s) offer the search field: %s", (n, loading, offered) => {
    render(<ReviewStep {...base} reviewRows={Array.from({ length: n }, (_, i) => reviewRow(i))} isPreparingBatch={false} isLoadingReviewRows={loading} />);
    expect(screen.queryByPlaceholderText("Search files…") !== null).toBe(offered);
  });

  it("shows the summary, not the empty alert, while a batch of 0 is prepared", () => {
    render(<ReviewStep {...base} reviewRows={[]} isPreparingBatch={true} />);
    const summary = screen.getByRole("region", { name: "Batch summary" });
    expect(within(summary).getByText("Output files").nextSibling).toHaveTextContent("0");
    expect(screen.queryByText("No matching files found")).toBeNull();
  });

  it("counts the formats the plan writes, not the formats chosen", () => {
    const formats = ["mp3", "flac", "ogg", "wav"];
    const rows = Array.from({ length: 20 }, (_, i) => ({ ...reviewRow(i), outputFormat: formats[i % 4] }));
    render(<ReviewStep {...base} outputFormatsCount={12} reviewRows={rows} isPreparingBatch={false} />);
    const summary = screen.getByRole("region", { name: "Batch summary" });
    expect(within(summary).getByText("Output formats").nextSibling).toHaveTextContent("4");
    expect(within(summary).getByText("Output files").nextSibling).toHaveTextContent("20");
  });

  it("shows an input path only on the first row of each run of that input", () => {
    const rows = [reviewRow(1, "/in/a.flac"), { ...reviewRow(2, "/in/a.flac"), outputFile: "/out/a.ogg", outputFormat: "ogg" }, reviewRow(3, "/in/b.flac")];
    const { container } = render(<ReviewStep {...base} reviewRows={rows} isPreparingBatch={false} />);
    expect(container.querySelectorAll(".review-input-continued")).toHaveLength(1);
  });

  it("marks a row whose source could not be read as a damaged file, not as ready, unless it is skipped", () => {
    const problem = "This file is damaged or incomplete, or is not an audio file, so it could not be converted.";
    const rows = [{ ...reviewRow(1), problem }, reviewRow(2), { ...reviewRow(3), problem, decision: "skip" }];
    render(<ReviewStep {...base} reviewRows={rows} isPreparingBatch={false} />);
    const damaged = screen.getAllByText("Damaged file");
    expect(damaged).toHaveLength(1);
    expect(damaged[0]).toHaveAttribute("title", problem);
    expect(screen.getByText("Skipped")).toBeInTheDocument();
  });
});

describe("progress figures and texts", () => {
  const line = (o: Partial<Parameters<typeof progressStatusLine>[0]>) =>
    progressStatusLine({ cancelling: false, pausedWithPause: false, phase: "encoding", shownDone: 0, total: 0, secondsLeft: 0, activeCount: 0, ...o });

  it.each([
    [{ total: 120, shownDone: 9, secondsLeft: 30 }, "Estimating time…"],
    [{ total: 120, shownDone: 10, secondsLeft: 30 }, "About 30 seconds left"],
    [{ total: 99, shownDone: 1, secondsLeft: 125 }, "About 2 minutes left"],
    [{ cancelling: true, activeCount: 3 }, "Stopping 3 active files…"],
    [{ cancelling: true, activeCount: 1 }, "Stopping 1 active file…"],
    [{ pausedWithPause: true }, "Press Resume to continue."],
    [{ phase: "starting" }, "Starting workers…"],
  ])("%j reads %s", (o, text) => {
    expect(line(o)).toBe(text);
  });

  it("takes the sidecar's rate and works the time left out of it", () => {
    const stats = { filesPerSecond: 2.5, etaSeconds: 0, activeWorkerCount: 2, taskWorkerCount: 2 } as never;
    const f = progressFiguresOf({ done: 10, total: 20, progressValue: 0.5, workerStats: stats, averageFilesPerSecond: 9, paused: false, lines: [] });
    expect([f.rate, f.secondsLeft, f.percent, f.threads]).toEqual([2.5, 4, 50, 2]);
  });

  it.each([
    ["outputs done per active second", 12, { startedAt: 0, pausedMs: 0, pauseStartedAt: null }, 60_000, 0.2],
    ["pauses are left out, also one under way", 12, { startedAt: 0, pausedMs: 20_000, pauseStartedAt: 50_000 }, 60_000, 0.4],
    ["nothing done yet", 0, { startedAt: 0, pausedMs: 0, pauseStartedAt: null }, 60_000, 0],
    ["a run without a start", 5, { startedAt: null, pausedMs: 0, pauseStartedAt: null }, 60_000, 0],
    ["at its first instant", 1, { startedAt: 60_000, pausedMs: 0, pauseStartedAt: null }, 60_000, 1000],
  ] as const)("the average rate: %s", (_, done, clock, now, rate) => {
    expect(averageFilesPerSecond(done, clock, now)).toBeCloseTo(rate, 6);
    // Without the engine's own rate, the time left comes from the average.
    const f = progressFiguresOf({ done, total: done + 6, progressValue: 0, workerStats: null, averageFilesPerSecond: averageFilesPerSecond(done, clock, now), paused: false, lines: [] });
    expect(f.secondsLeft).toBeCloseTo(rate > 0 ? 6 / rate : 0, 6);
  });
});

describe("results step", () => {
  const props = {
    completedCount: 3,
    failedCount: 2,
    skippedRowCount: 0,
    resultRows: [
      { id: "a", inputFile: "/in/a", outputFile: "", status: "failed" as const, detail: "Bad header." },
      { id: "b", inputFile: "/in/b", outputFile: "/out/b", status: "completed" as const },
      { id: "c", inputFile: "/in/c", outputFile: "", status: "failed" as const, detail: "Bad header." },
    ],
    resultRowsCount: 3,
    resultColumns: buildResultColumns(),
    isExpanded: true,
    onToggleExpanded: () => undefined,
    outputPath: "/out",
    mode: "simple" as const,
    onOpenFolder: () => undefined,
    onConvertMore: () => undefined,
  };

  it("reads a cancelled run with failures as a warning and lists only the failed rows", () => {
    const { container } = render(<ResultsStep {...props} notStartedCount={5} interruptedReason="cancel" isExpanded={false} />);
    expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent("Conversion cancelled");
    expect(container.querySelector(".results-step")).toHaveAttribute("data-tone", "warning");
    expect(screen.getByText("View issues (2)")).toBeInTheDocument();
    expect(screen.getByText("5 files were not converted because you cancelled.")).toBeInTheDocument();
  });

  it("shows a cancelled run without failures as stopped, never with a success tick", () => {
    const { container } = render(<ResultsStep {...props} failedCount={0} resultRows={[]} completedCount={3} notStartedCount={5} interruptedReason="cancel" isExpanded={false} />);
    expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent("Conversion cancelled");
    expect(container.querySelector(".results-step")).toHaveAttribute("data-tone", "warning");
    expect(container.querySelector(".results-hero--success")).toBeNull();
  });

  it("says when nothing was converted, and a dry run hides the folder actions", () => {
    const { rerender } = render(<ResultsStep {...props} completedCount={0} failedCount={0} resultRows={[]} resultRowsCount={0} />);
    expect(screen.getByText("Nothing was converted")).toBeInTheDocument();
    rerender(<ResultsStep {...props} isDryRun={true} canRetryFailed={true} onRetryFailed={() => undefined} />);
    expect(screen.getByText("Dry run complete")).toBeInTheDocument();
    for (const gone of ["Open folder", "Retry failed (2)"]) expect(screen.queryByText(gone)).toBeNull();
    expect(screen.queryByText(/Saved to/)).toBeNull();
    // A job that never reached its folder (nothing in it to convert) offers no folder to open.
    rerender(<ResultsStep {...props} completedCount={0} failedCount={0} resultRows={[]} resultRowsCount={0} outputWritten={false} heroSubtitleSlot="No supported video files to convert to mp4." />);
    expect(screen.getByText("No supported video files to convert to mp4.")).toBeInTheDocument();
    expect(screen.queryByText("Open folder")).toBeNull();
    expect(screen.queryByText(/Saved to/)).toBeNull();
  });

  it("browses the loaded failures one by one", async () => {
    render(<ResultsStep {...props} />);
    fireEvent.click(screen.getByText("Failure reasons (2)"));
    expect(await screen.findByText("1 of 2 loaded failures")).toBeInTheDocument();
    fireEvent.click(screen.getByText("Next failure"));
    expect(screen.getByText("2 of 2 loaded failures")).toBeInTheDocument();
    expect(screen.getByText("Next failure").closest("button")).toBeDisabled();
  });
});

describe("encoding scope selector", () => {
  it.each([
    [{ folder: 1, selected: 1, unselected: 0, all: 5 }, []],
    [{ folder: 3, selected: 0, unselected: 4, all: 4 }, ["this-file", "folder", "unselected", "all"]],
    [{ folder: 2, selected: 5, unselected: 1, all: 6 }, ["this-file", "folder", "selected", "unselected", "all"]],
  ])("counts %j offer %j", (counts, scopes) => {
    expect(offeredScopes(counts)).toEqual(scopes);
  });

  it("writes counts with grouped digits and the singular for one", () => {
    expect(scopeDescription("folder", { folder: 1, selected: 1, unselected: 0, all: 1 }, "MP3", "setup")).toBe("Updates quality for 1 MP3 file in the same folder.");
    expect(scopeDescription("folder", { folder: 1000, selected: 1, unselected: 0, all: 1 }, "MP3", "setup")).toBe("Updates quality for 1,000 MP3 files in the same folder.");
    expect(scopeDescription("all", { folder: 1, selected: 3, unselected: 2, all: 5 }, "MP3", "review")).toBe("Updates every MP3 output in the plan (3 Selected) and stores encoding for 2 Not selected.");
  });
});

describe("harness flow", () => {
  it("never shows a refused cancel as a cancelled run", async () => {
    const notices: { source?: string; message: string; detail?: string }[] = [];
    const off = subscribeNotifications(({ source, message, detail }) => notices.push({ source, message, detail }));
    onTestFinished(off);
    const files = new Map<string, string>();
    const sidecar = new FakeConvertEngine(
      { readDir: async () => [], exists: async (p) => files.has(p), writeTextFile: async (p, t) => void files.set(p, t), mkdir: async () => undefined },
      { fileMs: 150, workerSlots: 1, refuseCancel: true },
    );
    const client = new HarnessEngineClient(sidecar);
    const store = new FlowStore();
    store.setMany({ step: "review", outputPath: "/out", outputFormats: ["mp3"], reviewRows: Array.from({ length: 6 }, (_, i) => reviewRow(i)) });
    render(
      <Shell>
        <HarnessWizard store={store} client={client} />
      </Shell>,
    );
    fireEvent.click(screen.getByRole("button", { name: /Start converting/ }));
    const cancel = await screen.findByRole("button", { name: "Cancel" });
    await act(async () => fireEvent.click(cancel));
    // The refusal is a notice; the run goes on and nothing reads as an error of the run.
    await waitFor(() => expect(notices).toEqual([{ source: "audio-convert", message: "Could not cancel the conversion. It may continue until it finishes on its own.", detail: "Cancel failed: the run did not stop." }]));
    expect(store.get("runtimeError", null)).toBeNull();
    expect(store.get("isCancellingConversion", true)).toBe(false);
    expect(store.get("runCancelled", true)).toBe(false);
    await waitFor(() => expect(store.get("step", "")).toBe("results"), { timeout: 5000 });
    expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent("All done!");
    expect(files.size).toBe(6);
  });
  it("offers a way out of a run whose engine stopped answering, and its Open folder says when it cannot", async () => {
    const sidecar = new FakeConvertEngine(
      { readDir: async () => [], exists: async () => false, writeTextFile: async () => undefined, mkdir: async () => undefined },
      { fileMs: 20, workerSlots: 1, hangAfterFiles: 2 },
    );
    const client = new HarnessEngineClient(sidecar);
    const store = new FlowStore();
    store.setMany({ step: "review", outputPath: "/out", outputFormats: ["mp3"], reviewRows: Array.from({ length: 6 }, (_, i) => reviewRow(i)) });
    render(
      <Shell>
        <HarnessWizard store={store} client={client} options={{ quietMs: 400 }} />
      </Shell>,
    );
    fireEvent.click(screen.getByRole("button", { name: /Start converting/ }));
    await waitFor(() => expect(store.get("progressIndex", 0)).toBe(2));
    expect(screen.queryByRole("button", { name: "Stop waiting" })).toBeNull();
    const stop = await screen.findByRole("button", { name: "Stop waiting" }, { timeout: 3000 });
    expect(screen.getByText(/has not answered for \d+ seconds/)).toBeInTheDocument();
    fireEvent.click(stop);
    expect(store.get("step", "")).toBe("results");
    expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent("Stopped - background helper ended");
    expect(screen.getByText(/stopped answering after 2 of 6 files/)).toBeInTheDocument();
    // Open folder on a machine without a file manager says so, naming the folder.
    vi.spyOn(console, "error").mockImplementation(() => {});
    installMockHost().handle("plugin:opener|open_path", () => {
      throw "Failed to open /out: Operation not supported";
    });
    fireEvent.click(screen.getByRole("button", { name: "Open folder" }));
    expect(await screen.findByText("No file manager opened the folder. Its path, to copy: /out")).toBeInTheDocument();
  });
});

describe("the elapsed clock of a running batch", () => {
  it("counts from the run's start and leaves pauses out, however often the page is left and opened again", async () => {
    const sidecar = new FakeConvertEngine({ readDir: async () => [], exists: async () => false, writeTextFile: async () => undefined, mkdir: async () => undefined }, { fileMs: 60000, workerSlots: 1 });
    const client = new HarnessEngineClient(sidecar);
    const store = new FlowStore();
    store.setMany({ step: "review", outputPath: "/out", outputFormats: ["mp3"], reviewRows: Array.from({ length: 3 }, (_, i) => reviewRow(i)) });
    const page = () =>
      render(
        <Shell>
          <HarnessWizard store={store} client={client} />
        </Shell>,
      );
    const elapsed = () => document.querySelector(".progress-hero__elapsed")?.textContent;
    const first = page();
    fireEvent.click(screen.getByRole("button", { name: /Start converting/ }));
    await screen.findByTestId("convert-progress");
    await waitFor(() => expect(store.get("isStartingRun", true)).toBe(false));
    // The user leaves the page; 75 seconds later they come back to the running batch.
    first.unmount();
    let now = Date.now() + 75_000;
    const clock = vi.spyOn(Date, "now").mockImplementation(() => now);
    onTestFinished(() => clock.mockRestore());
    const second = page();
    expect(elapsed()).toBe("1:15 elapsed");
    // Paused for half a minute, away meanwhile: the clock stands still.
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Pause" })));
    expect(store.get("pauseStartedAt", null)).toBe(now);
    second.unmount();
    now += 30_000;
    const third = page();
    expect(elapsed()).toBe("1:15 elapsed");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Resume" })));
    expect(store.get("pausedDurationMs", 0)).toBe(30_000);
    now += 5_000;
    third.unmount();
    page();
    expect(elapsed()).toBe("1:20 elapsed");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Cancel" })));
  });
});

describe("harness inputs", () => {
  it("adds only files of the converter's formats, names the others, and filters the file chooser", async () => {
    const host = installMockHost();
    host.handle("plugin:dialog|open", () => ["/m/a.wav", "/m/photo.png", "/m/clip.mp4"]);
    const store = new FlowStore();
    const sidecar = new FakeConvertEngine({ readDir: async () => [], exists: async () => false, writeTextFile: async () => undefined, mkdir: async () => undefined });
    render(
      <Shell>
        <HarnessWizard store={store} client={new HarnessEngineClient(sidecar)} />
      </Shell>,
    );
    fireEvent.click(screen.getAllByRole("button", { name: "Add files" })[0]);
    expect(await screen.findByText("Not added: photo.png and clip.mp4. This converter takes only WAV, AIFF, FLAC, MP3, M4A, OGG, WMA and MIDI files.")).toBeInTheDocument();
    expect(store.get<{ path: string }[]>("sourceEntries", []).map((e) => e.path)).toEqual(["/m/a.wav"]);
    const filters = (host.callsOf("plugin:dialog|open")[0].args as { options: { filters: { name: string; extensions: string[] }[] } }).options.filters;
    // Every chosen format at once (MIDI is not chosen until asked for), then each group on its own.
    expect(filters[0].extensions).toEqual(expect.arrayContaining(["wav", "flac", "mp3"]));
    expect(filters[0].extensions).not.toContain("mid");
    expect(filters.map((f) => f.name)).toEqual(["Supported files", "wav", "aiff", "flac", "mp3", "m4a", "ogg", "wma"]);
    for (const group of filters.slice(1)) expect(filters[0].extensions).toEqual(expect.arrayContaining(group.extensions));
    expect(filters[0].extensions).not.toContain("png");
  });

  // With six sources the drop card was drawn at zoom 0.68 (9-px buttons): it keeps the size of the rest
  // of the page, and stays a full drop target for more files.
  it("keeps the drop card at full size above a list of sources", async () => {
    const host = installMockHost();
    host.handle("plugin:dialog|open", () => Array.from({ length: 6 }, (_, i) => `/m/${i}.wav`));
    const sidecar = new FakeConvertEngine({ readDir: async () => [], exists: async () => false, writeTextFile: async () => undefined, mkdir: async () => undefined });
    render(
      <Shell>
        <HarnessWizard store={new FlowStore()} client={new HarnessEngineClient(sidecar)} />
      </Shell>,
    );
    fireEvent.click(screen.getAllByRole("button", { name: "Add files" })[0]);
    await screen.findByText("5.wav");
    const card = document.querySelector<HTMLElement>(".source-drop-card")!;
    expect(card.style.zoom).toBe("");
    expect(card.dataset.variant).toBe("default");
    expect(card.closest("[style*=zoom]")).toBeNull();
    for (const button of within(card).getAllByRole("button")) expect(button.closest("[style*=zoom]")).toBeNull();
  });
});

describe("harness plan", () => {
  it("plans a file given twice once, names the removed duplicate, and renames past names taken on disk", async () => {
    const disk = new Map<string, string[]>([
      ["/music", ["a.wav", "b.flac", "notes.txt"]],
      ["/out", ["a.mp3", "a-copy(1).mp3"]],
    ]);
    const sidecar = new FakeConvertEngine({
      readDir: async (dir) => (disk.get(dir) ?? []).map((name) => ({ name, isDirectory: false, isFile: true })),
      exists: async (p) => [...disk].some(([dir, names]) => names.some((n) => `${dir}/${n}` === p)),
      writeTextFile: async () => undefined,
      mkdir: async () => undefined,
    });
    const store = new FlowStore();
    window.localStorage.setItem("vorn-suite::convert-mode", "advanced");
    store.setMany({
      step: "setup-output",
      outputPath: "/out",
      outputFormats: ["mp3"],
      sourceEntries: [
        { kind: "file", path: "/music/a.wav", displayName: "a.wav" },
        { kind: "folder", path: "/music", displayName: "music" },
      ],
    });
    render(
      <Shell>
        <HarnessWizard store={store} client={new HarnessEngineClient(sidecar)} />
      </Shell>,
    );
    await waitFor(() => expect(screen.getByRole("button", { name: /^Review/ })).toBeEnabled());
    fireEvent.click(screen.getByRole("button", { name: /^Review/ }));
    await screen.findByText("1 duplicate input removed");
    const rows = store.get<ReviewRow[]>("reviewRows", []);
    expect(rows.map((r) => [r.inputFile, r.outputFile, r.decision])).toEqual([
      ["/music/a.wav", "/out/a-copy(2).mp3", "rename"],
      ["/music/b.flac", "/out/b.mp3", "convert"],
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Show list" }));
    expect(screen.getAllByTitle("/music/a.wav").length).toBeGreaterThanOrEqual(2);
  });
});

describe("harness presets", () => {
  it("saves the flow's output settings as an audio converter preset and loads them back into the flow", async () => {
    const host = installMockHost({ desktop: true });
    const library = new Map<string, { id: string; name: string; settings: Record<string, unknown> }>();
    host.handle("preset_library", async (args) => {
      const request = args.request as { action: string; preset: { id: string; name: string; settings: Record<string, unknown> } };
      if (request.action === "list") return { presets: [...library.values()] };
      library.set(request.preset.id, request.preset);
      return { preset: request.preset };
    });
    window.localStorage.setItem("vorn-suite::convert-mode", "advanced");
    const store = new FlowStore();
    store.setMany({ step: "setup-output", outputPath: "/out", outputFormats: ["mp3", "ogg-vorbis"], conflictPolicy: "ask" });
    render(
      <Shell>
        <HarnessWizard store={store} client={new HarnessEngineClient(new FakeConvertEngine({ readDir: async () => [], exists: async () => false, writeTextFile: async () => undefined, mkdir: async () => undefined }))} />
      </Shell>,
    );
    const u = userEvent.setup();
    await u.click(screen.getByRole("button", { name: "Saved presets" }));
    await u.type(screen.getByLabelText("New preset name"), "Two formats");
    await u.click(screen.getByRole("button", { name: "Save preset" }));
    await screen.findByText("Saved Two formats.");
    const [saved] = [...library.values()];
    expect(saved.settings).toMatchObject({
      outputFormats: ["mp3", "ogg-vorbis"],
      preserveStructure: true,
      workflow: { mode: "advanced", defaultConflictPolicy: "prompt", defaultSelfConvertPolicy: "rename" },
    });

    act(() => store.setMany({ outputFormats: ["flac"], conflictPolicy: "skip", preserveStructure: false }));
    await u.click(screen.getByRole("button", { name: "Load preset" }));
    await u.click(screen.getByRole("button", { name: "Apply settings" }));
    expect(store.get("outputFormats", [])).toEqual(["mp3", "ogg-vorbis"]);
    expect(store.get("conflictPolicy", "")).toBe("ask");
    expect(store.get("preserveStructure", false)).toBe(true);
  });
});

describe("harness sample preview", () => {
  it("renders the newest quality as a sample and applies it to the outputs of the chosen folder", async () => {
    const requests: unknown[] = [];
    const sidecar = new FakeConvertEngine({ readDir: async () => [], exists: async () => false, writeTextFile: async () => undefined, mkdir: async () => undefined }, { fileMs: 5 });
    const client = new HarnessEngineClient(sidecar);
    const send = client.request.bind(client);
    client.request = ((command: string, payload?: unknown) => {
      if (command === "preview-sample") requests.push(payload);
      return send(command, payload);
    }) as typeof client.request;
    const row = (id: string, input: string): ReviewRow => ({ id, inputFile: input, outputFile: input.replace("/music", "/out").replace(/\.\w+$/, ".mp3"), outputFormat: "mp3", conflictKind: "none", decision: "convert" });
    const store = new FlowStore();
    store.setMany({ step: "review", outputPath: "/out", outputFormats: ["mp3"], reviewRows: [row("r1", "/music/A/one.wav"), row("r2", "/music/A/two.wav"), row("r3", "/music/B/three.wav")] });
    render(
      <Shell>
        <HarnessWizard store={store} client={client} />
      </Shell>,
    );
    const u = userEvent.setup();
    await u.click(screen.getAllByRole("button", { name: "Preview" }).find((b) => b.closest("tbody"))!);
    const dialog = await screen.findByRole("dialog");
    // The slider's thumb stays unmeasured (hidden) in this document, so its range input is used directly.
    dialog.querySelector<HTMLInputElement>('input[type="range"][aria-label="Sample quality"]')!.focus();
    await u.keyboard("{ArrowRight}{ArrowRight}");
    await within(dialog).findByText("Sample ready at quality 8/10.");
    expect(requests.at(-1)).toMatchObject({ inputFile: "/music/A/one.wav", quality: 8 });
    await u.click(within(dialog).getByRole("combobox", { name: "Apply to" }));
    await u.click(await screen.findByRole("option", { name: "Same folder (2)" }));
    await u.click(within(dialog).getByRole("button", { name: "Apply" }));
    const qualities = store.get<(ReviewRow & { outputQuality?: number })[]>("reviewRows", []).map((r) => r.outputQuality);
    expect(qualities).toEqual([8, 8, undefined]);
    expect(screen.getAllByText("Quality 8/10")).toHaveLength(2);
  });
});
