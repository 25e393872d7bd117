import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { registeredModules } from "../../modules/registry";
import { I18nProvider } from "../../services/i18n-provider";
import { SettingsStore, SHELL_NAMESPACE } from "../../services/settings-store";
import { createDefaultWatch, type Watch, type WatchRun } from "../model";
import type { WatchdogEngine } from "../watch-runner";
import { WatchdogContext } from "../provider";
import type { WatchdogController } from "./controller";
import { WatchdogScreen } from "./watchdog-screen";

/** An engine in memory: what the screen saved, enabled, ran and deleted, with its runs per watch. */
class FakeWatchdog implements WatchdogController {
  watches: Watch[] = [];
  runs = new Map<string, WatchRun[]>();
  candidates: unknown[] = [];
  saveError: Error | null = null;
  private listeners = new Set<() => void>();
  subscribe(listener: () => void) {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }
  private tell() {
    for (const l of this.listeners) l();
  }
  listWatches() {
    return this.watches.map((w) => structuredClone(w));
  }
  saveWatch = vi.fn(async (watch: Watch) => {
    if (this.saveError) throw this.saveError;
    const saved = { ...structuredClone(watch), updatedAt: "2026-02-02T00:00:00.000Z" };
    const at = this.watches.findIndex((w) => w.id === watch.id);
    if (at >= 0) this.watches[at] = saved;
    else this.watches.push(saved);
    this.tell();
    return saved;
  });
  deleteWatch = vi.fn(async (id: string) => {
    this.watches = this.watches.filter((w) => w.id !== id);
    this.tell();
  });
  setEnabled = vi.fn(async (id: string, enabled: boolean) => {
    const watch = this.watches.find((w) => w.id === id)!;
    watch.enabled = enabled;
    this.tell();
    return structuredClone(watch);
  });
  runNow = vi.fn(async (id: string) => {
    const run: WatchRun = { id: `run-${id}`, watchId: id, trigger: "manual", startedAt: "2026-02-02T10:00:00.000Z", finishedAt: "2026-02-02T10:00:05.000Z", status: "failed", fileCount: 3, successCount: 1, failCount: 2, errorSummary: "2 files failed conversion." };
    this.runs.set(id, [run, ...(this.runs.get(id) ?? [])]);
    this.tell();
    return run;
  });
  previewCandidates = vi.fn(async () => this.candidates);
  listRuns = vi.fn(async (id: string) => this.runs.get(id) ?? []);
  resetWatchFailures = vi.fn(async () => undefined);
  clearWatchLedger = vi.fn(async () => undefined);
}

const modulesOn = (...ids: string[]) => registeredModules.filter((m) => ids.includes(m.id));

function showScreen(controller: WatchdogController | null, { loadError = null as string | null, modules = modulesOn("audio", "pictures", "video") } = {}) {
  return render(
    <I18nProvider>
      <WatchdogContext.Provider value={{ controller: controller as WatchdogEngine | null, loadError }}>
        <WatchdogScreen modules={modules} />
      </WatchdogContext.Provider>
    </I18nProvider>,
  );
}

/** A saved audio watch that can be enabled: one folder, an output folder. */
function readyWatch(change: (w: Watch) => Watch = (w) => w): Watch {
  const w = createDefaultWatch("audio");
  return change({ ...w, name: "Podcasts", input: { ...w.input, folders: ["/in"] }, output: { ...w.output, folder: "/out" } });
}

const button = (name: string | RegExp) => screen.getByRole("button", { name });
const list = () => within(screen.getByRole("complementary", { name: "Watches" }));
const select = (label: string) => screen.getByLabelText(label) as HTMLSelectElement;
const click = async (name: string | RegExp) => {
  await act(async () => fireEvent.click(button(name)));
};

describe("WatchdogScreen", () => {
  it("shows loading, then a load failure with New watch unavailable", () => {
    const { rerender } = showScreen(null);
    expect(screen.getByRole("status")).toHaveTextContent("Loading watches…");
    rerender(
      <I18nProvider>
        <WatchdogContext.Provider value={{ controller: null, loadError: "Watchdog watches file is not valid JSON." }}>
          <WatchdogScreen modules={modulesOn("audio")} />
        </WatchdogContext.Provider>
      </I18nProvider>,
    );
    expect(screen.getByRole("alert")).toHaveTextContent("Watchdog watches file is not valid JSON.");
    expect(button("New watch")).toBeDisabled();
  });

  it("a new watch lives only on screen until saved, and Discard leaves nothing behind", async () => {
    const engine = new FakeWatchdog();
    showScreen(engine, { modules: modulesOn("audio", "video") });
    expect(screen.getByText("Create a watch to convert files when they appear in a folder or on a timer.")).toBeInTheDocument();
    await click("New watch");
    expect(list().getByRole("button", { name: /New watch/ })).toHaveTextContent("Audio · folder · Not saved");
    // Pictures is switched off: the module select offers audio and video only.
    expect(Array.from(select("Module").options, (o) => o.textContent)).toEqual(["Audio", "Video"]);
    await click("Discard watch");
    expect(screen.queryByRole("complementary")).toBeNull();
    expect(engine.saveWatch).not.toHaveBeenCalled();
  });

  it("a module switch shows that module's input formats and plan cards, and a duplicated video target becomes the edited one", async () => {
    const engine = new FakeWatchdog();
    showScreen(engine);
    await click("New watch");
    fireEvent.change(select("Module"), { target: { value: "pictures" } });
    const formats = within(screen.getByRole("group", { name: "Input formats" }));
    expect(formats.getAllByRole("button", { pressed: true })).toHaveLength(26);
    await click(/Output formats and conversion options/);
    // The module's controls arrive with its manifest's loader.
    await waitFor(() => expect(document.getElementById("pictures-output-format-webp")).not.toBeNull(), { timeout: 20000 });
    expect((document.getElementById("pictures-output-format-webp") as HTMLInputElement).checked).toBe(true);
    expect((document.getElementById("pictures-output-format-png") as HTMLInputElement).checked).toBe(false);
    fireEvent.change(select("Module"), { target: { value: "video" } });
    expect(within(screen.getByRole("group", { name: "Input formats" })).getAllByRole("button", { pressed: true })).toHaveLength(12);
    await screen.findByRole("button", { name: /Duplicate/ }, { timeout: 20000 });
    await click(/Duplicate/);
    expect(select("Target profile").selectedOptions[0]).toHaveTextContent(/copy$/);
    await click("Save");
    expect(engine.saveWatch).toHaveBeenLastCalledWith(expect.objectContaining({ module: "video", output: expect.objectContaining({ plan: expect.objectContaining({ targets: [expect.anything(), expect.objectContaining({ label: "MP4 (H.264) copy" })] }) }) }));
  }, 60_000);

  it("keeps an unsaved new watch in the list while a saved one is opened, and drops unsaved edits of the saved one", async () => {
    const engine = new FakeWatchdog();
    engine.watches = [readyWatch()];
    showScreen(engine);
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "Renamed" } });
    // The list shows the saved watches; the edit lives in the working copy only.
    expect(list().getByRole("button", { name: /Podcasts/ })).toBeInTheDocument();
    await click("New watch");
    await act(async () => fireEvent.click(list().getByRole("button", { name: /Podcasts/ })));
    expect(screen.getByLabelText("Name")).toHaveValue("Podcasts");
    expect(list().getAllByRole("button").map((b) => b.textContent)).toEqual([expect.stringContaining("Not saved"), expect.stringContaining("Podcasts")]);
  });

  it("starting a convert-existing watch counts first, forgets the count when the folders change, and enables on the second click", async () => {
    const engine = new FakeWatchdog();
    engine.watches = [readyWatch((w) => ({ ...w, existingFilesPolicy: "convert-existing" }))];
    engine.candidates = Array.from({ length: 12 }, (_, i) => ({ path: `/in/${i}.wav` }));
    showScreen(engine);
    await click("Start watching 1 folder: convert files already there once");
    expect(engine.setEnabled).not.toHaveBeenCalled();
    expect(button("Start watching 1 folder: convert 12 files already there")).toBeEnabled();
    expect(screen.getByText(/This will convert 12 matching files now \(at most 2000 per run\)/)).toBeInTheDocument();
    // A change of the policy forgets the count; the next click counts again.
    fireEvent.change(select("Existing files"), { target: { value: "new-only" } });
    fireEvent.change(select("Existing files"), { target: { value: "convert-existing" } });
    expect(button("Start watching 1 folder: convert files already there once")).toBeEnabled();
    await click("Start watching 1 folder: convert files already there once");
    expect(engine.previewCandidates).toHaveBeenCalledTimes(2);
    // Without a folder the watch is not ready: a click on the disabled button shows why.
    await click("Remove /in");
    expect(button("Start watching")).toBeDisabled();
    expect(screen.queryByText(/This will convert/)).toBeNull();
    await act(async () => fireEvent.click(screen.getByText("Start watching").parentElement!));
    expect(screen.getByRole("alert")).toHaveTextContent("Pick at least one folder to watch.");
  });

  it("enables after the count and stops again, saving the working copy first each time", async () => {
    const engine = new FakeWatchdog();
    engine.watches = [readyWatch((w) => ({ ...w, existingFilesPolicy: "convert-existing" }))];
    engine.candidates = [{ path: "/in/a.wav" }];
    showScreen(engine);
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "Talks" } });
    await click(/convert files already there once/);
    await click("Start watching 1 folder: convert 1 file already there");
    expect(engine.saveWatch).toHaveBeenLastCalledWith(expect.objectContaining({ name: "Talks" }));
    expect(engine.setEnabled).toHaveBeenLastCalledWith(engine.watches[0].id, true);
    expect(list().getByRole("button", { name: /Talks/ })).toHaveTextContent("Watching");
    await click("Stop watching");
    expect(engine.setEnabled).toHaveBeenLastCalledWith(engine.watches[0].id, false);
    expect(list().getByRole("button", { name: /Talks/ })).toHaveTextContent("Not watching");
  });

  it("a watch paused meanwhile by automation stays paused when the user saves the edits made before", async () => {
    const engine = new FakeWatchdog();
    engine.watches = [readyWatch((w) => ({ ...w, enabled: true }))];
    showScreen(engine);
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "Edited" } });
    await act(async () => void (await engine.setEnabled(engine.watches[0].id, false)));
    expect(button("Start watching 1 folder: only new files")).toBeInTheDocument();
    await click("Save");
    expect(engine.saveWatch).toHaveBeenLastCalledWith(expect.objectContaining({ name: "Edited", enabled: false }));
  });

  it("Delete source files without the consent keeps Run now off and lists the error after a save attempt", async () => {
    const engine = new FakeWatchdog();
    engine.watches = [readyWatch()];
    showScreen(engine);
    fireEvent.change(select("After a successful convert"), { target: { value: "delete" } });
    expect(button("Run now")).toBeDisabled();
    expect(screen.queryByRole("alert")).toBeNull();
    await click("Save");
    expect(screen.getByRole("alert")).toHaveTextContent("Confirm that successful converts may delete the source files.");
    fireEvent.click(screen.getByLabelText(/I understand Start watching and Run now may delete/));
    expect(button("Run now")).toBeEnabled();
  });

  it("an interval turned on proposes 15 minutes and an entry of 0 stores one minute", async () => {
    const engine = new FakeWatchdog();
    engine.watches = [readyWatch()];
    showScreen(engine);
    fireEvent.click(screen.getByText("Run on an interval"));
    const minutes = screen.getByLabelText("Interval (minutes)");
    expect(minutes).toHaveValue(15);
    fireEvent.change(minutes, { target: { value: "0" } });
    fireEvent.blur(minutes);
    expect(minutes).toHaveValue(1);
    await click("Save");
    expect(engine.saveWatch).toHaveBeenLastCalledWith(expect.objectContaining({ triggers: expect.objectContaining({ intervalMs: 60_000 }) }));
  });

  it("a failed save shows its message in the user's language and keeps the edits", async () => {
    const engine = new FakeWatchdog();
    engine.watches = [readyWatch()];
    engine.saveError = new Error("Watch is being deleted.");
    SettingsStore.set(SHELL_NAMESPACE, "locale", "de");
    showScreen(engine);
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "Kept" } });
    await click("Speichern");
    expect(screen.getByRole("alert")).toHaveTextContent("Die Überwachung wird gerade gelöscht.");
    expect(screen.getByLabelText("Name")).toHaveValue("Kept");
  });

  it("Run now saves, runs and opens the history; Clear ledger and Delete watch take a second click", async () => {
    const engine = new FakeWatchdog();
    const watch = readyWatch();
    engine.watches = [watch];
    showScreen(engine);
    await click("Run now");
    expect(engine.runNow).toHaveBeenCalledWith(watch.id, "manual");
    const activity = within(screen.getByRole("region", { name: "Watch activity" }));
    expect(activity.getByRole("listitem")).toHaveTextContent("Failed manual · 3 files · 1 ok · 2 failed");
    expect(activity.getByRole("listitem")).toHaveTextContent("2 files failed conversion.");

    await click("Clear ledger");
    expect(engine.clearWatchLedger).not.toHaveBeenCalled();
    await click("Clear ledger for Podcasts (can reconvert files)");
    expect(engine.clearWatchLedger).toHaveBeenCalledWith(watch.id);
    await click("Reset failures");
    expect(engine.resetWatchFailures).toHaveBeenCalledWith(watch.id);

    await click("Back to editor");
    await click("Delete watch");
    expect(engine.deleteWatch).not.toHaveBeenCalled();
    await click("Confirm delete watch");
    expect(engine.deleteWatch).toHaveBeenCalledWith(watch.id);
    expect(screen.queryByRole("complementary")).toBeNull();
  });

  it("the activity names every clash of a run and, folded, its files", async () => {
    const engine = new FakeWatchdog();
    const watch = readyWatch();
    engine.watches = [watch];
    engine.runs.set(watch.id, [
      {
        id: "r1",
        watchId: watch.id,
        trigger: "folder",
        startedAt: "2026-01-05T12:00:00.000Z",
        finishedAt: "2026-01-05T12:00:02.000Z",
        status: "succeeded",
        fileCount: 3,
        successCount: 2,
        failCount: 1,
        errorSummary: "1 file failed conversion. 2 files clashed with another source's output.",
        files: [
          { source: "/b/CD2/01.flac", outcome: "failed", detail: "Not converted: /out/01.mp3 holds the output of /a/CD2/01.flac.", clash: { output: "/out/01.mp3", other: "/a/CD2/01.flac" } },
          { source: "/b/02.flac", outcome: "converted", outputs: ["/out/02-copy(1).mp3"], clash: { output: "/out/02.mp3", other: "/a/02.flac", writtenAs: "/out/02-copy(1).mp3" } },
          { source: "/b/03.flac", outcome: "converted", outputs: ["/out/03.mp3"] },
        ],
        moreFiles: 4,
      },
    ]);
    showScreen(engine);
    await click("Activity");
    const run = screen.getByRole("region", { name: "Watch activity" });
    await waitFor(() => expect(run).toHaveTextContent("2 files clashed with another source's output."));
    expect(run).toHaveTextContent("/b/CD2/01.flac was not converted: /out/01.mp3 holds the output of /a/CD2/01.flac.");
    expect(run).toHaveTextContent("/b/02.flac was written as /out/02-copy(1).mp3: /out/02.mp3 holds the output of /a/02.flac.");
    expect(run).toHaveTextContent("7 files");
    expect(run).toHaveTextContent("/b/03.flac → /out/03.mp3");
    expect(run).toHaveTextContent("and 4 more files");
  });

  it("the activity view follows runs the engine announces while it is open", async () => {
    const engine = new FakeWatchdog();
    const watch = readyWatch();
    engine.watches = [watch];
    showScreen(engine);
    await click("Activity");
    expect(screen.getByText("No runs yet.")).toBeInTheDocument();
    await act(async () => void (await engine.runNow(watch.id)));
    expect(screen.getByRole("region", { name: "Watch activity" })).toHaveTextContent("3 files · 1 ok · 2 failed");
  });
});
