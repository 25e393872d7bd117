import { describe, expect, it, vi } from "vitest";
import { loadLocale, translate, type Locale, type Translator, type TranslationKey } from "../services/i18n";
import { findingMessage, findingTitle } from "./findings-panel";
import { applyConflictPolicies, decideRow, needsConflictPrompt, pendingConflictCount } from "./conflicts";
import {
  applyOverridesToRows,
  applyScopedPatch,
  deferOverridesForExcluded,
  encodingOverrideKey,
  encodingScopeCounts,
  removeOverridesForFormat,
  withoutOverridesOfChangedQualities,
  skipJunkDirectoriesRequest,
  takeConvertSourceHandoff,
  CONVERT_SOURCE_HANDOFF_KEY,
} from "./overrides";
import { createLatestWinsQueue } from "./preview-queue";
import {
  outputStepHint,
  restoredWizardStep,
  reviewStepHint,
  runInterruptionFromFatal,
  resultsInterruption,
  sourceStepHint,
  wizardStepCaption,
  wizardStepIndex,
  type ReviewRow,
} from "./records";
import { folderScanEstimate, folderScanProgressPercent, folderScanStatusText, guessPathKind, mapWithConcurrency, refusedInputsText, resolveDroppedPathKinds, splitByFormat, sourceEntry } from "./sources";

const row = (id: string, inputFile: string, outputFile: string, conflictKind: ReviewRow["conflictKind"], decision = "pending"): ReviewRow => ({
  id,
  inputFile,
  outputFile,
  outputFormat: "mp3",
  conflictKind,
  decision,
});

describe("step model", () => {
  it.each([
    ["review", "simple", 0],
    ["review", "advanced", 2],
    ["confirm", "advanced", 2],
    ["results", "simple", 2],
    ["bogus", "advanced", 0],
  ] as const)("index of %s in %s mode is %i", (step, mode, index) => {
    expect(wizardStepIndex(step, mode)).toBe(index);
  });

  it.each([
    ["progress", "advanced", "Step 4 of 4 · Converting…"],
    ["setup-output", "simple", "Step 2 of 3 · Output"],
    ["confirm", "simple", "Step 1 of 3 · Source"],
  ] as const)("caption of %s in %s mode", (step, mode, caption) => {
    expect(wizardStepCaption(step, mode)).toBe(caption);
  });

  it("gives the next-button hints in their order", () => {
    expect(sourceStepHint(0, true, "pictures")).toBe("Scanning your folders for supported images…");
    expect(sourceStepHint(0, false, "video")).toBe("Add at least one supported video file to continue.");
    expect(sourceStepHint(0, false, "pictures")).toBe("Add at least one supported image file to continue.");
    expect(sourceStepHint(0, true, "audio")).toBe("Scanning your folders for supported audio…");
    expect(sourceStepHint(3, false, "audio")).toBeNull();
    expect(outputStepHint("", false, true)).toBeNull();
    expect(outputStepHint(" ", false, false)).toBe("Choose an output folder and an output format to continue.");
    expect(outputStepHint("", true, false)).toBe("Choose an output folder to continue.");
    expect(outputStepHint("/out", false, false)).toBe("Choose an output format to continue.");
    const clear = { isBusy: false, isPreparing: false, isApplyingConflictDecision: false, isEmpty: false, pendingConflictCount: 0, needsDiskAck: false, needsRowFailureResolution: false, hasBlocker: false };
    expect(reviewStepHint(clear)).toBeNull();
    expect(reviewStepHint({ ...clear, isBusy: true, isPreparing: true })).toBeNull();
    expect(reviewStepHint({ ...clear, isEmpty: true, pendingConflictCount: 2 })).toBe("No files are ready to convert.");
    expect(reviewStepHint({ ...clear, pendingConflictCount: 1, needsDiskAck: true })).toBe("Overwrite, rename, or skip each pending conflict before starting.");
    expect(reviewStepHint({ ...clear, needsDiskAck: true, hasBlocker: true })).toBe("Review the disk space warning before starting.");
    expect(reviewStepHint({ ...clear, hasBlocker: true })).toBe("Resolve the issues listed above before starting.");
  });

  it("restores confirm as review and a finished-off progress as the source step", () => {
    expect(restoredWizardStep("confirm", 0, 0)).toBe("review");
    expect(restoredWizardStep("progress", 0, 0)).toBe("setup-source");
    expect(restoredWizardStep("progress", 0, 5)).toBe("review");
    expect(runInterruptionFromFatal("helper died", true)).toEqual({});
    expect(runInterruptionFromFatal("helper died", false)).toEqual({ interruptedReason: "background-helper", fatalMessage: "helper died" });
    // The results screen of a run that ended with only an error: the classified reason where there is one.
    expect(resultsInterruption(null, "helper died")).toEqual({ interruptedReason: "background-helper", fatalMessage: "helper died" });
    expect(resultsInterruption(null, "Insufficient disk space on the output drive")).toMatchObject({ interruptedReason: "disk-space" });
    expect(resultsInterruption(null, null)).toEqual({});
    // Before any run started (a file-manager job with nothing to convert) no helper stopped: only the text.
    expect(resultsInterruption(null, "No supported video files to convert to mp4.", false)).toEqual({ fatalMessage: "No supported video files to convert to mp4." });
    expect(resultsInterruption(null, "Insufficient disk space on the output drive", false)).toMatchObject({ interruptedReason: "disk-space" });
    expect(resultsInterruption({ summary: { totalCount: 2, completedCount: 1, failedCount: 0, skippedCount: 1, jobStartTime: "" }, rows: [], hasMore: false, cancelled: true }, "ignored")).toMatchObject({ interruptedReason: "cancel" });
  });
});

describe("conflict policies", () => {
  const rows = [
    row("a", "C:\\in\\a.flac", "C:\\out\\song.mp3", "existing-output"),
    row("b", "C:\\in\\b.flac", "C:\\out\\b.mp3", "none", "overwrite"),
    row("c", "C:\\out\\c.mp3", "C:\\out\\c.mp3", "same-type-in-place"),
    row("d", "C:\\in\\d.flac", "C:\\out\\d.mp3", "duplicate-in-batch"),
    row("e", "C:\\in\\e.flac", "C:\\out\\e.mp3", "existing-output"),
  ];

  it("renames each to its lowest free number, not its row's position, and leaves decided rows alone under ask", () => {
    const out = applyConflictPolicies(rows, "ask", "rename");
    expect(out.map((r) => [r.outputFile, r.decision])).toEqual([
      ["C:\\out\\song-copy(1).mp3", "rename"],
      ["C:\\out\\b.mp3", "overwrite"],
      ["C:\\out\\c-copy(1).mp3", "rename"],
      ["C:\\out\\d-copy(1).mp3", "rename"],
      ["C:\\out\\e-copy(1).mp3", "rename"],
    ]);
    expect(rows[0].decision).toBe("pending");
    // Two outputs of one name count on from each other.
    const twice = [row("p", "/in/a.flac", "/out/a.mp3", "existing-output"), row("q", "/in/x/a.flac", "/out/a.mp3", "duplicate-in-batch")];
    expect(applyConflictPolicies(twice, "rename", "rename").map((r) => r.outputFile)).toEqual(["/out/a-copy(1).mp3", "/out/a-copy(2).mp3"]);
    expect(decideRow(rows, "e", "rename")[4].outputFile).toBe("C:\\out\\e-copy(1).mp3");
  });

  it.each([
    ["overwrite", "skip", ["overwrite", "overwrite", "skip", "overwrite", "overwrite"]],
    ["skip", "overwrite", ["skip", "overwrite", "pending", "skip", "skip"]],
  ])("conflict %s, self-convert %s", (policy, self, decisions) => {
    expect(applyConflictPolicies(rows, policy, self).map((r) => r.decision)).toEqual(decisions);
  });

  it("never reuses a copy name taken on disk or by another output of the batch", () => {
    const batch = [
      row("x", "/in/a.flac", "/out/a.mp3", "existing-output"),
      row("y", "/in/a.wav", "/out/a-copy(2).mp3", "none", "overwrite"),
    ];
    const onDisk = new Set(["/out/a-copy(1).mp3", "/out/a-copy(3).mp3"]);
    const out = applyConflictPolicies(batch, "rename", "rename", { existsOnDisk: (p) => onDisk.has(p) });
    expect(out[0].outputFile).toBe("/out/a-copy(4).mp3");
    expect(decideRow(batch, "x", "rename", { existsOnDisk: (p) => onDisk.has(p) })[0].outputFile).toBe("/out/a-copy(4).mp3");
  });

  it("never plans an output over its own source, whatever the policy", () => {
    const selfWrite = [row("s", "/m/a.mp3", "/m/A.mp3".toLowerCase(), "existing-output"), row("t", "/m/b.mp3", "/m/b.mp3", "none", "overwrite")];
    const out = applyConflictPolicies(selfWrite, "overwrite", "overwrite");
    expect(out.map((r) => [r.decision, r.conflictKind])).toEqual([
      ["pending", "same-type-in-place"],
      ["pending", "same-type-in-place"],
    ]);
    expect(needsConflictPrompt(selfWrite, "overwrite", "ask")).toBe(true);
    expect(pendingConflictCount(selfWrite)).toBe(2);
    expect(decideRow(selfWrite, "s", "overwrite")[0]).toBe(selfWrite[0]);
    expect(applyConflictPolicies(selfWrite, "overwrite", "skip").map((r) => r.decision)).toEqual(["skip", "skip"]);
  });

  it("stops for review only on the exact ask value of the governing policy", () => {
    const existing = [row("a", "/i/a", "/o/a", "existing-output")];
    expect(needsConflictPrompt(existing, "prompt", "ask")).toBe(false);
    expect(needsConflictPrompt(existing, "ask", "rename")).toBe(true);
    expect(needsConflictPrompt([row("a", "/i/a", "/o/a", "existing-output", "skip")], "ask", "ask")).toBe(false);
    expect(needsConflictPrompt([row("d", "/i/d", "/o/d", "duplicate-in-batch")], "rename", "ask")).toBe(false);
  });
});

describe("folder scans and drops", () => {
  it.each([
    [null, 60_000, 4 + 28 * (1 - Math.exp(-1))],
    [{ inputPath: "/a", filesFound: 35, phase: "walking" }, 0, 40],
    [{ inputPath: "/a", filesFound: 60, phase: "probing" }, 20_000, 94],
    [{ inputPath: "/a", filesFound: 100_000, phase: "probing" }, 600_000, 97],
  ])("estimate of %j after %i ms", (progress, elapsed, expected) => {
    expect(folderScanEstimate(progress, elapsed)).toBeCloseTo(expected, 5);
  });

  it("weighs done folders and caps the percent below 100 until all are done", () => {
    const scans = { "/a": { state: "ready" as const, count: 3 }, "/b/": { state: "error" as const, message: "x" } };
    expect(folderScanProgressPercent(["/a", "/b", "/c"], scans, null, 0)).toBeCloseTo(200 / 3 + 2, 5);
    expect(folderScanProgressPercent(["/a", "/b"], scans)).toBe(100);
    expect(folderScanProgressPercent(["/c"], {}, { inputPath: "/c", filesFound: 1e9, phase: "probing" }, 1e9)).toBe(97);
  });

  it.each([
    [["/m/One", "/m/Two"], {}, null, 500, "Folder 1 of 2 · One"],
    [["/m/One"], {}, { inputPath: "/m/One/", filesFound: 1, phase: "walking", message: "/m/One/x/y.flac" }, 125_000, "1 file found · y.flac · 2m 5s"],
    [["/m/One", "/m/Two"], { "/m/One": { state: "ready", count: 1200 } }, { inputPath: "/m/Two", filesFound: 3, phase: "probing" }, 42_000, "Folder 2 of 2 · 1,203 files found · checking unusual file types · 42s"],
    [[], {}, null, undefined, "Looking for supported audio in your folders."],
  ] as const)("status text %#", (folders, scans, live, elapsed, text) => {
    expect(folderScanStatusText(folders, scans, "audio", live, elapsed)).toBe(text);
  });

  it("says the scan's state in the user's language, the engine's phase by its code", () => {
    const de = (key: TranslationKey, values?: Record<string, string | number>) => translate("de", key, values);
    const live = { inputPath: "/m/Two", filesFound: 3, phase: "probing" };
    expect(folderScanStatusText(["/m/One", "/m/Two"], { "/m/One": { state: "ready", count: 1 } }, "pictures", live, 42_000, de)).toBe(
      "Ordner 2 von 2 · 4 Dateien gefunden · ungewöhnliche Dateitypen werden geprüft · 42s",
    );
    expect(folderScanStatusText([], {}, "pictures", null, undefined, de)).toBe("Unterstützte Bilder werden in Ihren Ordnern gesucht.");
  });

  it.each([
    [0, 5, 1],
    [2.9, 5, 2],
    [8, 3, 3],
    [Number.NaN, 4, 1],
  ])("mapWithConcurrency with limit %s over %i items runs at most %i at once", async (limit, count, most) => {
    let inFlight = 0;
    let peak = 0;
    const out = await mapWithConcurrency(Array.from({ length: count }, (_, i) => i), limit, async (i) => {
      inFlight += 1;
      peak = Math.max(peak, inFlight);
      await new Promise((r) => setTimeout(r, count - i));
      inFlight -= 1;
      return i * 10;
    });
    expect(peak).toBe(most);
    expect(out).toEqual(Array.from({ length: count }, (_, i) => i * 10));
  });

  it("rejects on the first failure and never calls the worker for no items", async () => {
    const worker = vi.fn(async () => 1);
    expect(await mapWithConcurrency([], 3, worker)).toEqual([]);
    expect(worker).not.toHaveBeenCalled();
    await expect(mapWithConcurrency([1, 2], 2, async (i) => { if (i === 2) throw new Error("boom"); return i; })).rejects.toThrow("boom");
  });

  it("classifies dropped paths by stat, falling back to the name", async () => {
    expect(guessPathKind("/m/Album.flac/")).toBe("file");
    expect(guessPathKind("C:\\m\\Albums")).toBe("folder");
    const statPath = async (p: string) => {
      if (p === "/broken.d") throw new Error("denied");
      return { isDirectory: p === "/dir.with.dot" };
    };
    const entries = await resolveDroppedPathKinds(["/dir.with.dot", "/noext", "/broken.d"], statPath);
    expect(entries).toEqual([
      { kind: "folder", path: "/dir.with.dot", displayName: "dir.with.dot" },
      { kind: "file", path: "/noext", displayName: "noext" },
      { kind: "file", path: "/broken.d", displayName: "broken.d" },
    ]);
    expect((await resolveDroppedPathKinds(["/a/Albums"], null))[0].kind).toBe("folder");
  });
});

describe("inputs of other formats", () => {
  it("keeps folders and files of the converter's formats, whatever the case of the extension", () => {
    const added = [sourceEntry("file", "/m/a.WAV"), sourceEntry("folder", "/m/album.png"), sourceEntry("file", "/m/b.png"), sourceEntry("file", "/m/wav")];
    const { kept, refused } = splitByFormat(added, [".wav", ".flac"]);
    expect(kept.map((e) => e.path)).toEqual(["/m/a.WAV", "/m/album.png"]);
    expect(refused).toEqual(["/m/b.png", "/m/wav"]);
  });

  it.each([
    [["/p/photo.png"], "Not added: photo.png. This converter takes only WAV and MP3 files."],
    [["/p/photo.png", "C:\\v\\clip.mp4"], "Not added: photo.png and clip.mp4. This converter takes only WAV and MP3 files."],
    [["/a.png", "/b.png", "/c.png", "/d.png", "/e.png"], "Not added: a.png, b.png, c.png and 2 more. This converter takes only WAV and MP3 files."],
    [[], ""],
  ])("names the files left out: %j", (paths, sentence) => {
    expect(refusedInputsText(paths, ["WAV", "MP3"])).toBe(sentence);
  });
});

describe("encoding overrides and the hand-off", () => {
  const plan = [
    { id: "1", inputFile: "C:\\Music\\A.FLAC", outputFormat: "mp3", q: 0 },
    { id: "2", inputFile: "C:\\Music\\b.flac", outputFormat: "flac", q: 0 },
    { id: "3", inputFile: "C:\\Other\\c.flac", outputFormat: "mp3", q: 0 },
  ];
  const patch = (r: (typeof plan)[number]) => ({ ...r, q: 9 });
  const folderKey = "c:/music";

  it.each([
    ["row", ["1"]],
    ["folder", ["1"]],
    ["selected", ["1", "3"]],
    ["all", ["1", "3"]],
    ["unselected", []],
    ["this-file", []],
  ])("scope %s patches rows %j", (scope, changed) => {
    const out = applyScopedPatch(plan, { scope, rowId: "1", outputFormat: "mp3", folderKey, patch });
    expect(out.filter((r) => r.q === 9).map((r) => r.id)).toEqual(changed);
  });

  it("counts and parks per scope", () => {
    const excluded = ["C:\\Music\\x.flac", "C:\\Else\\y.flac"];
    expect(encodingScopeCounts({ targetInputFile: plan[0].inputFile, outputFormat: "mp3", planRows: plan, excludedPaths: excluded })).toEqual({
      row: 1, folder: 2, selected: 2, unselected: 2, all: 4,
    });
    expect(encodingOverrideKey("C:\\Music\\A.FLAC", "mp3")).toBe("c:/music/a.flac::mp3");
    expect(encodingOverrideKey("/Music/A.FLAC", "mp3")).toBe("/Music/A.FLAC::mp3");
    const parked = deferOverridesForExcluded(new Map(), { scope: "folder", targetInputFile: plan[0].inputFile, excludedPaths: excluded, outputFormat: "mp3", encoding: 7 });
    expect([...parked.keys()]).toEqual(["c:/music/x.flac::mp3"]);
    const all = deferOverridesForExcluded(parked, { scope: "unselected", targetInputFile: "", excludedPaths: excluded, outputFormat: "flac", encoding: 5 });
    expect(all.size).toBe(3);
    expect([...removeOverridesForFormat(all, "mp3").keys()]).toEqual(["c:/music/x.flac::flac", "c:/else/y.flac::flac"]);
    expect(deferOverridesForExcluded(all, { scope: "all", targetInputFile: "", excludedPaths: excluded, outputFormat: "flac", encoding: null }).size).toBe(1);
    const back = applyOverridesToRows(plan, new Map([["c:/other/c.flac::mp3", 4]]), (r, q) => ({ ...r, q: q as number }));
    expect(back.map((r) => r.q)).toEqual([0, 0, 4]);
  });

  it("a type's batch quality changed drops that type's single-file qualities and no other's", () => {
    const parked = new Map<string, unknown>([["/in/a.jpg::jpeg", { qualityValue: 20 }], ["/in/b.png::png", { qualityValue: 9 }]]);
    const before = { qualityByFormat: { jpeg: { preset: "high", qualityValue: 85 }, png: { preset: "high", qualityValue: 6 } } };
    expect(withoutOverridesOfChangedQualities(parked, before, { qualityByFormat: { ...before.qualityByFormat } })).toBe(parked);
    const jpegTo4 = withoutOverridesOfChangedQualities(parked, before, { qualityByFormat: { ...before.qualityByFormat, jpeg: { preset: "custom", qualityValue: 4 } } });
    expect([...jpegTo4.keys()]).toEqual(["/in/b.png::png"]);
    // A format that gains its first batch quality counts as changed too.
    expect([...withoutOverridesOfChangedQualities(parked, { qualityByFormat: {} }, { qualityByFormat: { png: 1 } }).keys()]).toEqual(["/in/a.jpg::jpeg"]);
  });

  it("takes a hand-off once and keeps only clean paths", () => {
    sessionStorage.setItem(CONVERT_SOURCE_HANDOFF_KEY, JSON.stringify({ paths: ["/a.flac", "", 3], replace: "true", note: "n" }));
    expect(takeConvertSourceHandoff()).toEqual({ paths: ["/a.flac"], replace: false, note: "n" });
    expect(takeConvertSourceHandoff()).toBeNull();
    sessionStorage.setItem(CONVERT_SOURCE_HANDOFF_KEY, "{not json");
    expect(takeConvertSourceHandoff()).toBeNull();
    expect(sessionStorage.getItem(CONVERT_SOURCE_HANDOFF_KEY)).toBeNull();
    expect(skipJunkDirectoriesRequest(undefined)).toEqual({});
    expect(skipJunkDirectoriesRequest(false)).toEqual({ skipJunkDirectories: false });
  });
});

describe("latest-wins preview queue", () => {
  function deferred() {
    let resolve!: (ok: boolean) => void;
    let reject!: (e: unknown) => void;
    const promise = new Promise<boolean>((res, rej) => { resolve = res; reject = rej; });
    return { promise, resolve, reject };
  }
  const flush = () => new Promise((r) => setTimeout(r, 0));

  function setup() {
    const calls = new Map<string, ReturnType<typeof deferred>>();
    const requested: string[] = [];
    const committed: string[] = [];
    const queued: boolean[] = [];
    const queue = createLatestWinsQueue<string>(
      () => ({
        request: (item) => { requested.push(item); const d = deferred(); calls.set(item, d); return d.promise; },
        onCommitted: (item) => committed.push(item),
      }),
      (q) => queued.push(q),
    );
    return { queue, calls, requested, committed, queued };
  }

  it("requests the first and the newest change and commits only the newest", async () => {
    const q = setup();
    q.queue.enqueue("A");
    q.queue.enqueue("B");
    q.queue.enqueue("C");
    q.calls.get("A")!.resolve(true);
    await flush();
    expect(q.requested).toEqual(["A", "C"]);
    q.calls.get("C")!.resolve(true);
    await flush();
    expect(q.committed).toEqual(["C"]);
    expect(q.queued).toEqual([true, false]);
  });

  it("goes on after a failed request and ignores a cancelled one", async () => {
    const q = setup();
    q.queue.enqueue("A");
    q.queue.enqueue("B");
    q.calls.get("A")!.reject(new Error("x"));
    await flush();
    expect(q.requested).toEqual(["A", "B"]);
    q.queue.cancelQueued();
    q.queue.enqueue("D");
    expect(q.requested).toEqual(["A", "B", "D"]);
    q.calls.get("B")!.resolve(true);
    q.calls.get("D")!.resolve(true);
    await flush();
    expect(q.committed).toEqual(["D"]);
  });
});

describe("finding titles in the user's language", () => {
  // The engines' findings of channels mixed down and of HDR made SDR read as what happens, not as their codes.
  it.each([
    ["en", "channels-mixed-down", "Channels will be mixed down"],
    ["de", "channels-mixed-down", "Kanäle werden heruntergemischt"],
    ["en", "hdr-signalling-changed", "HDR signalling may change"],
    ["fr", "hdr-signalling-changed", "La signalisation HDR peut changer"],
  ])("%s %s", async (locale, code, title) => {
    await loadLocale(locale as Locale);
    expect(findingTitle(code, (key, values) => translate(locale, key, values))).toBe(title);
  });
});

describe("finding sentences in the user's language", () => {
  const base = { severity: "warning" as const, path: "/photos/Küste & Meer/spinner.gif" };
  it.each([
    ["en", { code: "animation-lost", count: 3 }, "spinner.gif is animated (3 frames): only its first frame is converted."],
    ["de", { code: "animation-lost", count: 3 }, "spinner.gif ist animiert (3 Bilder): Nur das erste Bild wird konvertiert."],
    ["en", { code: "pages-lost", count: 4 }, "spinner.gif has 4 pages: only its first page is converted."],
    // The output that loses the frames or pages is named: the file's outputs in other formats keep them.
    ["en", { code: "animation-lost", count: 40, format: "AVIF" }, "spinner.gif is animated (40 frames): its AVIF output keeps only the first frame."],
    ["de", { code: "animation-lost", count: 40, format: "PNG" }, "spinner.gif ist animiert (40 Bilder): Die PNG-Ausgabe behält nur das erste Bild."],
    ["en", { code: "pages-lost", count: 4, format: "JPEG" }, "spinner.gif has 4 pages: its JPEG output keeps only the first page."],
    ["en", { code: "alpha-channel-lost", format: "JPEG" }, "spinner.gif has transparency that JPEG cannot keep: transparent parts become white."],
    ["fr", { code: "alpha-channel-lost", format: "JPEG" }, "spinner.gif a une transparence que JPEG ne peut pas garder : les parties transparentes deviennent blanches."],
    // A finding kept from before the engine sent its values still reads whole.
    ["en", { code: "animation-lost" }, "spinner.gif is animated: only its first frame is converted."],
  ])("%s %j", async (locale, f, sentence) => {
    await loadLocale(locale as Locale);
    const t: Translator = (key, values) => translate(locale, key, values);
    expect(findingMessage({ ...base, message: "engine's own words", ...f }, undefined, t)).toBe(sentence);
  });
});
