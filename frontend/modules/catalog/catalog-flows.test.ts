import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FlowStore } from "../../flows/flow-store";
import { wireCatalogScanProgress } from "./catalog-engine";
import type { EngineClient } from "../../sidecar/client";
import { translate, translateEn as t, type Translator } from "../../services/i18n";
import { subscribeNotifications, type ShellNotification } from "../../services/notifications";
import { addFoldersToCatalog } from "./catalog-paths";
import type { CatalogEngineApi } from "./catalog-engine";
import { typedLufs } from "./loudness-controls";
import { metadataFixes } from "./organize-tools";
import { applyPlan, isStageable, planStaging, stageKey, stagedSummary } from "./plan";
import {
  CATALOG_SYNCED_EVENT,
  cancelRun,
  dropRemovedRoot,
  maxFilesFromText,
  mergeScanResults,
  refreshDiscover,
  runDetectorScan,
  runIndexWalk,
  SCAN_OUTCOME_KEY,
  SCAN_REVIEW_PENDING_KEY,
  scanElapsedMs,
  scanTimeLeftMs,
  syncScanToCatalog,
} from "./scan";
import { deriveJobs } from "../../jobs/derive";
import { registeredModules } from "../registry";
import { runHistory } from "../../flows/run-history";
import { CATALOG_SETTINGS_KEY, loadCatalogSettings, organizeRequestFromSettings, sanitizeCatalogSettings } from "./settings";
import { catalogErrorText, durationText } from "./catalog-messages";
import { clustersDone, dedupeActions, dedupeLosers, initialDecisions, pathsGone } from "./tools";
import type { CatalogPlanRow, CatalogScanResult, DuplicateCluster } from "./types";

/** An engine whose commands are the given answers (functions, values or errors); others are unknown. */
function organizeWith(answers: Record<string, unknown>) {
  const calls: [string, unknown][] = [];
  const api = new Proxy({} as Record<string, (p: unknown) => Promise<unknown>>, {
    get: (_, method: string) => async (payload: unknown) => {
      calls.push([method, payload]);
      const a = answers[method];
      if (a === undefined) throw new Error(`Unknown command: ${method}.`);
      if (a instanceof Error) throw a;
      return typeof a === "function" ? (a as (p: unknown) => unknown)(payload) : a;
    },
  });
  return { api: api as unknown as CatalogEngineApi, calls, sent: (method: string) => calls.filter(([m]) => m === method).map(([, p]) => p) };
}

const result = (over: Partial<CatalogScanResult> = {}): CatalogScanResult => ({
  startedAt: 1,
  finishedAt: 2,
  durationMs: 10,
  filesScanned: 0,
  truncated: false,
  warnings: [],
  files: [],
  clusters: [],
  junk: [],
  loudness: [],
  metadataProposals: [],
  ...over,
});
const root = (rootPath: string, online = true) => ({ id: rootPath, label: rootPath, rootPath, online });

afterEach(() => localStorage.clear());

describe("catalog settings", () => {
  it.each([
    [{ loudnessTarget: "album" }, "album", -16],
    [{ loudnessTargetLufs: -3 }, "streaming", -14],
    [{ loudnessTarget: "voice", loudnessTargetLufs: -20 }, "voice", -20],
    [{ loudnessTarget: "loud", loudnessTargetLufs: "x" }, "streaming", -14],
  ])("loads %j as %s at %d LUFS", (stored, target, lufs) => {
    expect(sanitizeCatalogSettings(stored)).toMatchObject({ loudnessTarget: target, loudnessTargetLufs: lufs });
  });

  it("keeps each wrong field at its default and survives text that is not JSON", () => {
    const s = sanitizeCatalogSettings({
      destructiveAction: "shred",
      defaultCategories: { dedupe: false, junk: "yes" },
      organize: { archiveRoot: 5, personRoots: [{ rootPath: "/p", personLabel: "Ann" }, { rootPath: "/q" }, "x"] },
    });
    expect(s.destructiveAction).toBe("recycle");
    expect(s.defaultCategories).toMatchObject({ dedupe: false, junk: true });
    expect(s.organize).toMatchObject({ archiveRoot: "", personRoots: [{ rootPath: "/p", personLabel: "Ann" }] });
    localStorage.setItem(CATALOG_SETTINGS_KEY, "{nope");
    expect(loadCatalogSettings().destructiveAction).toBe("recycle");
  });

  it("forms the organize request from trimmed rows, the later row for one root winning", () => {
    const request = organizeRequestFromSettings({
      archiveRoot: " /a ",
      archiveTemplate: "{name}",
      outlierRoot: "",
      personRoots: [
        { rootPath: " /p ", personLabel: "Ann" },
        { rootPath: "", personLabel: "Nobody" },
        { rootPath: "/p", personLabel: " Bea " },
      ],
    });
    expect(request).toEqual({ archiveRoot: "/a", archiveTemplate: "{name}", outlierRoot: "", personMap: { "/p": "Bea" } });
  });

  it.each([
    ["-4", null],
    ["-23.5", -23.5],
    ["-70", -70],
    ["", null],
    ["abc", null],
  ])("the LUFS field applies %s as %s", (text, applied) => expect(typedLufs(text)).toBe(applied));
});

describe("addFoldersToCatalog", () => {
  it("answers blank selections without asking or registering", async () => {
    const { api, calls } = organizeWith({});
    const ask = vi.fn();
    expect(await addFoldersToCatalog([" ", ""], { confirm: ask, organize: api })).toEqual({ added: 0, message: "No folder was selected to add to Vorn Catalog.", cancelled: false });
    expect([ask.mock.calls.length, calls.length]).toEqual([0, 0]);
  });

  it("asks about a whole drive first and registers nothing when refused", async () => {
    const { api, calls } = organizeWith({ catalogRegisterRoot: { root: {} } });
    const ask = vi.fn((_question: string) => false);
    expect(await addFoldersToCatalog(["E:\\", "/m"], { confirm: ask, organize: api })).toMatchObject({ added: 0, cancelled: true, message: "Add to Vorn Catalog cancelled." });
    expect(ask.mock.calls[0][0]).toMatch(/^You selected an entire drive \(E:\\\)\./);
    expect(calls).toEqual([]);
  });

  it("registers every folder and names one by its last segment, several by their count", async () => {
    const { api, sent } = organizeWith({ catalogRegisterRoot: { root: {} } });
    expect((await addFoldersToCatalog([" /home/u/Music/ "], { organize: api })).message).toBe("Added Music to Vorn Catalog. Open Discover when you are ready to index.");
    expect(await addFoldersToCatalog(["/a", "/b"], { organize: api })).toMatchObject({ added: 2, message: "Added 2 folders to Vorn Catalog. Open Discover when you are ready to index." });
    expect(sent("catalogRegisterRoot")).toEqual([{ rootPath: "/home/u/Music/" }, { rootPath: "/a" }, { rootPath: "/b" }]);
    // A folder whose name is not UTF-8 (its token) is named as it shows.
    expect((await addFoldersToCatalog(["vorn-path:/m/Caf%E9"], { organize: api })).message).toBe("Added Caf\uFFFD to Vorn Catalog. Open Discover when you are ready to index.");
  });

  it("lets a failed registration reach the caller", async () => {
    const { api } = organizeWith({ catalogRegisterRoot: (p: { rootPath: string }) => (p.rootPath === "/b" ? Promise.reject(new Error("disk gone")) : { root: {} }) });
    await expect(addFoldersToCatalog(["/a", "/b"], { organize: api })).rejects.toThrow("disk gone");
  });
});

describe("Discover's selection and runs", () => {
  it.each([
    ["an unconfigured empty selection takes every online root", [], false, [], ["/a"]],
    ["a configured selection keeps only registered roots", ["/a", "/gone"], true, [], ["/a"]],
    ["an interrupted scan's roots fill an empty selection", [], false, [{ id: 7, rootPaths: ["/b", "/gone"], filesSeen: 3, lastDir: "/b/x", phase: "catalog-index" }], ["/b"]],
  ])("%s", async (_, paths, configured, scans, expected) => {
    const store = new FlowStore();
    store.setMany({ paths, pathsConfigured: configured });
    const { api } = organizeWith({ catalogListRoots: { roots: [root("/a"), root("/b", false)] }, catalogListScans: { scans } });
    await refreshDiscover(store, api);
    expect(store.get("paths", [])).toEqual(expected);
    if (scans.length) expect(store.get("resumableScan", null)).toMatchObject({ scanId: 7, mode: "catalog-index" });
  });

  it("with no registered roots empties the selection", async () => {
    const store = new FlowStore();
    store.set("paths", ["/a"]);
    await refreshDiscover(store, organizeWith({ catalogListRoots: { roots: [] }, catalogListScans: { scans: [] } }).api);
    expect(store.get("paths", ["x"])).toEqual([]);
  });

  it("drops a removed source and what lies below it, keeping look-alike names", () => {
    const store = new FlowStore();
    store.set("paths", ["d:/music/live", "D:\\Musicals", "D:\\Music\\"]);
    dropRemovedRoot(store, "D:\\Music");
    expect(store.get("paths", [])).toEqual(["D:\\Musicals"]);
  });

  it("an index walk reports truncation only, touches each root with its count, and keeps no stale resumable scan", async () => {
    const store = new FlowStore();
    store.setMany({ paths: ["/Lib"], maxFiles: 1000 });
    const { api, sent } = organizeWith({
      catalogIndexWalk: { cancelled: true, truncated: true, filesIndexed: 1000, filesIndexedByRoot: { "/lib/": 1000 }, scanId: 9 },
      catalogListScans: { scans: [] },
      catalogTouchScan: { root: root("/Lib") },
    });
    expect(await runIndexWalk(store, t, null, api)).toEqual({ truncated: true, notice: "Index hit the 1,000-file limit after 1,000 files." });
    // Kept in the flow too, for Discover shown again after the walk.
    expect(store.get(SCAN_OUTCOME_KEY, null)).toEqual({ truncated: true, notice: "Index hit the 1,000-file limit after 1,000 files." });
    expect(sent("catalogTouchScan")).toEqual([{ rootPath: "/Lib", fileCount: 1000 }]);
    expect(store.get("resumableScan", "x")).toBeNull();
    expect([store.get("isScanning", true), store.get("progress", "x")]).toEqual([false, null]);
    // Only a walk that finished goes on to the duplicate analysis.
    expect(sent("catalogAnalyzeDuplicates")).toEqual([]);
    const finished = organizeWith({ catalogIndexWalk: { cancelled: false, truncated: false, filesIndexed: 3, filesIndexedByRoot: {} }, catalogTouchScan: { root: root("/Lib") }, catalogAnalyzeDuplicates: {} });
    expect((await runIndexWalk(store, t, null, finished.api)).notice).toBe("Indexed 3 files into the library.");
    expect(finished.sent("catalogAnalyzeDuplicates")).toEqual([{}]);
  });

  it("a detector scan writes its own end to the flow, with no screen: a cancelled one opens no review, a finished one is kept, merged when asked, and sent to the catalog", async () => {
    const store = new FlowStore();
    const earlier = result({ files: [{ path: "/lib/old.wav" }], filesScanned: 1 });
    store.setMany({ paths: ["/lib"], scanResult: earlier, categories: { dedupe: true, junk: false, loudness: false, trimSilence: false, metadata: false, rename: false } });
    const scan = (warnings: string[]) =>
      organizeWith({
        scanFolder: result({ warnings, files: [{ path: "/lib/a.wav" }, { path: "/library/b.wav" }] }),
        catalogTouchScan: { root: root("/lib") },
        catalogListScans: { scans: [] },
        catalogIndexScan: {},
        catalogAnalyzeDuplicates: {},
      });
    const stopped = scan(["Scan Cancelled by user"]);
    await runDetectorScan(store, t, null, stopped.api);
    expect([store.get("scanResult", null), store.get(SCAN_REVIEW_PENDING_KEY, null), stopped.sent("catalogIndexScan")]).toEqual([earlier, false, []]);

    store.set("mergeScans", true);
    const done = scan([]);
    expect(await runDetectorScan(store, t, null, done.api)).toEqual({ truncated: false, notice: null });
    await vi.waitFor(() => expect(done.sent("catalogAnalyzeDuplicates")).toHaveLength(1));
    const kept = store.get<CatalogScanResult | null>("scanResult", null);
    expect(kept?.files.map((f) => f.path)).toEqual(["/lib/old.wav", "/lib/a.wav", "/library/b.wav"]);
    expect(store.get(SCAN_REVIEW_PENDING_KEY, false)).toBe(true);
    expect(done.sent("catalogIndexScan")).toEqual([{ paths: ["/lib"], scanResult: kept, merge: true, includeRename: false }]);
    expect(done.sent("catalogTouchScan")).toEqual([{ rootPath: "/lib", fileCount: 1 }]);
    // The next run starts with no outcome and no review to open from the one before.
    const walk = organizeWith({ catalogIndexWalk: new Promise(() => {}) });
    void runIndexWalk(store, t, null, walk.api);
    expect([store.get(SCAN_OUTCOME_KEY, "x"), store.get(SCAN_REVIEW_PENDING_KEY, true)]).toEqual([null, false]);
  });

  it("tells an open review to read the catalog again once the scan is in it, also when storing it failed", async () => {
    // The review opens while the scan is being stored: it read the catalog before the scan was in it.
    const order: string[] = [];
    const onSynced = () => order.push("synced");
    window.addEventListener(CATALOG_SYNCED_EVENT, onSynced);
    try {
      const request = { paths: ["/lib"], scanResult: result(), merge: false, includeRename: false };
      const stored = organizeWith({ catalogIndexScan: () => order.push("stored") && {}, catalogAnalyzeDuplicates: () => order.push("analysed") && {} });
      await syncScanToCatalog(request, stored.api);
      expect(order).toEqual(["stored", "analysed", "synced"]);
      order.length = 0;
      vi.spyOn(console, "error").mockImplementation(() => {});
      await syncScanToCatalog(request, organizeWith({ catalogIndexScan: new Error("disk full") }).api);
      expect(order).toEqual(["synced"]);
    } finally {
      window.removeEventListener(CATALOG_SYNCED_EVENT, onSynced);
      vi.restoreAllMocks();
    }
  });

  it("a stopped scan is recorded and listed as cancelled, not as the earlier scan finished; no late progress stays up", async () => {
    const store = new FlowStore();
    store.setMany({ paths: ["/lib"], scanResult: result({ filesScanned: 40 }), categories: { dedupe: true, junk: false, loudness: false, trimSilence: false, metadata: false, rename: false } });
    const handlers: ((p: unknown) => void)[] = [];
    wireCatalogScanProgress({ on: (_: string, h: (p: unknown) => void) => (handlers.push(h), () => {}) } as unknown as EngineClient, store);
    const stopped = organizeWith({ scanFolder: result({ warnings: ["Scan cancelled by user"], filesScanned: 3 }), catalogTouchScan: { root: root("/lib") }, catalogListScans: { scans: [] } });
    await runDetectorScan(store, t, null, stopped.api);
    handlers[0]({ phase: "dedupe", progress: 0.9, filesSeen: 3, message: "late" });
    expect(store.get("progress", "x")).toBeNull();
    const cleanup = registeredModules.filter((m) => m.id === "cleanup");
    const entry = deriveJobs((id) => (id === "cleanup" ? store : new FlowStore()), cleanup).past.find((e) => e.id === "cleanup.scan");
    expect(entry).toMatchObject({ status: "complete", detail: "Cancelled" });
    expect(runHistory.list()[0]).toMatchObject({ moduleId: "cleanup", route: "/cleanup/discover", status: "cancelled", counts: { done: 3, failed: 0, skipped: 0 } });
  });

  it.each([
    ["the clock read before the scan began", 1_000, 23_376, 0.5, "0 ms", null],
    ["too early to say", 1_500, 0, 0.5, "1.50 s", null],
    ["too little done to say", 10_000, 0, 0.01, "10.00 s", null],
    ["a tenth done after 10 s", 10_000, 0, 0.1, "10.00 s", 90_000],
    ["all done", 30_000, 0, 1, "30.00 s", 0],
  ] as const)("scan clock: %s", (_name, now, startedAt, fraction, elapsed, left) => {
    const ms = scanElapsedMs(startedAt, now);
    expect(durationText(ms)).toBe(elapsed);
    expect(scanTimeLeftMs(ms, fraction)).toBe(left);
  });

  it("a run the engine cannot do says so plainly", async () => {
    const store = new FlowStore();
    store.set("paths", ["/lib"]);
    await runDetectorScan(store, t, null, organizeWith({}).api);
    expect(store.get("error", null)).toBe("This part of Vorn Catalog is not available in this build yet.");
    expect(catalogErrorText(new Error("disk full"), "x", t)).toBe("disk full");
  });

  it.each([
    ["", 100000],
    ["0", 100000],
    ["abc", 100000],
    ["-5", 1],
    ["250", 250],
    ["9000000", 5000000],
  ])("Max files %j is stored as %d", (text, n) => expect(maxFilesFromText(text)).toBe(n));

  describe("cancel", () => {
    let notices: ShellNotification[] = [];
    let off = () => {};
    beforeEach(() => {
      notices = [];
      off = subscribeNotifications((n) => notices.push(n));
    });
    afterEach(() => off());

    it("holds the cancelling message against later progress events, and says when the cancel failed", async () => {
      const store = new FlowStore();
      const handlers: ((p: unknown) => void)[] = [];
      wireCatalogScanProgress({ on: (_: string, h: (p: unknown) => void) => (handlers.push(h), () => {}) } as unknown as EngineClient, store);
      store.set("isScanning", true);
      handlers[0]({ phase: "dedupe", progress: 0.4, filesSeen: 12, message: "hashing" });
      await cancelRun(store, t, organizeWith({ cancelScan: {} }).api);
      handlers[0]({ phase: "dedupe", progress: 0.5, filesSeen: 13, message: "still hashing" });
      expect(store.get("progress", null)).toEqual({ phase: "dedupe", progress: 0.4, filesSeen: 12, message: "Cancelling - stopping in-flight probes…" });

      await cancelRun(store, t, organizeWith({ cancelScan: new Error("pipe closed") }).api);
      expect(store.get("isCancelling", true)).toBe(false);
      expect(notices.map((n) => [n.source, n.message])).toEqual([["cleanup-scan", "Could not cancel the scan. It will continue until it finishes on its own."]]);
    });
  });

  it("merges a later scan: findings by path take the later, clusters by id keep the earlier", () => {
    const cluster = (id: string, strategy: string): DuplicateCluster => ({ id, kind: "audio", strategy, members: [] });
    const merged = mergeScanResults(
      result({ files: [{ path: "/a" }], clusters: [cluster("c1", "old")], junk: [{ path: "/a", kind: "x", confidence: 0.1, reasons: ["old"] }], warnings: ["w1"], truncated: true }),
      result({ files: [{ path: "/a" }, { path: "/b" }], clusters: [cluster("c1", "new"), cluster("c2", "new")], junk: [{ path: "/a", kind: "x", confidence: 0.9, reasons: ["new"] }], warnings: ["w1", "w2"] }),
    );
    expect(merged.clusters.map((c) => `${c.id}:${c.strategy}`)).toEqual(["c1:old", "c2:new"]);
    expect(merged.junk[0].reasons).toEqual(["new"]);
    expect([merged.filesScanned, merged.durationMs, merged.truncated, merged.warnings]).toEqual([2, 20, true, ["w1", "w2"]]);
  });
});

describe("applying duplicates", () => {
  const clusters: DuplicateCluster[] = [
    { id: "g1", kind: "audio", strategy: "exact", members: [{ path: "/a/1.wav" }, { path: "/b/1.wav" }, { path: "/c/1.wav" }], recommendedKeepIndex: 1 },
    { id: "g2", kind: "image", strategy: "exact", members: [{ path: "/a/2.png" }, { path: "/b/2.png" }] },
  ];

  it("sends one action per group with the chosen keeper and the holding folder for moves", () => {
    const decisions = { ...initialDecisions(clusters, "recycle"), g2: { keepPath: "/b/2.png", disposition: "move" as const } };
    expect(dedupeActions(clusters, decisions, "/hold")).toEqual([
      { type: "recycle-others", clusterId: "g1", keepPath: "/b/1.wav" },
      { type: "move-others", clusterId: "g2", keepPath: "/b/2.png", destDir: "/hold" },
    ]);
  });

  it("keeps in the review a group whose copies failed, and only the files gone count as done", async () => {
    const actions = dedupeActions(clusters, initialDecisions(clusters, "delete"), "");
    const losers = dedupeLosers(clusters, actions);
    const stillThere = new Set(["/c/1.wav"]);
    const gone = await pathsGone([...losers.values()].flat(), { failed: 1, skipped: 0 }, async (p) => stillThere.has(p));
    expect([...gone].sort()).toEqual(["/a/1.wav", "/b/2.png"]);
    expect([...clustersDone(losers, gone)]).toEqual(["g2"]);
    // Without a failure or a skip the engine's answer is taken as it stands: nothing is looked up.
    const look = vi.fn();
    expect((await pathsGone(["/x"], { failed: 0, skipped: 0 }, look)).has("/x")).toBe(true);
    expect(look).not.toHaveBeenCalled();
  });

  it("takes the engine's word for what went, also for a name the page holds as the engine's token", async () => {
    const token = "vorn-path:/lib/caf%E9.tmp";
    const look = vi.fn(async () => true);
    const gone = await pathsGone([token, "/lib/locked.tmp"], { failed: 1, skipped: 0, removedPaths: [token] }, look);
    expect([...gone]).toEqual([token]);
    expect(look).not.toHaveBeenCalled();
  });
});

describe("the plan", () => {
  const row = (id: string, action: string, over: Partial<CatalogPlanRow> = {}): CatalogPlanRow => ({ id, kind: "rename", action, sourcePath: `/s/${id}`, riskLevel: "low", undoAvailable: true, reason: "", ...over });
  // Every match volume and trim silence row staged, as the user would after ticking them all.
  const everything = (rows: CatalogPlanRow[]) => new Set(rows.filter(isStageable).map((r) => stageKey(r.action, r.sourcePath)));

  it.each([
    [[], "0 actions staged"],
    [[row("1", "move", { destinationPath: "/d/1" })], "1 organize move staged"],
    [[row("1", "move", { destinationPath: "/d/1" }), row("2", "review", { destinationPath: "/d/2" }), row("3", "normalize")], "2 organize moves, and match volume on 1 file staged"],
    [[row("1", "move"), row("3", "normalize"), row("4", "normalize"), row("5", "trim_silence")], "match volume on 2 files, and trim silence on 1 file staged"],
  ])("sums up %j", (rows, text) => expect(stagedSummary(planStaging(rows, everything(rows)), t)).toBe(text));

  it("holds only the findings the user staged, by action and file", () => {
    const rows = [row("1", "move", { destinationPath: "/d/1" }), row("n1", "normalize"), row("n2", "normalize"), row("t1", "trim_silence", { sourcePath: "/s/n1" })];
    // Open loudness findings alone stage nothing: the catalog proposes them, the user chooses.
    expect(planStaging(rows, new Set()).staged).toBe(1);
    expect(stagedSummary(planStaging(rows.slice(1), new Set()), t)).toBe("0 actions staged");
    // A file staged for match volume is not staged for trimming, and a key of a row no longer planned counts for nothing.
    const st = planStaging(rows, new Set([stageKey("normalize", "/s/n1"), stageKey("normalize", "/s/gone")]));
    expect(st.normalize.map((r) => r.id)).toEqual(["n1"]);
    expect(st.trim).toEqual([]);
    expect(st.staged).toBe(2);
  });

  it("sums up in the user's language, with each count's own plural", () => {
    const rows = [row("1", "move", { destinationPath: "/d/1" }), row("2", "move", { destinationPath: "/d/2" }), row("3", "normalize")];
    const de: Translator = (key, values) => translate("de", key, values);
    expect(stagedSummary(planStaging(rows, everything(rows)), de)).toBe("Vorgemerkt: 2 Verschiebungen zum Organisieren und Lautstärke angleichen bei 1 Datei");
  });

  it("moves a keeper without an item id and marks only inbox rows; a failed step keeps the journals before it", async () => {
    const rows = [row("keeper:1", "move", { kind: "keeper", destinationPath: "/d/k" }), row("i2", "move", { destinationPath: "/d/2" }), row("n1", "normalize")];
    const { api, sent } = organizeWith({
      applyLoudness: { ok: 1, failed: 0, skipped: 0, undoJournalPath: "/j/loud", results: [{ path: "/s/n1", ok: true }] },
      catalogApplyPlan: { applied: 2, failed: 0, skipped: 0, undoJournalPath: "/j/moves", errors: ["a", "b", "c", "d"] },
      catalogMarkApplied: {},
    });
    const outcome = await applyPlan(planStaging(rows, everything(rows)), { t, ask: async () => true, onStep: () => {}, organize: api, listen: () => () => {} });
    expect(sent("catalogApplyPlan")).toEqual([{ moves: [{ sourcePath: "/s/keeper:1", destinationPath: "/d/k" }, { sourcePath: "/s/i2", destinationPath: "/d/2", itemId: "i2" }] }]);
    expect(sent("catalogMarkApplied")).toEqual([{ appliedPaths: ["/s/n1"] }, { itemIds: ["i2"] }]);
    expect(outcome).toMatchObject({ applied: 3, journals: ["/j/loud", "/j/moves"], recoveryErrors: ["a", "b", "c"], error: null });

    const failing = organizeWith({ applyLoudness: { ok: 1, failed: 0, skipped: 0, undoJournalPath: "/j/loud", results: [] }, catalogApplyPlan: new Error("disk full"), catalogMarkApplied: {} });
    const failed = await applyPlan(planStaging(rows, everything(rows)), { t, ask: async () => true, onStep: () => {}, organize: failing.api, listen: () => () => {} });
    expect(failed).toMatchObject({ journals: ["/j/loud"], error: "disk full" });
    expect(await applyPlan(planStaging(rows, everything(rows)), { t, ask: async () => false, onStep: () => {}, organize: failing.api })).toBeNull();
  });

  it("sends for metadata only the fields at or above the floor", () => {
    const proposals = [
      { path: "/a.mp3", meanConfidence: 0.7, warnings: [], diffs: [{ field: "artist", current: null, proposed: "A", confidence: 0.9, reason: "" }, { field: "year", current: "1", proposed: null, confidence: 0.5, reason: "" }] },
      { path: "/b.mp3", meanConfidence: 0.3, warnings: [], diffs: [{ field: "title", current: null, proposed: "B", confidence: 0.3, reason: "" }] },
    ];
    expect(metadataFixes(proposals, 0.8)).toEqual([{ path: "/a.mp3", fields: { artist: "A" } }]);
    expect(metadataFixes(proposals, 0.5)[0].fields).toEqual({ artist: "A", year: null });
  });
});
