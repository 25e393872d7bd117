import { describe, expect, it } from "vitest";
import { registeredModules } from "../modules/registry";
import { FlowStore } from "../flows/flow-store";
import type { JobStores } from "../flows/job-kind";
import type { FlowId } from "../modules/flow-table";
import { translate, type TranslationKey } from "../services/i18n";
import { deriveJobs, unfinishedJobs, type JobEntry } from "./derive";

type Setup = Partial<Record<FlowId, Record<string, unknown>>>;

function storesWith(setup: Setup): JobStores {
  const map = new Map<FlowId, FlowStore>();
  return (id) => {
    let store = map.get(id);
    if (!store) {
      store = new FlowStore();
      if (setup[id]) store.setMany(setup[id]!);
      map.set(id, store);
    }
    return store;
  };
}

const pick = (e: JobEntry) => ({ id: e.id, bucket: e.bucket, status: e.status, title: e.title, detail: e.detail, metric: e.metric });
const all = (setup: Setup, modules = registeredModules) => {
  const b = deriveJobs(storesWith(setup), modules);
  return [...b.current, ...b.pending, ...b.past].map(pick);
};

describe("deriveJobs: one entry per flow state", () => {
  const cases: [string, Setup, ReturnType<typeof pick>[]][] = [
    ["nothing stored", {}, []],
    [
      "a paused run hides its file; a running one names it",
      { "audio.convert": { step: "progress", isProgressPaused: true, progressSnapshot: { completed: 3, total: 10, currentInput: "D:\\Music\\song.flac" } } },
      [{ id: "audio.convert", bucket: "current", status: "running", title: "Audio conversion", detail: "Paused", metric: "3/10" }],
    ],
    [
      "running with a Windows path: base name",
      { "video.convert": { step: "progress", progressSnapshot: { completed: 0, total: 40, currentInput: "D:\\Music\\song.flac" }, progressIndex: 12 } },
      [{ id: "video.convert", bucket: "current", status: "running", title: "Video conversion", detail: "Running · song.flac", metric: "0/40" }],
    ],
    [
      "compress mode of the picture flow: its own id, and the compress store is not read",
      {
        "pictures.convert": { step: "progress", runOperation: "compress", progressSnapshot: { completed: 2, total: 12 } },
        "pictures.compress": { step: "queued" },
      },
      [{ id: "pictures.compress", bucket: "current", status: "running", title: "Compress: 12 files", detail: "Running", metric: "2/12" }],
    ],
    [
      "optimise for web, pending review",
      { "pictures.convert": { step: "review", runOperation: "optimize-web", reviewRows: [{ decision: "convert" }, { decision: "skip" }] } },
      [{ id: "pictures.optimize-web", bucket: "pending", status: "pending", title: "Optimize for Web: 1 file", detail: "Needs review", metric: "1 file" }],
    ],
    [
      "result rows with a failure",
      { "audio.convert": { step: "results", runResult: { rows: [{ status: "failed" }, { status: "skipped" }, { status: "done" }] } } },
      [{ id: "audio.convert", bucket: "past", status: "failed", title: "Audio conversion", detail: "Finished", metric: "1 failed · 1 done" }],
    ],
    [
      "result rows without a failure, cancelled",
      { "video.convert": { step: "results", runCancelled: true, resultItems: [{ status: "done" }, { status: "done" }, { status: "skipped" }] } },
      [{ id: "video.convert", bucket: "past", status: "complete", title: "Video conversion", detail: "Cancelled", metric: "2 done · 1 skipped" }],
    ],
    [
      "a summary-only result (rows omitted)",
      { "audio.convert": { step: "results", runResult: { rows: [], summary: { totalCount: 1500, completedCount: 1234, failedCount: 0, skippedCount: 266 } } } },
      [{ id: "audio.convert", bucket: "past", status: "complete", title: "Audio conversion", detail: "Finished", metric: "1,234 done · 266 skipped" }],
    ],
    [
      "a runtime error wins over results",
      { "pictures.convert": { step: "results", runtimeError: "Disk full.", runResult: { results: [{ status: "failed" }] } } },
      [{ id: "pictures.convert", bucket: "past", status: "failed", title: "Picture conversion", detail: "Disk full.", metric: "1 failed · 0 done" }],
    ],
    [
      "sources still being scanned",
      { "audio.convert": { sourceEntries: [{ kind: "folder", path: "/m" }], folderScans: { "/m": { state: "pending" } } } },
      [{ id: "audio.convert", bucket: "current", status: "running", title: "Audio conversion", detail: "Loading file list", metric: undefined }],
    ],
    [
      "back at the source step with one source",
      { "video.convert": { step: "setup-source", sourceEntries: [{ kind: "file", path: "/a.mp4" }], scanStatus: "ready" } },
      [{ id: "video.convert", bucket: "pending", status: "pending", title: "Video conversion", detail: "Choose sources", metric: "1 source" }],
    ],
    [
      "only a restored last-run summary",
      { "audio.convert": { lastRunSummary: { cancelled: true, summary: { totalCount: 4, completedCount: 2, failedCount: 0, skippedCount: 2 } } } },
      [{ id: "audio.convert", bucket: "past", status: "complete", title: "Audio conversion", detail: "Cancelled", metric: "2 done · 2 skipped" }],
    ],
    [
      "a compress flow waiting for the engine, and another's last run",
      { "audio.compress": { step: "queued", queuedLabel: "Waiting: Audio Convert" }, "video.compress": { lastRunSummary: { status: "failed", fileCount: 5, successCount: 3, failCount: 2 } } },
      [
        { id: "audio.compress", bucket: "pending", status: "pending", title: "Compress: 0 files", detail: "Waiting: Audio Convert", metric: undefined },
        { id: "video.compress.past", bucket: "past", status: "failed", title: "Compress: 5 files", detail: "Failed", metric: "3/5" },
      ],
    ],
    [
      "a tag write under way, then its history",
      { "audio.metadata": { writeProgress: { completed: 2, total: 8 } } },
      [{ id: "audio.metadata", bucket: "current", status: "running", title: "Metadata write", detail: "Writing tags", metric: "2/8" }],
    ],
    [
      "a finished tag write counts its changes",
      { "audio.metadata": { isWriting: false, writeProgress: { completed: 8, total: 8 }, history: [{}, {}, {}] } },
      [{ id: "audio.metadata", bucket: "past", status: "complete", title: "Metadata write", detail: "Finished", metric: "3 changes" }],
    ],
    [
      "auto-rip with a review queue, and the last rip's tracks",
      {
        "audio.rip-cd": {
          batchRipState: { running: true, drives: [{ progress: { completed: 1, total: 4 } }, { progress: { completed: 1, total: 4 } }], unmatchedQueue: [{}] },
          trackResults: [{ number: 1, status: "done" }, { number: 2, status: "failed" }],
        },
      },
      [
        { id: "audio.rip-cd.batch", bucket: "current", status: "running", title: "Auto-rip", detail: "2 drives", metric: "1 queued" },
        { id: "audio.rip-cd.queue", bucket: "pending", status: "pending", title: "Rip review queue", detail: "Needs attention", metric: "1 disc" },
        { id: "audio.rip-cd.done", bucket: "past", status: "failed", title: "CD rip", detail: "Finished", metric: "2 tracks" },
      ],
    ],
    [
      "a DVD rip",
      { "audio.rip-cd": { step: "ripping", mediaKind: "dvd", progress: { completedTracks: 1, totalTracks: 3, currentTitle: "Title 2" } } },
      [{ id: "audio.rip-cd", bucket: "current", status: "running", title: "DVD rip", detail: "Title 2", metric: "1/3" }],
    ],
    [
      "a rescue save, its own inventory not repeated",
      {
        cleanup: {
          saveTransferSummary: { id: "t1", status: "running", plan: { destinations: [{ rootPath: "E:\\Rescued - Camera" }], inventoryId: "i1" }, verifiedCopies: 5, totalCopies: 10 },
          saveInventorySummary: { id: "i1", status: "complete", filesSeen: 10 },
        },
      },
      [{ id: "cleanup.save:t1", bucket: "current", status: "running", title: "Rescue this drive", detail: "Copying and verifying saved files", metric: "5 / 10 copies verified" }],
    ],
    [
      "catalog: resumable scan, then the duplicate analysis, then the paths ready to scan",
      { cleanup: { resumableScan: { scanId: 7, lastDir: "/photos", filesSeen: 1200 }, duplicateAnalysis: { status: "completed", duplicateGroups: 1 }, paths: ["/a", "/b"] } },
      [
        { id: "cleanup.scan.resume", bucket: "pending", status: "pending", title: "Deep scan", detail: "Continue from /photos", metric: "1,200 files seen" },
        { id: "cleanup.scan.pending", bucket: "pending", status: "pending", title: "Deep scan", detail: "Ready to scan", metric: "2 paths" },
        { id: "cleanup.duplicate-analysis", bucket: "past", status: "complete", title: "Duplicate analysis", detail: "Finished", metric: "1 group" },
      ],
    ],
    [
      "a finished scan waits for triage",
      { cleanup: { scanResult: { filesScanned: 300, clusters: [{}, {}], junk: [{}], loudness: [], metadataProposals: [] } } },
      [
        { id: "cleanup.review", bucket: "pending", status: "pending", title: "Clean Up review", detail: "Triage scan findings", metric: "3 items" },
        { id: "cleanup.scan", bucket: "past", status: "complete", title: "Deep scan", detail: "Finished", metric: "300 files · 2 groups" },
      ],
    ],
    [
      "AI assistant jobs: running, interrupted, completed with errors",
      {
        automation: {
          jobs: [
            { id: "a", mediaType: "video", status: "running", count: 3 },
            { id: "b", mediaType: "audio", status: "interrupted", count: 2 },
            { id: "c", mediaType: "pictures", status: "completed_with_errors", count: 1 },
            { id: "d", mediaType: "nothing", status: "running", count: 1 },
          ],
        },
      },
      [
        { id: "automation:a", bucket: "current", status: "running", title: "AI assistant conversion", detail: "3 planned files. running", metric: undefined },
        { id: "automation:b", bucket: "past", status: "failed", title: "AI assistant conversion", detail: "2 planned files. Completion could not be confirmed. Check output files before retrying.", metric: undefined },
        { id: "automation:c", bucket: "past", status: "failed", title: "AI assistant conversion", detail: "1 planned files. completed_with_errors", metric: undefined },
      ],
    ],
    [
      "a Watchdog run and its last summary",
      { watchdog: { step: "progress", activeModule: "pictures", activeWatchName: "Camera", activeRunId: "r1", progressSnapshot: { completed: 1, total: 2 } } },
      [{ id: "watchdog", bucket: "current", status: "running", title: "Watchdog: Camera", detail: "Running", metric: "1/2" }],
    ],
    [
      "a Watchdog run that found nothing new",
      { watchdog: { lastRunSummary: { status: "skipped-empty", watchName: "Inbox", fileCount: 0 } } },
      [{ id: "watchdog.past", bucket: "past", status: "complete", title: "Watchdog: Inbox", detail: "Skipped: no new files", metric: undefined }],
    ],
  ];

  it.each(cases)("%s", (_name, setup, expected) => {
    expect(all(setup)).toEqual(expected);
  });

  it("gives a Watchdog run the colour of its watch's module, else the first listed module", () => {
    const picture = deriveJobs(storesWith({ watchdog: { step: "queued", activeModule: "pictures" } }), registeredModules).pending[0];
    expect([picture.moduleId, picture.moduleName, picture.accentColor]).toEqual(["pictures", "Picture", registeredModules.find((m) => m.id === "pictures")!.accentColor]);
    expect(deriveJobs(storesWith({ watchdog: { step: "queued" } }), registeredModules).pending[0].moduleId).toBe("audio");
  });

  it("leaves out the modules that are not listed", () => {
    const setup: Setup = { "audio.convert": { step: "progress" }, "video.convert": { step: "progress" }, cleanup: { isScanning: true } };
    expect(all(setup, registeredModules.filter((m) => m.id === "video")).map((e) => e.id)).toEqual(["video.convert"]);
  });

  it("writes the media modules' entries in the user's language", () => {
    const german = (key: TranslationKey, values?: Record<string, string | number>) => translate("de", key, values);
    const b = deriveJobs(
      storesWith({
        "audio.convert": { step: "results", runResult: { rows: [{ status: "failed" }, { status: "done" }] } },
        "pictures.convert": { step: "progress", runOperation: "compress", progressSnapshot: { completed: 1, total: 1, currentInput: "/p/a.png" } },
        "video.convert": { step: "setup-output", sourceEntries: [{ kind: "file", path: "/v/a.mp4" }] },
        "audio.metadata": { history: [{}, {}] },
        "audio.rip-cd": { batchRipState: { running: false, unmatchedQueue: [{}] } },
      }),
      registeredModules,
      german,
    );
    expect([...b.current, ...b.pending, ...b.past].map((e) => [e.title, e.detail, e.metric ?? ""])).toEqual([
      ["Komprimieren: 1 Datei", "Läuft · a.png", "1/1"],
      ["Prüfliste für Rips", "Braucht Aufmerksamkeit", "1 Disc"],
      ["Videokonvertierung", "Ausgabe wählen", "1 Quelle"],
      ["Audiokonvertierung", "Fertig", "1 fehlgeschlagen · 1 fertig"],
      ["Metadaten schreiben", "Fertig", "2 Änderungen"],
    ]);
  });

  // The Jobs page showed the Watchdog's English run summaries in every language.
  it.each([
    [{ status: "failed", watchName: "Inbox", fileCount: 3, successCount: 1, failCount: 2, errorSummary: "2 files failed conversion." }, "2 Dateien konnten nicht umgewandelt werden."],
    [{ status: "failed", watchName: "Inbox", fileCount: 0, errorSummary: "Run interrupted when the app closed." }, "Der Durchlauf wurde beim Schließen der App unterbrochen."],
    [{ status: "skipped-empty", watchName: "Inbox", fileCount: 0 }, "Übersprungen: keine neuen Dateien"],
  ])("says a Watchdog run's end in the user's language: %j", (lastRunSummary, detail) => {
    const german = (key: TranslationKey, values?: Record<string, string | number>) => translate("de", key, values);
    expect(deriveJobs(storesWith({ watchdog: { lastRunSummary } }), registeredModules, german).past[0].detail).toBe(detail);
  });

  it("keeps the run key of a running convert entry so a new run reads as a change", () => {
    const b = deriveJobs(storesWith({ "audio.convert": { step: "progress", runStartedAt: 1234 } }), registeredModules);
    expect(b.current[0].runKey).toBe(1234);
  });
});

describe("unfinishedJobs", () => {
  it("counts running work and queued engine runs, not plans waiting for review", () => {
    const b = deriveJobs(
      storesWith({
        "video.convert": { step: "progress" },
        "audio.convert": { step: "review", runTotalCount: 3 },
        watchdog: { step: "queued" },
      }),
      registeredModules,
    );
    expect(unfinishedJobs(b).map((e) => e.id)).toEqual(["video.convert", "watchdog"]);
  });
});
