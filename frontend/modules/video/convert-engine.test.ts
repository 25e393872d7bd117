import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it, vi } from "vitest";
import type { ReviewRow } from "../../wizard/records";
import type { VideoPlanRow } from "./answers";
import { planProgress, toEnginePlanRow, videoConvertEngine, videoPlanChanges, type VideoClient } from "./convert-engine";
import { VIDEO_INPUT_FORMATS, newVideoTarget, type VideoTarget } from "./formats";
import { humanizeVideoConvertError, videoResultDetailText } from "./humanize";
import { videoPreviewRequest } from "./review-sample";
import { VIDEO_CONVERT_SETTINGS_DEFAULTS } from "./settings";

const input = (path: string, container = "mp4") => ({ path, container, durationSeconds: 2, videoStreams: [{ width: 64, height: 48 }], audioStreams: [{ index: 1 }] });

/** A video engine that answers from the request: one row per input and target, the first output of input a.mp4 exists. */
function fakeEngine(recordIds = false) {
  const sent: { name: string; payload: Record<string, unknown> }[] = [];
  // With record ids, the engine keeps what it scanned and a plan may name it by id.
  const records = new Map<string, ReturnType<typeof input>>();
  let finishRun: (answer: unknown) => void = () => undefined;
  const listeners = new Map<string, (p: unknown) => void>();
  const client = {
    send: vi.fn(async (name: string, payload: Record<string, unknown> = {}) => {
      sent.push({ name, payload });
      if (name === "scan_videos")
        return {
          files: (payload.paths as string[]).map((p) => {
            const record = input(p, p.endsWith(".mkv") ? "mkv" : "mp4");
            if (!recordIds) return record;
            records.set(`scan-1/${p}`, record);
            return { ...record, recordId: `scan-1/${p}` };
          }),
        };
      if (name === "plan_conversions") {
        const rows: VideoPlanRow[] = [];
        for (const given of payload.inputs as (ReturnType<typeof input> | string)[]) {
          const i = typeof given === "string" ? records.get(given)! : given;
          for (const t of payload.targets as VideoTarget[]) {
            if (payload.sameAsInput && t.outputContainer !== i.container) continue;
            const out = `/out/${i.path.split("/").pop()!.replace(/\.\w+$/, "")}.${t.outputContainer}`;
            // With sameAsInput the engine derives a same-container target again and names the row after it.
            rows.push({ id: `r${rows.length}`, input: i, targetId: payload.sameAsInput ? `${t.id}-same-${i.container}` : t.id, targetLabel: t.label, outputContainer: t.outputContainer, outputFiles: [out], conflictKind: out === "/out/a.mp4" ? "existing-output" : "none", decision: "convert" });
          }
        }
        return { planId: "p1", rows, rowCount: rows.length, pendingConflictCount: 0, preflightFindings: [{ severity: "warning", code: "zero-duration", message: "x", path: "/in/b.mkv" }] };
      }
      if (name === "convert_videos") return new Promise((resolve) => (finishRun = resolve));
      return {};
    }),
    on: (event: string, listener: (p: unknown) => void) => {
      listeners.set(event, listener);
      return () => listeners.delete(event);
    },
  };
  return { client, sent, finish: (answer: unknown) => finishRun(answer), emit: (e: string, p: unknown) => listeners.get(e)?.(p) };
}

function makeEngine(targets: VideoTarget[], operation: "convert" | "compress" = "convert", recordIds = false) {
  const fake = fakeEngine(recordIds);
  const release = vi.fn();
  const engine = videoConvertEngine(fake.client as unknown as VideoClient, {
    operation,
    targets: () => targets,
    settings: () => ({ ...VIDEO_CONVERT_SETTINGS_DEFAULTS, maxConcurrentEncoders: 2 }),
    acquire: async () => release,
    controls: { pauseConversion: vi.fn(async () => ({})), resumeConversion: vi.fn(async () => ({})), cancelConversion: vi.fn(async () => ({})) },
  });
  return { ...fake, engine, release };
}

const files = [{ path: "/in/a.mp4" }, { path: "/in/b.mkv" }];

describe("planning", () => {
  it("probes added files, plans over the chosen targets and keeps each row's target", async () => {
    const t1 = newVideoTarget("target-1", "mp4", "h264", "rename");
    const t2 = { ...newVideoTarget("target-2", "webm", "vp9", "rename"), resize: { ...t1.resize, mode: "fit" as const, width: 32, height: 24 } };
    const { engine, sent } = makeEngine([t1, t2]);
    const plan = await engine.plan({ files, outputPath: "/out", outputFormats: ["target-2"], preserveStructure: false, inputFormats: [] });
    expect(sent.map((s) => s.name)).toEqual(["scan_videos", "plan_conversions"]);
    expect((sent[1].payload.targets as VideoTarget[]).map((t) => t.id)).toEqual(["target-2"]);
    expect(plan.rows.map((r) => [r.inputFile, r.outputFile, (r.videoTarget as VideoTarget).resize.width])).toEqual([
      ["/in/a.mp4", "/out/a.webm", 32],
      ["/in/b.mkv", "/out/b.webm", 32],
    ]);
    // A source's finding belongs to each of its rows.
    expect(plan.findings).toEqual([expect.objectContaining({ code: "zero-duration", rowId: plan.rows[1].id })]);
  });

  it("plans a file-manager job over the asked container at its defaults, whatever targets the wizard holds", async () => {
    const wizard = { ...newVideoTarget("target-1", "mp4", "h264", "overwrite"), resize: { ...newVideoTarget("x", "mp4", "h264", "rename").resize, mode: "fit" as const, width: 64, height: 48 } };
    const { engine, sent } = makeEngine([wizard]);
    await engine.plan({ files, outputPath: "/out", outputFormats: ["mkv"], preserveStructure: false, inputFormats: [], fileManagerJob: true });
    const [target] = sent.find((s) => s.name === "plan_conversions")!.payload.targets as VideoTarget[];
    expect(target).toEqual(newVideoTarget("mkv", "mkv", "h264", "rename"));
  });

  it("a container filter cleared to none scans nothing and asks the engine nothing", async () => {
    const { engine, sent } = makeEngine([newVideoTarget("target-1", "mp4", "h264", "rename")]);
    expect(await engine.scan({ folders: ["/in"], extensions: [], formats: [] })).toEqual({ "/in": { files: [] } });
    expect(sent).toEqual([]);
  });

  it("names what the engine scanned by its record ids, in both operations", async () => {
    for (const operation of ["convert", "compress"] as const) {
      const { engine, sent } = makeEngine([newVideoTarget("target-1", "mp4", "h264", "rename")], operation, true);
      const plan = await engine.plan({ files, outputPath: "/out", outputFormats: ["target-1"], preserveStructure: false, inputFormats: [] });
      expect(sent.find((s) => s.name === "plan_conversions")!.payload.inputs).toEqual(["scan-1//in/a.mp4", "scan-1//in/b.mkv"]);
      expect(plan.rows.map((r) => r.inputFile)).toEqual(["/in/a.mp4", "/in/b.mkv"]);
    }
  });

  it("compresses each source in its own container with empty video streams", async () => {
    const { engine, sent } = makeEngine([newVideoTarget("target-1", "mp4", "hevc", "rename")], "compress");
    const plan = await engine.plan({ files, outputPath: "/out", outputFormats: ["target-1"], preserveStructure: false, inputFormats: [] });
    const request = sent[1].payload;
    // Each row keeps the target it was planned with, so that the run can name it.
    expect(plan.rows.map((r) => (r.videoTarget as VideoTarget).id)).toEqual(["target-1-same-mp4", "target-1-same-mkv"]);
    expect((request.targets as VideoTarget[]).map((t) => [t.id, t.videoCodec.codec])).toEqual([
      ["target-1-same-mp4", "hevc"],
      ["target-1-same-mkv", "hevc"],
    ]);
    expect((request.inputs as { videoStreams: unknown[]; audioStreams: unknown[] }[]).every((i) => i.videoStreams.length === 0 && i.audioStreams.length === 1)).toBe(true);
    expect(Object.keys(request).at(-1)).toBe("sameAsInput");
  });
});

describe("running", () => {
  it("runs reviewed rows with the targets they were planned with, not the flow's current ones", async () => {
    const targets = [newVideoTarget("target-1", "mp4", "h264", "rename")];
    const { engine, sent, finish, release } = makeEngine(targets);
    const plan = await engine.plan({ files, outputPath: "/out", outputFormats: ["target-1"], preserveStructure: false, inputFormats: [] });
    // The flow's targets change after review (a restart restores the defaults, or the user edits).
    targets[0] = { ...targets[0], outputContainer: "mkv", videoCodec: { ...targets[0].videoCodec, codec: "vp9" } };
    const events: [string, unknown][] = [];
    engine.onEvent((e, p) => events.push([e, p]));
    const rows = plan.rows.map((r) => (r.conflictKind === "none" ? r : { ...r, decision: "overwrite" }));
    await engine.run({ rows, outputPath: "/out", attemptId: "a1" });
    const run = sent.find((s) => s.name === "convert_videos")!.payload as { plan: { targets: VideoTarget[]; maxConcurrentEncoders: number }; rows: VideoPlanRow[] };
    expect(run.plan.targets.map((t) => [t.outputContainer, t.videoCodec.codec])).toEqual([["mp4", "h264"]]);
    expect(run.plan.maxConcurrentEncoders).toBe(2);
    expect(run.rows.map((r) => [r.conflictKind, r.decision, r.replacesExisting ?? false])).toEqual([
      ["existing-output", "overwrite", true],
      ["none", "convert", false],
    ]);
    finish({ completed: 1, failed: 1, skipped: 0, results: [
      { rowId: "r0", input: "/in/a.mp4", status: "completed", outputs: [{ path: "/out/a.mp4" }] },
      { rowId: "r1", input: "/in/b.mkv", status: "failed", detail: "ffmpeg exited with code 1: No space left on device" },
    ] });
    await vi.waitFor(() => expect(events.some(([e]) => e === "batch-complete")).toBe(true));
    const result = events.find(([e]) => e === "batch-complete")![1] as { attemptId: string; summary: { failedCount: number }; rows: { status: string; detail?: string }[] };
    expect(result.attemptId).toBe("a1");
    expect(result.rows[1].detail).toBe("The conversion failed because there is not enough disk space on the output drive.");
    expect(release).toHaveBeenCalledTimes(1);

    await engine.retry!({ jobId: "a1", attemptId: "a2" });
    const retry = sent.filter((s) => s.name === "convert_videos")[1].payload as { rows: VideoPlanRow[] };
    expect(retry.rows.map((r) => r.id)).toEqual(["r1"]);
    await expect(engine.retry!({ jobId: "unknown", attemptId: "a3" })).rejects.toThrow("No failed videos are available to retry.");
  });

  it("asks a dry run of the engine for the reviewed rows", async () => {
    const { engine, sent } = makeEngine([newVideoTarget("target-1", "mp4", "h264", "rename")]);
    const plan = await engine.plan({ files, outputPath: "/out", outputFormats: ["target-1"], preserveStructure: false, inputFormats: [] });
    await engine.run({ rows: plan.rows, outputPath: "/out", attemptId: "a1", dryRun: true });
    const run = sent.find((s) => s.name === "convert_videos")!.payload as { plan: Record<string, unknown>; rows: unknown[] };
    expect(Object.keys(run.plan).slice(4, 6)).toEqual(["sourceRoots", "dryRun"]);
    expect(run.rows).toHaveLength(2);
  });

  it.each([
    [{ phase: "probing-sources", completed: 1200, total: 5000, currentInput: "/in/a.mp4" }, "Probing sources… 1,200 / 5,000"],
    [{ phase: "planning", completed: 3, total: 9 }, "Planning outputs…"],
    [{ phase: "finalizing", completed: 9, total: 9 }, "Finalizing plan…"],
    [null, "Planning outputs…"],
  ])("shows planning progress %j as %s", (event, detail) => expect(planProgress(event).detail).toBe(detail));

  it("tags the engine's progress with the running attempt", async () => {
    const { engine, emit } = makeEngine([newVideoTarget("target-1", "mp4", "h264", "rename")]);
    const plan = await engine.plan({ files, outputPath: "/out", outputFormats: ["target-1"], preserveStructure: false, inputFormats: [] });
    const heard: unknown[] = [];
    engine.onEvent((e, p) => heard.push([e, p]));
    await engine.run({ rows: plan.rows, outputPath: "/out", attemptId: "a9" });
    emit("convert-progress", { completed: 1, total: 2 });
    expect(heard).toEqual([["progress", { completed: 1, total: 2, attemptId: "a9" }]]);
  });

  it.each([
    [499, false],
    [500, true],
  ])("a batch of %i outputs loaded from a held plan runs by the plan's id: %s", async (count, byPlan) => {
    const { engine, sent } = makeEngine([newVideoTarget("target-1", "mp4", "h264", "rename")]);
    const many = Array.from({ length: count }, (_, i) => ({ path: i === 0 ? "/in/a.mp4" : `/in/v${i}.mp4` }));
    const plan = await engine.plan({ files: many, outputPath: "/out", outputFormats: ["target-1"], preserveStructure: false, inputFormats: [] });
    expect(sent.find((s) => s.name === "plan_conversions")!.payload.omitRows).toBe(byPlan ? true : undefined);
    // The review overwrote the one conflict, dropped one row and renamed another.
    const rows = plan.rows.map((r, i) =>
      r.conflictKind !== "none" ? { ...r, decision: "overwrite" } : i === 5 ? { ...r, decision: "skip" } : i === 7 ? { ...r, decision: "rename", outputFile: "/out/v7-copy(1).mp4" } : r,
    );
    await engine.run({ rows, outputPath: "/out", attemptId: "a1", planId: plan.planId });
    const run = sent.find((s) => s.name === "convert_videos")!.payload;
    if (!byPlan) {
      expect(run.rows).toHaveLength(count);
      return;
    }
    expect(run).toEqual({
      plan: expect.objectContaining({ inputs: [], outputDir: "/out" }),
      usePreparedPlan: true,
      planId: "p1",
      preparedPlanConflictResolution: "overwrite",
      rowOverrides: [
        { id: "r5", decision: "skip" },
        { id: "r7", outputFile: "/out/v7-copy(1).mp4" },
      ],
      // The engine keeps the run on disk under the page's attempt.
      attemptId: "a1",
    });
  });

  it("tells a held plan each conflict's own decision when the review gave them different ones", () => {
    const held = (id: string, kind: string): VideoPlanRow => ({ id, input: input(`/in/${id}.mp4`), targetId: "t", outputFiles: [`/out/${id}.mp4`], conflictKind: kind, decision: "convert" });
    const row = (planned: VideoPlanRow, decision: string, outputFile = planned.outputFiles[0]) =>
      ({ id: planned.id, inputFile: planned.input.path, outputFile, outputFormat: "MP4", conflictKind: "none", decision, videoRow: planned }) as ReviewRow;
    const a = held("a", "existing-output");
    const b = held("b", "duplicate-in-batch");
    const c = { ...held("c", "none"), decision: "skip" };
    expect(videoPlanChanges([row(a, "overwrite"), row(b, "rename", "/out/b-copy(1).mp4"), row(c, "convert")])).toEqual({
      rowOverrides: [
        { id: "a", decision: "overwrite" },
        { id: "b", decision: "rename", outputFile: "/out/b-copy(1).mp4" },
        { id: "c", decision: "convert" },
      ],
    });
  });

  it.each([
    [{ decision: "skip", conflictKind: "existing-output" }, { decision: "skip" }],
    [{ decision: "rename", conflictKind: "existing-output", outputFile: "/out/a-copy(1).mp4" }, { decision: "convert", conflictKind: "none", outputFiles: ["/out/a-copy(1).mp4"] }],
    [{ decision: "overwrite", conflictKind: "same-type-in-place" }, { decision: "overwrite", conflictKind: "same-as-input" }],
    [{ decision: "pending", conflictKind: "duplicate-in-batch" }, { decision: "pending", conflictKind: "duplicate-in-batch" }],
  ])("sends a reviewed row %j as %j", (review, engineRow) => {
    const planned: VideoPlanRow = { id: "r", input: input("/in/a.mp4"), targetId: "t", outputFiles: ["/out/a.mp4"], conflictKind: "existing-output", decision: "convert" };
    const row = { id: "r", inputFile: "/in/a.mp4", outputFile: "/out/a.mp4", outputFormat: "MP4", videoRow: planned, ...review } as ReviewRow;
    expect(toEnginePlanRow(row)).toMatchObject(engineRow);
  });
});

describe("failure texts", () => {
  it.each([
    ["ffmpeg exited with code -22: Permission denied", "Windows blocked access to the source file or output path."],
    ["ffmpeg exited 1.", "The conversion failed during encoding."],
    ["ffmpeg exited with code 1: Cannot load libcuda.so.1", "Hardware video encoding is unavailable"],
    ["Failed to commit output: ENOSPC", "The converted file was not saved because there is not enough disk space"],
    ["Cancelled.", "The conversion was cancelled before it finished."],
  ])("reads %s", (text, sentence) => expect(humanizeVideoConvertError(text)).toContain(sentence));

  it("leaves unknown texts and preserved paths as they stand", () => {
    expect(humanizeVideoConvertError("The source file is empty (0 bytes).")).toBeNull();
    expect(videoResultDetailText({ status: "failed", detail: "Partial output may remain at /out/x.mp4" })).toBe("Partial output may remain at /out/x.mp4");
    expect(videoResultDetailText({ status: "failed", detail: "" })).toBe("The conversion failed.");
  });
});

describe("sample requests", () => {
  it.each([
    ["convert keeps the target", "convert", "ts", ["webm", "vp9"]],
    ["compress writes a TS source as TS with a codec TS carries", "compress", "ts", ["ts", "h264"]],
    ["compress leaves a WebP source's request as it is", "compress", "webp", ["webm", "vp9"]],
  ] as const)("%s", (_, mode, container, [outContainer, codec]) => {
    const target = newVideoTarget("target-1", "webm", "vp9", "rename");
    const { plan } = videoPreviewRequest(input("/in/a.ts", container), target, "/out", 1.5, mode);
    expect(plan).toMatchObject({ outputDir: "/out", atSeconds: 1.5, previewSeconds: 4, mode: "clip", conflict: "overwrite" });
    expect(plan.variants.map((v) => [v.outputContainer, v.videoCodec.codec])).toEqual([[outContainer, codec]]);
    expect(Object.keys(plan.variants[0])).not.toContain("rename");
  });
});

describe("video scan input groups", () => {
  it("are the containers config/formats.json reads files as, each with the extensions read as it", () => {
    type Vocabulary = { modules: { id: string; formats: { id: string; inputs?: string[] }[] }[] };
    const vocabulary = JSON.parse(readFileSync(resolve(__dirname, "../../../config/formats.json"), "utf8")) as Vocabulary;
    const video = vocabulary.modules.find((m) => m.id === "video")!;
    // Output-only containers (animated GIF and WebP) read no file and offer no group.
    const expected = Object.fromEntries(video.formats.filter((f) => f.inputs?.length).map((f) => [f.id, f.inputs!.map((e) => `.${e}`)]));
    // .ts and .mts are read by their first bytes too: the engine leaves program source of those names out.
    expect(expected.ts).toEqual([".ts", ".m2ts", ".mts"]);
    expect(VIDEO_INPUT_FORMATS).toEqual(expected);
  });
});
