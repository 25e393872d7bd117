import { describe, expect, it, vi } from "vitest";
import { FlowStore } from "../../flows/flow-store";
import { applyConflictPolicies } from "../../wizard/conflicts";
import { writeRunEnds } from "../../wizard/convert-flow/held-engines";
import type { ReviewRow } from "../../wizard/records";
import { INLINE_PLAN_ROWS, picturesConvertEngine, type PictureEngineClient, type PictureEngineOptions, type PictureOperation } from "./convert-engine";
import { defaultPictureAdvancedSettings, defaultPictureEncoding, normalizePictureEncoding, type PictureAdvancedSettings } from "./formats";
import { picturesRouteKind } from "./module-shell";
import { DEFAULT_PICTURE_CONVERT_SETTINGS } from "./settings";

const engineRow = (id: string, input: string, output: string, extra: Record<string, unknown> = {}) => ({
  id,
  input: { path: input, format: "jpeg", width: 64, height: 48 },
  outputFile: output,
  outputFormat: "webp",
  conflictKind: "none",
  decision: "convert",
  ...extra,
});

function fixture(operation: PictureOperation = "convert", answers: Record<string, unknown> = {}) {
  const handlers = new Map<string, (p: unknown) => void>();
  const client = {
    send: vi.fn(async (command: string, _payload: unknown) => {
      if (command in answers) {
        const a = answers[command];
        if (a instanceof Error) throw a;
        return a;
      }
      return {};
    }),
    on: vi.fn((event: string, handler: (p: unknown) => void) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    }),
  };
  let advanced: PictureAdvancedSettings = defaultPictureAdvancedSettings();
  const engine = picturesConvertEngine(client as unknown as PictureEngineClient, {
    operation,
    advanced: () => advanced,
    settings: () => ({ ...DEFAULT_PICTURE_CONVERT_SETTINGS, maxConcurrentEncoders: 3 }),
    listFolder: async (folder) => (folder === "/out" ? ["/out/a.webp", "/out/a-copy(1).webp"] : []),
    guardedRun: (send) => send(),
    controls: {
      pauseConversion: (p?: unknown) => client.send("pause_conversion", p ?? {}),
      resumeConversion: (p?: unknown) => client.send("resume_conversion", p ?? {}),
      cancelConversion: (p?: unknown) => client.send("cancel_conversion", p ?? {}),
    } as PictureEngineOptions["controls"],
  });
  const events: [string, unknown][] = [];
  engine.onEvent((event, payload) => events.push([event, payload]));
  return { client, engine, events, handlers, setAdvanced: (a: PictureAdvancedSettings) => (advanced = a) };
}

const sent = (client: { send: { mock: { calls: unknown[][] } } }, command: string) =>
  client.send.mock.calls.filter((c) => c[0] === command).map((c) => c[1] as Record<string, unknown>);
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("the picture engine as a convert engine", () => {
  it("sends each scanned picture's record with the plan and leaves conflicts to the page", async () => {
    const scanned = { files: [{ path: "/pics/a.jpg", format: "jpeg", width: 4000, height: 3000, bytes: 10 }] };
    const { client, engine } = fixture("convert", { scan_images: scanned, plan_conversions: { planId: "p1", rowCount: 0, rows: [] } });
    await engine.scan({ folders: ["/pics"], extensions: [".jpg"], formats: ["jpeg"] });
    await engine.plan({ files: [{ path: "/pics/a.jpg", root: "/pics" }, { path: "/loose/b.png" }], outputPath: "/out", outputFormats: ["webp", "avif"], preserveStructure: true, inputFormats: ["jpeg"] });
    expect(sent(client, "scan_images")[0]).toEqual({ paths: ["/pics"], recursive: true, maxFiles: 50_000, formats: ["jpeg"] });
    expect(sent(client, "plan_conversions")[0]).toMatchObject({
      inputs: [scanned.files[0], { path: "/loose/b.png" }],
      outputDir: "/out",
      outputFormats: ["webp", "avif"],
      conflict: "ask",
      selfConvert: "ask",
      sourceRoots: ["/pics"],
      omitRows: false,
    });
  });

  it("tells each of the plan's warnings as a finding of its own, after the engine's findings", async () => {
    const damaged = { severity: "warning", code: "source-damaged", rowId: "r1", message: "This picture is damaged or incomplete." };
    const { engine } = fixture("convert", { plan_conversions: { planId: "p1", rowCount: 0, rows: [], preflightFindings: [damaged], warnings: ["2 file(s) inside the output folder were left out.", "Another note."] } });
    const plan = await engine.plan({ files: [{ path: "/in/a.jpg" }], outputPath: "/out", outputFormats: ["webp"], preserveStructure: false, inputFormats: [] });
    expect(plan.findings).toEqual([
      damaged,
      { severity: "warning", code: "plan-warning-0", message: "2 file(s) inside the output folder were left out." },
      { severity: "warning", code: "plan-warning-1", message: "Another note." },
    ]);
  });

  it("leaves out the hidden files and folders a folder scan finds below the folder", async () => {
    const files = ["/pics/a.jpg", "/pics/.thumbs/a.jpg", "/pics/sub/.b.png", "/pics/sub/../c.jpg", "/pics/sub/d.jpg"].map((path) => ({ path, format: "jpeg" }));
    const { engine } = fixture("convert", { scan_images: { files } });
    const found = await engine.scan({ folders: ["/pics"], extensions: [".jpg"], formats: ["jpeg"] });
    expect(found["/pics"]).toEqual({ files: ["/pics/a.jpg", "/pics/sub/../c.jpg", "/pics/sub/d.jpg"] });
    // A folder the user added inside a hidden one is scanned all the same.
    const inside = fixture("convert", { scan_images: { files: [{ path: "/home/me/.local/pics/a.jpg", format: "jpeg" }] } });
    expect((await inside.engine.scan({ folders: ["/home/me/.local/pics/"], extensions: [".jpg"], formats: ["jpeg"] }))["/home/me/.local/pics/"]).toEqual({ files: ["/home/me/.local/pics/a.jpg"] });
  });

  it.each([
    ["compress keeps each picture's format", "compress" as const, 2, { sameAsInput: true, omitRows: false }],
    ["a plan of 500 outputs leaves its rows with the engine", "convert" as const, INLINE_PLAN_ROWS / 2, { omitRows: true }],
  ])("%s", async (_, operation, files, expected) => {
    const { client, engine } = fixture(operation, { plan_conversions: { rows: [] } });
    await engine.plan({ files: Array.from({ length: files }, (_, i) => ({ path: `/in/${i}.jpg` })), outputPath: "/out", outputFormats: ["webp", "png"], preserveStructure: false, inputFormats: [] });
    expect(sent(client, "plan_conversions")[0]).toMatchObject(expected);
  });

  it("reads the engine's waiting rows as pending, and renames them past the names on disk", async () => {
    const rows = [
      engineRow("r1", "/in/a.jpg", "/out/a.webp", { conflictKind: "existing-output", decision: "ask" }),
      engineRow("r2", "/out/b.webp", "/out/b.webp", { conflictKind: "same-as-input", decision: "ask" }),
      engineRow("r3", "/in/cut.jpg", "/out/cut.webp", { sourceProblem: "This picture is damaged or incomplete." }),
    ];
    const { engine } = fixture("convert", { plan_conversions: { planId: "p1", rowCount: 3, rows } });
    const plan = await engine.plan({ files: [{ path: "/in/a.jpg" }], outputPath: "/out", outputFormats: ["webp"], preserveStructure: false, inputFormats: [] });
    expect(plan.rows.map((r) => [r.conflictKind, r.decision])).toEqual([["existing-output", "pending"], ["same-type-in-place", "pending"], ["none", "convert"]]);
    // A source found damaged while planning is marked on its row before the run.
    expect(plan.rows.map((r) => r.problem)).toEqual([undefined, undefined, "This picture is damaged or incomplete."]);
    // "-copy(1)" is taken on disk beside the conflict: the rename takes the next free number.
    const onDisk = new Set(plan.filesBesideConflicts);
    const settled = applyConflictPolicies(plan.rows, "rename", "rename", { existsOnDisk: (p) => onDisk.has(p) });
    expect(settled[0]!.outputFile).toBe("/out/a-copy(2).webp");
  });

  it("runs with the settings of the moment, lets only overwrite rows replace, and never two rows onto one file", async () => {
    const { client, engine, events, setAdvanced } = fixture("convert", { convert_images: { completed: 2, failed: 0, skipped: 1, results: [], totalBytesIn: 300, totalBytesOut: 100 } });
    const resized = { ...defaultPictureAdvancedSettings(), resize: { mode: "fit" as const, width: 32, height: 32, filter: "lanczos" as const, noUpscale: true } };
    setAdvanced(resized);
    const review = (id: string, outputFile: string, decision: string): ReviewRow => ({ id, inputFile: `/in/${id}.jpg`, outputFile, outputFormat: "webp", conflictKind: "none", decision });
    const svg = { ...review("e", "/out/e.svg", "skip"), outputFormat: "svg", detail: "Skipped: SVG files are read but never written." };
    await engine.run({ rows: [review("a", "/out/x.webp", "overwrite"), review("b", "/out/x.webp", "overwrite"), review("c", "/out/c.webp", "rename"), review("d", "/out/d.webp", "skip"), svg], outputPath: "/out", attemptId: "t1" });
    await flush();
    const request = sent(client, "convert_images")[0]!;
    expect(request.plan).toMatchObject({ resize: resized.resize, outputDir: "/out", maxConcurrentEncoders: 3, outputFormats: ["webp", "svg"] });
    expect(request.plan).not.toHaveProperty("ffmpegThreadsPerEncoder");
    expect((request.rows as Record<string, unknown>[]).map((r) => [r.id, r.decision, r.replacesExisting ?? false])).toEqual([
      ["a", "convert", true],
      ["b", "skip", false],
      ["c", "convert", false],
      ["d", "skip", false],
      ["e", "skip", false],
    ]);
    // Each skipped row goes with the reason it was skipped for, where it has one.
    expect((request.rows as Record<string, unknown>[]).map((r) => r.detail)).toEqual([
      undefined, "Skipped: another file of this batch writes the same output.", undefined, undefined, "Skipped: SVG files are read but never written.",
    ]);
    expect(events.find(([e]) => e === "batch-complete")?.[1]).toMatchObject({ attemptId: "t1", summary: { completedCount: 2, skippedCount: 1 }, totalBytesIn: 300, totalBytesOut: 100 });
    expect(request.plan).not.toHaveProperty("dryRun");
    // A dry run plans the same rows and writes nothing.
    await engine.run({ rows: [review("c", "/out/c.webp", "rename")], outputPath: "/out", attemptId: "t2", dryRun: true });
    await flush();
    expect(sent(client, "convert_images")[1]!.plan).toMatchObject({ dryRun: true, outputDir: "/out" });
  });

  // A file-manager "Convert to" job promises the format's defaults: what the wizard was last set to does
  // not reach it, while the wizard's own runs keep their settings.
  it.each([
    ["the defaults", (a: PictureAdvancedSettings) => a],
    ["a resize to fit 64", (a: PictureAdvancedSettings) => ({ ...a, resize: { mode: "fit" as const, width: 64, height: 64, filter: "lanczos" as const, noUpscale: true } })],
    ["PNG quality 0", (a: PictureAdvancedSettings) => ({ ...a, qualityByFormat: { ...a.qualityByFormat, png: { preset: "custom" as const, qualityValue: 0, lossless: false } } })],
    ["lossless WebP", (a: PictureAdvancedSettings) => ({ ...a, qualityByFormat: { ...a.qualityByFormat, webp: { preset: "lossless" as const, qualityValue: 100, lossless: true } } })],
  ])("a file-manager job converts with the format's defaults whatever the wizard holds (%s)", async (_name, wizard) => {
    const { client, engine, setAdvanced } = fixture("convert", { plan_conversions: { planId: "p", rowCount: 0, rows: [] }, convert_images: { completed: 1, failed: 0, skipped: 0, results: [] } });
    setAdvanced({ ...wizard(defaultPictureAdvancedSettings()), conflict: "overwrite" });
    const row: ReviewRow = { id: "a", inputFile: "/in/a.jpg", outputFile: "/out/a.png", outputFormat: "png", conflictKind: "none", decision: "convert" };
    await engine.plan({ files: [{ path: "/in/a.jpg" }], outputPath: "/out", outputFormats: ["png"], preserveStructure: false, inputFormats: ["jpeg"], fileManagerJob: true });
    await engine.run({ rows: [row], outputPath: "/out", attemptId: "job", fileManagerJob: true });
    await flush();
    const defaults = { resize: { mode: "none", filter: "lanczos", noUpscale: true }, quality: defaultPictureEncoding("png"), qualityByFormat: { png: defaultPictureEncoding("png") } };
    expect(sent(client, "plan_conversions")[0]).toMatchObject(defaults);
    expect(sent(client, "convert_images")[0]!.plan).toMatchObject({ ...defaults, conflict: "rename" });
    // The wizard's own run still takes what the wizard holds.
    await engine.run({ rows: [row], outputPath: "/out", attemptId: "wizard" });
    await flush();
    expect((sent(client, "convert_images")[1]!.plan as { conflict: string }).conflict).toBe("overwrite");
  });

  it("estimates a large plan as one whose rows stay with the engine", () => {
    const { engine } = fixture("convert", {});
    const files = (n: number) => Array.from({ length: n }, (_, i) => ({ path: `/in/${i}.jpg` }));
    const estimate = (n: number) => engine.estimatePlan!({ files: files(n), outputPath: "/out", outputFormats: ["webp", "avif"], preserveStructure: false, inputFormats: ["jpeg"] }, n);
    expect(estimate(250)).toMatchObject({ estimatedOutputRows: 500, estimatedResponseBytes: 6_144 });
    expect(estimate(3)).toMatchObject({ estimatedOutputRows: 6, estimatedResponseBytes: 6 * 520 + 2_048 });
  });

  it("an answer that counts no file at all reaches the results as an error naming what was sent and got", async () => {
    const { engine } = fixture("convert", { convert_images: { completed: 0, failed: 0, skipped: 0, results: [] } });
    const store = new FlowStore();
    store.setMany({ runAttemptId: "t1", step: "progress" });
    writeRunEnds(engine, store);
    const row: ReviewRow = { id: "a", inputFile: "/in/a.jpg", outputFile: "/out/a.webp", outputFormat: "webp", conflictKind: "none", decision: "convert" };
    await engine.run({ rows: [row, { ...row, id: "b", decision: "skip" }], outputPath: "/out", attemptId: "t1" });
    await flush();
    expect(store.get("step", "")).toBe("results");
    const error = String(store.get("runtimeError", ""));
    expect(error.startsWith("The converter reported no work at all. Diagnostic: ")).toBe(true);
    expect(JSON.parse(error.slice(error.indexOf("{")))).toEqual({
      sent: { mode: "inline-rows", rows: 2, runnableRows: 1 },
      outputFormats: ["webp"],
      outputDir: "/out",
      got: { completed: 0, failed: 0, skipped: 0, results: 0 },
    });
  });

  it("retries only the failed files of a run; a run that fails reports it", async () => {
    const answer = { completed: 1, failed: 1, skipped: 0, results: [{ input: "/in/a.jpg", output: "/out/a.webp", status: "completed" }, { input: "/in/b.jpg", output: "/out/b.webp", status: "failed", detail: "This picture is damaged or incomplete.", technicalDetail: "VipsJpeg: Premature end of input file" }] };
    const { client, engine, events } = fixture("convert", { convert_images: answer });
    const review = (id: string): ReviewRow => ({ id, inputFile: `/in/${id}.jpg`, outputFile: `/out/${id}.webp`, outputFormat: "webp", conflictKind: "none", decision: "convert" });
    await engine.run({ rows: [review("a"), review("b")], outputPath: "/out", attemptId: "t1" });
    await flush();
    // The failure reads as a sentence about the picture; the decoder's words stay for the failure dialog.
    const done = events.find(([e]) => e === "batch-complete")?.[1] as { rows: Record<string, unknown>[] };
    expect(done.rows[1]).toMatchObject({ detail: "This picture is damaged or incomplete.", technicalDetail: "VipsJpeg: Premature end of input file" });
    expect(done.rows[0]).not.toHaveProperty("technicalDetail");
    await engine.retry!({ jobId: "t1", attemptId: "t2" });
    await flush();
    expect((sent(client, "convert_images")[1]!.rows as { id: string }[]).map((r) => r.id)).toEqual(["b"]);
    await expect(engine.retry!({ jobId: "nope", attemptId: "t3" })).rejects.toThrow("No failed pictures are available to retry.");

    client.send.mockRejectedValueOnce(new Error("The engine stopped."));
    await engine.run({ rows: [review("c")], outputPath: "/out", attemptId: "t4" });
    await flush();
    expect(events.find(([e, p]) => e === "run-failed" && (p as { attemptId: string }).attemptId === "t4")).toBeTruthy();
  });

  // A large batch paged in from the plan the engine keeps runs by the plan's id, told only what the
  // review changed; a smaller one, or one the review left rows out of, sends its rows.
  it.each([
    [INLINE_PLAN_ROWS - 1, false, "below the limit"],
    [INLINE_PLAN_ROWS, true, "the whole plan"],
    [INLINE_PLAN_ROWS + 1, false, "a row of the plan left out of the review"],
  ])("a reviewed batch of %i outputs from a kept plan runs by its id: %s (%s)", async (count, byPlan) => {
    const kept = Array.from({ length: Math.min(count, INLINE_PLAN_ROWS) }, (_, i) =>
      engineRow(`r${i}`, `/in/${i}.jpg`, `/out/${i}.webp`, i === 1 || i === 4 ? { conflictKind: "existing-output", decision: "ask" } : {}),
    );
    const { client, engine } = fixture("convert", {
      plan_conversions: { planId: "p1", rowCount: count, rows: [], rowsOmitted: true },
      get_prepared_plan: { rows: kept, rowCount: count },
      convert_images: { completed: 1, failed: 0, skipped: 0, results: [] },
    });
    await engine.plan({ files: kept.map((r) => ({ path: r.input.path })), outputPath: "/out", outputFormats: ["webp"], preserveStructure: false, inputFormats: [] });
    const { rows: paged } = await engine.plans!.rows({ planId: "p1", offset: 0, limit: 10_000 });
    const own = { preset: "custom" as const, qualityValue: 40, lossless: false };
    // The review overwrote one waiting conflict and left the other waiting, dropped a row, gave one its
    // own encoding, renamed one, and aimed one at another row's name.
    const reviewed = paged.map((r) =>
      r.id === "r1" ? { ...r, decision: "overwrite" }
      : r.id === "r2" ? { ...r, decision: "skip" }
      : r.id === "r3" ? { ...r, quality: own }
      : r.id === "r6" ? { ...r, decision: "rename", outputFile: "/out/5.webp" }
      : r.id === "r7" ? { ...r, decision: "rename", outputFile: "/out/seven.webp" }
      : r,
    );
    await engine.run({ rows: reviewed, outputPath: "/out", attemptId: "a1", planId: "p1" });
    await flush();
    const run = sent(client, "convert_images")[0]!;
    if (!byPlan) {
      expect(run).not.toHaveProperty("usePreparedPlan");
      expect(run.rows).toHaveLength(reviewed.length);
      return;
    }
    expect(run).not.toHaveProperty("rows");
    expect(run).toMatchObject({ plan: { inputs: [], outputDir: "/out", outputFormats: ["webp"] }, usePreparedPlan: true, planId: "p1", attemptId: "a1" });
    expect(run.rowOverrides).toEqual([
      { id: "r1", decision: "overwrite" },
      { id: "r2", decision: "skip" },
      { id: "r3", quality: normalizePictureEncoding("webp", own) },
      { id: "r6", decision: "skip", detail: "Skipped: another file of this batch writes the same output." },
      { id: "r7", outputFile: "/out/seven.webp" },
    ]);
  });

  it("tags the engine's run events with the run under way, and a failed cancel rejects", async () => {
    const { engine, events, handlers } = fixture("convert", { cancel_conversion: new Error("busy"), convert_images: new Promise(() => undefined) });
    await engine.run({ rows: [], outputPath: "/out", attemptId: "t9" });
    handlers.get("convert-progress")!({ completed: 1, total: 2 });
    expect(events).toContainEqual(["progress", { completed: 1, total: 2, attemptId: "t9" }]);
    await expect(engine.cancel()).rejects.toThrow();
  });
});

describe("pictures routes", () => {
  it.each([
    ["/pictures/compress-old", "compress"],
    ["/pictures/optimize-web", "optimize-web"],
    ["/pictures/icons", "icons"],
    ["/pictures", "convert"],
    ["/pictures/unknown", "convert"],
  ])("%s shows %s", (path, kind) => expect(picturesRouteKind(path)).toBe(kind));
});
