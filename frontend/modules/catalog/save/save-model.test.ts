import { afterEach, describe, expect, it, vi } from "vitest";
import { FlowStore } from "../../../flows/flow-store";
import { translateEn as t } from "../../../services/i18n";
import { continueRows } from "./view-record";
import { coverageText, destinationBlocker, formatSaveBytes, isRescueFolder, rescueCollectionName, reviewBlocker, selectionTotals, transferFigures, unreadableCodeText } from "./model";
import { startCatalogSaveMonitor } from "./monitor";
import { fakeSaveApi, inventory, job, plan } from "./testing";
import type { DraftTarget, SaveInventory, SaveTransferJob, SaveTransferPlan } from "./types";

describe("rescue collections", () => {
  it.each([
    ["E:\\", "Rescued - E - 2026-12-12 10-08-43-123"],
    ["/media/user/CARD//", "Rescued - CARD - 2026-12-12 10-08-43-123"],
    ['/x/a<b>c:"d|e?f*', "Rescued - abcdef - 2026-12-12 10-08-43-123"],
    ["///", "Rescued - Drive - 2026-12-12 10-08-43-123"],
  ])("%s is saved into %s", (source, name) => {
    expect(rescueCollectionName(source, new Date(Date.UTC(2026, 11, 12, 10, 8, 43, 123)))).toBe(name);
  });

  it.each([
    ["/backup/Rescued - E - 2026-12-12 10-08-43-123/", true],
    ["D:\\Saves\\Rescued - Card", true],
    ["/backup/Rescued-E", false],
    ["/Rescued - x/inside", false],
    ["", false],
  ])("%s is a rescue folder: %s", (path, yes) => expect(isRescueFolder(path)).toBe(yes));
});

describe("sizes and figures", () => {
  it.each([
    [undefined, "Unknown"],
    [0, "0 B"],
    [1023, "1,023 B"],
    [1024, "1 KB"],
    [1536, "1.5 KB"],
    [5 * 1024 ** 3 + 1024 ** 3 / 3, "5.3 GB"],
    [3 * 1024 ** 6, "3,072 PB"],
  ])("%s bytes read %s", (bytes, text) => expect(formatSaveBytes(bytes, t)).toBe(text));

  it.each([
    [1, "1 path could not be scanned. Review the details before saving."],
    [2, "2 paths could not be scanned. Review the details before saving."],
    [1200, "1,200 paths could not be scanned. Review the details before saving."],
  ])("%s unreadable paths read in the right number", (unreadableCount, text) =>
    expect(coverageText(inventory({ coverage: { unreadableCount, unreadableSamples: [], skippedDirectoryCount: 0, skippedDirectorySamples: [], samplesTruncated: false } }), t)).toBe(text),
  );

  it("counts the chosen categories less the review piles left out", () => {
    expect(selectionTotals(inventory(), ["photos", "videos", "audio", "documents"], [])).toEqual({ count: 12, bytes: 28200 });
    expect(selectionTotals(inventory(), ["photos", "documents"], ["screenshot"])).toEqual({ count: 7, bytes: 7300 });
    // a pile of a category that is not chosen takes nothing away
    expect(selectionTotals(inventory(), ["videos"], ["screenshot"])).toEqual({ count: 2, bytes: 20000 });
  });

  it("counts a transfer's outcome in copies, so two destinations never mix files with copies", () => {
    // ten files, one destination: 7 copies checked and 2 failed leave one to make
    expect(transferFigures(job({ status: "attention", verifiedFiles: 7, verifiedCopies: 7, failedCopies: 2 }))).toMatchObject({ failed: 2, pending: 1, percent: 70, allSaved: false });
    // ten files to two folders: 20 copies; one file failed at both, so 9 files are saved everywhere
    const two = transferFigures(job({ status: "attention", verifiedFiles: 9, verifiedCopies: 18, failedCopies: 2, totalCopies: 20 }));
    expect(two).toMatchObject({ total: 20, verified: 18, failed: 2, pending: 0, percent: 90, savedFiles: 9, files: 10, allSaved: false });
    expect(transferFigures(job({ status: "completed", verifiedFiles: 10, verifiedCopies: 10 }))).toMatchObject({ pending: 0, percent: 100, allSaved: true });
  });
});

it.each([
  ["EACCES", true, "Windows denied access to this path."],
  ["EACCES", false, "Access to this path was denied."],
  ["EPERM", false, "The system did not allow this path to be read."],
  ["ENOENT", false, "This path was removed or disconnected during the scan."],
  ["EIO", false, "Could not read this path (EIO)."],
])("an unreadable path's code %s (on Windows: %s) reads %j", (code, windows, text) => {
  expect(unreadableCodeText(code, t, windows)).toBe(text);
});

describe("step blockers", () => {
  const choices = { selected: ["photos", "videos", "audio", "documents"], excluded: [] as string[], acknowledged: false, layout: "mirror" };
  it.each<[string, Partial<SaveInventory>, Partial<typeof choices>, string | null]>([
    ["a complete scan", {}, {}, null],
    ["a partial scan with its error", { status: "partial", error: "The drive went away." }, {}, "The drive went away."],
    ["a partial scan without one", { status: "partial" }, { acknowledged: true }, "Finish scanning before choosing a destination."],
    ["no category", {}, { selected: [] }, "Choose at least one file to save."],
    ["unreadable paths", { coverage: { ...inventory().coverage!, unreadableCount: 2 } }, {}, "Review what could not be read before continuing."],
    ["unreadable paths accepted", { coverage: { ...inventory().coverage!, unreadableCount: 2 } }, { acknowledged: true }, null],
    ["unknown coverage", { coverage: null }, {}, "Review what could not be read before continuing."],
    ["year and month while dates are checked", { enrichment: { status: "running", hashed: 1, changed: 0, unreadable: 0, pending: 11 } }, { layout: "year-month" }, "Finish checking file dates before sorting by year and month."],
    ["year and month once checked", {}, { layout: "year-month" }, null],
  ])("review: %s", (_name, over, choice, blocker) => {
    expect(reviewBlocker(inventory(over), { ...choices, ...choice }, t)).toBe(blocker);
  });

  const folder = (over: Partial<DraftTarget> = {}): DraftTarget => ({ path: "/backup/a", availability: "available", directoryIdentity: "id-a", availableBytes: 10_000, selected: true, ...over });
  it.each<[string, SaveTransferPlan | null, DraftTarget[], boolean, string | null]>([
    ["no plan", null, [folder()], false, "Choose a destination and wait for the reviewed plan."],
    ["an empty plan", plan({ selectedCount: 0 }), [folder()], false, "Choose at least one file to save."],
    ["gaps not accepted", plan({ coverage: { unreadableCount: 1, skippedDirectoryCount: 0, filteredFileCount: 0 } }), [folder()], false, "Review what could not be read before saving."],
    ["no folder chosen", plan(), [folder({ selected: false })], false, "Choose at least one destination."],
    ["only an album", plan(), [], true, null],
    ["too little space", plan(), [folder({ availableBytes: 999, resolvedPath: "/mnt/small" })], false, "There is not enough space on /mnt/small."],
    ["unknown space", plan(), [folder({ availableBytes: null })], false, null],
  ])("destination: %s", (_name, p, targets, album, blocker) => {
    expect(destinationBlocker(p, targets, album, true, t)).toBe(blocker);
  });
});

describe("Continue saving", () => {
  it("lists unfinished saves, then the inventory in view unless a save was made from it", () => {
    const paused = job({ id: "j1", status: "paused", verifiedFiles: 3, plan: plan({ sourceRoot: "/media/a", inventoryId: "inv-a" }) });
    const done = job({ id: "j2", status: "completed", plan: plan({ inventoryId: "inv-b" }) });
    const rows = continueRows([paused, done], inventory({ id: "inv-c", sourceRoot: "/media/c", status: "partial", filesSeen: 1234 }), null, t);
    expect(rows).toEqual([
      { id: "j1", label: "/media/a", detail: "3 of 10 files checked. paused.", button: "View save" },
      { id: "inv-c", label: "/media/c", detail: "1234 files inventoried. Scan incomplete.", button: "Review inventory" },
    ]);
    // the inventory behind the save in view, or behind a listed save, is not offered again
    expect(continueRows([], inventory({ id: "inv-a" }), paused, t)).toEqual([]);
    expect(continueRows([paused], inventory({ id: "inv-a" }), null, t).map((r) => r.id)).toEqual(["j1"]);
    expect(continueRows([], inventory({ status: "running", filesSeen: 5 }), null, t)[0]).toMatchObject({ detail: "5 files inventoried. Scan running.", button: "View scan" });
  });
});

describe("the save monitor", () => {
  let stop: (() => void) | null = null;
  afterEach(() => {
    stop?.();
    stop = null;
    vi.useRealTimers();
  });
  const settle = async () => {
    for (let i = 0; i < 10; i += 1) await Promise.resolve();
  };

  it("with nothing in view writes empty summaries and asks only for the saves left open; an unknown inventory reads as none", async () => {
    vi.useFakeTimers();
    const store = new FlowStore();
    store.setMany({ saveTransferSummary: job(), saveInventorySummary: inventory(), saveTransferId: null, saveInventoryId: null });
    const engine = fakeSaveApi({ getSaveInventory: () => ({ inventory: null }) });
    stop = startCatalogSaveMonitor(store, engine.api, 1500);
    await settle();
    expect(store.exportSnapshot(["saveTransferSummary", "saveInventorySummary", "saveStatusUnavailable"])).toEqual({ saveTransferSummary: null, saveInventorySummary: null });
    expect(engine.calls.map(([method]) => method)).toEqual(["listSaveTransfers"]);
    // A flow with nothing in it stays empty: no record is written for it at launch.
    const untouched = new FlowStore();
    const again = startCatalogSaveMonitor(untouched, engine.api, 1500);
    await settle();
    again();
    expect(untouched.exportSnapshot(["saveTransferSummary", "saveInventorySummary", "saveStatusUnavailable"])).toEqual({});
    store.set("saveInventoryId", "gone");
    await settle();
    expect(engine.sent("getSaveInventory")).toEqual([{ inventoryId: "gone" }]);
    expect(store.get("saveInventorySummary", "x")).toBeNull();
  });

  it("keeps the last known records when the engine fails, and asks again 1.5 s later", async () => {
    vi.useFakeTimers();
    const store = new FlowStore();
    store.setMany({ saveTransferId: "job1", saveInventoryId: "inv1", saveTransferSummary: job(), saveInventorySummary: inventory() });
    let fail = true;
    const engine = fakeSaveApi({
      getSaveTransfer: () => {
        if (fail) throw new Error("engine gone");
        return job({ verifiedCopies: 4 });
      },
      getSaveInventory: () => {
        if (fail) throw new Error("engine gone");
        return { inventory: inventory({ filesSeen: 40 }) };
      },
    });
    stop = startCatalogSaveMonitor(store, engine.api, 1500);
    await settle();
    expect(store.get("saveStatusUnavailable", false)).toBe(true);
    expect(store.get<SaveTransferJob | null>("saveTransferSummary", null)?.verifiedCopies).toBe(0);
    fail = false;
    await vi.advanceTimersByTimeAsync(1500);
    expect(store.get("saveStatusUnavailable", true)).toBe(false);
    expect(store.get<SaveTransferJob | null>("saveTransferSummary", null)?.verifiedCopies).toBe(4);
    expect(store.get<SaveInventory | null>("saveInventorySummary", null)?.filesSeen).toBe(40);
  });

  it("drops an answer for a transfer the user has left", async () => {
    const store = new FlowStore();
    store.set("saveTransferId", "old");
    let release!: (j: SaveTransferJob) => void;
    const engine = fakeSaveApi({ getSaveTransfer: ({ id }: { id: string }) => (id === "old" ? new Promise((r) => (release = r)) : job({ id })) });
    stop = startCatalogSaveMonitor(store, engine.api, 60_000);
    await settle();
    store.set("saveTransferId", "new");
    release(job({ id: "old" }));
    await settle();
    expect(store.get("saveTransferSummary", null)).toBeNull();
  });

  const rescueStore = (over: Record<string, unknown> = {}) => {
    const store = new FlowStore();
    store.setMany({ saveJourney: "rescue", rescuePhase: "scanning", saveInventoryId: "inv1", rescueDefaultDestination: "/backup", rescueCollectionName: "Rescued - card - 2026-12-14 10-00-00-000", ...over });
    return store;
  };
  const rescueEngine = (inv: SaveInventory, inspect: object = { path: "/backup", availability: "available", directoryIdentity: "dev:1" }) =>
    fakeSaveApi({
      getSaveInventory: () => ({ inventory: inv }),
      inspectSaveFolder: () => inspect,
      prepareSaveTransfer: () => plan({ id: "p9" }),
      startSaveTransfer: () => job({ id: "j9" }),
    });

  // Identical copies are left out as the Save files home says they will be (its hint shows while the
  // choice is on, the default), also when the monitor starts the rescue and not the screen.
  it.each([
    [{}, true],
    [{ saveSkipExactCopies: false }, false],
  ])("starts a rescue %j once its scan completes: everything, into the rescue folder, confirmed, identical copies left out: %s", async (over, skip) => {
    const store = rescueStore(over);
    const engine = rescueEngine(inventory());
    stop = startCatalogSaveMonitor(store, engine.api, 60_000);
    await settle();
    expect(engine.sent("prepareSaveTransfer")).toEqual([
      {
        inventoryId: "inv1",
        categories: ["image", "video", "audio", "document"],
        omissionsAcknowledged: false,
        collectionName: "Rescued - card - 2026-12-14 10-00-00-000",
        skipExactCopies: skip,
        destinations: [{ path: "/backup", directoryIdentity: "dev:1" }],
      },
    ]);
    expect(engine.sent("startSaveTransfer")).toEqual([{ planId: "p9", confirmed: true }]);
    expect(store.exportSnapshot(["rescuePhase", "saveStep", "saveTransferId"])).toEqual({ rescuePhase: "saving", saveStep: "job", saveTransferId: "j9" });
  });

  it.each<[string, Record<string, unknown>, Partial<SaveInventory>]>([
    ["unreadable paths", {}, { coverage: { ...inventory().coverage!, unreadableCount: 1 } }],
    ["no files", {}, { filesSeen: 0 }],
    ["an unfinished walk", {}, { status: "partial" }],
    ["no remembered folder", { rescueDefaultDestination: "" }, {}],
    ["a rescue already claimed", { rescuePhase: "preparing" }, {}],
  ])("leaves a rescue with %s to the screen", async (_name, over, inv) => {
    const engine = rescueEngine(inventory(inv));
    stop = startCatalogSaveMonitor(rescueStore(over), engine.api, 60_000);
    await settle();
    expect(engine.sent("inspectSaveFolder")).toEqual([]);
  });

  it("puts a rescue whose folder is gone in attention, keeping the folder", async () => {
    const store = rescueStore();
    const engine = rescueEngine(inventory(), { path: "/backup", availability: "missing" });
    stop = startCatalogSaveMonitor(store, engine.api, 60_000);
    await settle();
    expect(store.exportSnapshot(["rescuePhase", "rescueError", "rescueDefaultDestination"])).toEqual({
      rescuePhase: "attention",
      rescueError: "Your save location is unavailable. Reconnect it or choose another folder.",
      rescueDefaultDestination: "/backup",
    });
    expect(engine.sent("prepareSaveTransfer")).toEqual([]);
  });
});
