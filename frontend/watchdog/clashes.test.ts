// Two sources of one watch never write one output. The fake engines below place outputs the way the
// real ones do (below the output folder, each file's place measured from its watched folder, inside
// the folder's branch when one is sent; a later row of one batch aimed at a taken name gets a copy
// name; "overwrite" replaces a file on disk), and keep the disk: which source each output holds.
import { describe, expect, it } from "vitest";
import { audioWatchEngine, type AudioWatchApi } from "../modules/audio/watch-convert";
import { mediaWatchEngine } from "../modules/media-engine";
import { watchRequests } from "./conversions";
import { findClashes, nameBeforeCopy } from "./batch-conversion";
import { WatchdogEngine } from "./watch-runner";
import { createDefaultWatch, type AudioWatchPlan, type Watch, type WatchModule } from "./model";
import { createMemoryWatchdogPersistence } from "./persistence";
import type { WatchCandidate } from "./scan";

type Disk = Map<string, string>;

const join = (...parts: string[]) => parts.filter(Boolean).join("/").replace(/\/+/g, "/");
const stemOf = (path: string) => path.split("/").pop()!.replace(/\.\w+$/, "");
const folderOf = (path: string) => path.slice(0, path.lastIndexOf("/"));

/** Plans one output per file (extension `ext`), as the engines place and name them. */
function planOutputs(files: { path: string; root?: string; branch?: string }[], outputDir: string, preserve: boolean, policy: string, ext: string, disk: Disk) {
  const taken = new Set<string>();
  return files.map(({ path, root, branch }, i) => {
    const rel = preserve && root ? folderOf(path).slice(root.replace(/\/+$/, "").length) : "";
    const aimed = join(outputDir, preserve ? (branch ?? "") : "", rel, `${stemOf(path)}.${ext}`);
    let output = aimed;
    let decision = "convert";
    if (taken.has(aimed) || (disk.has(aimed) && policy === "rename")) {
      for (let n = 1; taken.has(output) || disk.has(output); n++) output = aimed.replace(`.${ext}`, `-copy(${n}).${ext}`);
      decision = "rename";
    } else if (disk.has(aimed)) decision = policy === "skip" ? "skip" : "overwrite";
    if (decision !== "skip") taken.add(output);
    return { id: `r${i + 1}`, source: path, output, decision };
  });
}

function fakeAudioEngine(disk: Disk) {
  let rows: ReturnType<typeof planOutputs> = [];
  const runs: string[][] = [];
  const api: AudioWatchApi = {
    prepareBatch: async (r) => {
      const req = r as { inputFiles: string[]; inputFolderFiles?: { folder: string; files: string[]; branch?: string }[]; outputPath: string; policy: { onConflict: string; preserveStructure: boolean } };
      const files = [...req.inputFiles.map((path) => ({ path })), ...(req.inputFolderFiles ?? []).flatMap((g) => g.files.map((path) => ({ path, root: g.folder, branch: g.branch })))];
      rows = planOutputs(files, req.outputPath, req.policy.preserveStructure, req.policy.onConflict, "mp3", disk);
      return {
        planId: "plan",
        rows: rows.map((r) => ({ id: r.id, inputFile: r.source, outputFile: r.output, decision: r.decision })),
        rowCount: rows.length,
        readyRowCount: rows.filter((r) => r.decision !== "skip").length,
        pendingConflictCount: 0,
      };
    },
    runConversion: async (r) => {
      const skipped = new Set(((r as { rowOverrides?: { id: string }[] }).rowOverrides ?? []).map((o) => o.id));
      const written: string[] = [];
      const result = rows.map((row) => {
        if (skipped.has(row.id) || row.decision === "skip") return { inputFile: row.source, outputFormat: "mp3", status: "skipped" };
        disk.set(row.output, row.source);
        written.push(row.source);
        return { inputFile: row.source, outputFile: row.output, outputFormat: "mp3", status: "completed" };
      });
      runs.push(written);
      return { rows: result, hasMore: false };
    },
    getConversionResultWindow: async () => ({ rows: [] }),
    cancelConversion: async () => ({}),
    onProgress: () => () => undefined,
  };
  return { engine: audioWatchEngine(api), runs };
}

/** A picture engine: it cannot leave rows of a kept plan out, so the watch plans again what is left. */
function fakePicturesEngine(disk: Disk) {
  let rows: ReturnType<typeof planOutputs> = [];
  const plans: string[][] = [];
  const send = async (command: string, payload: unknown): Promise<unknown> => {
    const req = payload as { inputs: { path: string }[]; outputDir: string; conflict: string; preserveStructure: boolean; sourceRoots: string[]; sourceBranches?: string[] };
    if (command === "plan_conversions") {
      const files = req.inputs.map(({ path }) => {
        const i = req.sourceRoots.findIndex((root) => path.startsWith(`${root}/`));
        return { path, root: req.sourceRoots[i], branch: req.sourceBranches?.[i] };
      });
      plans.push(files.map((f) => f.path));
      rows = planOutputs(files, req.outputDir, req.preserveStructure, req.conflict, "webp", disk);
      return {
        planId: "plan",
        rows: rows.map((r) => ({ id: r.id, input: { path: r.source }, outputFile: r.output, decision: r.decision === "skip" ? "skip" : "convert" })),
        rowCount: rows.length,
        readyRowCount: rows.filter((r) => r.decision !== "skip").length,
        pendingConflictCount: 0,
      };
    }
    if (command === "convert_images") {
      return {
        results: rows.map((row) => {
          if (row.decision === "skip") return { input: row.source, status: "skipped" };
          disk.set(row.output, row.source);
          return { input: row.source, status: "completed", output: row.output };
        }),
      };
    }
    return {};
  };
  return { engine: mediaWatchEngine(() => ({ send: send as never, on: () => () => undefined }), "convert_images", watchRequests("pictures")), plans };
}

function setup(module: WatchModule, folders: string[], patch: (w: Watch) => void = () => {}) {
  const w = createDefaultWatch(module);
  w.name = "Inbox";
  w.input.folders = folders;
  w.output.folder = "/out";
  w.onSuccess = { sourceAction: "delete", deleteConfirmed: true };
  patch(w);
  const disk: Disk = new Map();
  const sources = new Map<string, WatchCandidate>();
  const removed: string[] = [];
  const audio = fakeAudioEngine(disk);
  const pictures = fakePicturesEngine(disk);
  const persistence = createMemoryWatchdogPersistence([w]);
  let ino = 1;
  const engine = new WatchdogEngine({
    persistence,
    scanner: { listCandidates: async () => [...sources.values()] },
    watchEngine: (m) => (m === "audio" ? audio.engine : m === "pictures" ? pictures.engine : null),
    sourceActions: {
      remove: async (path) => {
        removed.push(path);
        sources.delete(path);
      },
    },
    statOutput: async (path) => (disk.has(path) ? 1 : null),
    reportRunFailed: () => {},
  });
  return {
    w,
    disk,
    removed,
    engine,
    persistence,
    audio,
    pictures,
    /** Drops a file into a watched folder (a changed file when `size` differs). */
    drop(path: string, size = 10) {
      sources.set(path, { path, size, mtimeMs: 1000 + size, identity: { dev: 1, ino: ino++, birthtimeMs: 1 } });
    },
    /** Converts what is there now, as a run of its own. */
    async run() {
      const run = await engine.runNow(w.id);
      for (const path of removed) sources.delete(path);
      return run;
    },
  };
}

const flat = (w: Watch) => (w.output.preserveStructure = false);

describe("two sources of one watch never write one output", () => {
  it.each(["audio", "pictures"] as const)("%s: two watched folders that each hold CD2/01 keep both outputs, each in its folder's branch, and delete both sources", async (module) => {
    const ext = module === "audio" ? "flac" : "png";
    const out = module === "audio" ? "mp3" : "webp";
    const s = setup(module, ["/rips/Music", "/imports/Music"]);
    await s.engine.hydrate();
    s.drop(`/rips/Music/CD2/01.${ext}`);
    expect(await s.run()).toMatchObject({ status: "succeeded", successCount: 1 });
    s.drop(`/imports/Music/CD2/01.${ext}`);
    expect(await s.run()).toMatchObject({ status: "succeeded", successCount: 1, failCount: 0 });
    expect(Object.fromEntries(s.disk)).toEqual({
      [`/out/Music/CD2/01.${out}`]: `/rips/Music/CD2/01.${ext}`,
      [`/out/Music (2)/CD2/01.${out}`]: `/imports/Music/CD2/01.${ext}`,
    });
    expect(s.removed).toEqual([`/rips/Music/CD2/01.${ext}`, `/imports/Music/CD2/01.${ext}`]);
    // The ledger knows which source wrote which output.
    expect(s.persistence.ledgers.get(s.w.id)![`/imports/Music/CD2/01.${ext}`].outputs).toEqual([`/out/Music (2)/CD2/01.${out}`]);
  });

  it.each(["audio", "pictures"] as const)(
    "%s: a later source aimed at an earlier source's output is not converted, keeps its source and is named in the run",
    async (module) => {
      const ext = module === "audio" ? "flac" : "png";
      const out = module === "audio" ? "mp3" : "webp";
      const s = setup(module, ["/a", "/b"], flat);
      await s.engine.hydrate();
      s.drop(`/a/CD2/01.${ext}`);
      await s.run();
      s.drop(`/b/CD2/01.${ext}`);
      s.drop(`/b/02.${ext}`);
      const run = await s.run();
      expect(run).toMatchObject({ status: "succeeded", fileCount: 2, successCount: 1, failCount: 1 });
      expect(run.errorSummary).toBe("1 file failed conversion. 1 file clashed with another source's output.");
      expect(run.files).toEqual([
        {
          source: `/b/CD2/01.${ext}`,
          outcome: "failed",
          detail: `Not converted: /out/01.${out} holds the output of /a/CD2/01.${ext}.`,
          clash: { output: `/out/01.${out}`, other: `/a/CD2/01.${ext}` },
        },
        { source: `/b/02.${ext}`, outcome: "converted", outputs: [`/out/02.${out}`] },
      ]);
      expect(s.disk.get(`/out/01.${out}`)).toBe(`/a/CD2/01.${ext}`);
      expect(s.removed).toEqual([`/a/CD2/01.${ext}`, `/b/02.${ext}`]);
      expect(s.persistence.ledgers.get(s.w.id)![`/b/CD2/01.${ext}`]).toMatchObject({ lastStatus: "failed", attempts: 1 });
      if (module === "pictures") expect(s.pictures.plans.slice(-2)).toEqual([[`/b/CD2/01.${ext}`, `/b/02.${ext}`], [`/b/02.${ext}`]]);

      // Once the other output is gone, the file converts; a changed source replaces its own output.
      s.disk.delete(`/out/01.${out}`);
      await s.engine.resetWatchFailures(s.w.id);
      expect(await s.run()).toMatchObject({ status: "succeeded", successCount: 1 });
      expect(s.disk.get(`/out/01.${out}`)).toBe(`/b/CD2/01.${ext}`);
      s.drop(`/b/CD2/01.${ext}`, 20);
      expect(await s.run()).toMatchObject({ status: "succeeded", successCount: 1, failCount: 0 });
    },
  );

  it("keeps which source owns which output when failures are reset or the ledger is cleared", async () => {
    const s = setup("audio", ["/a", "/b"], flat);
    await s.engine.hydrate();
    s.drop("/a/01.flac");
    await s.run();
    await s.engine.clearWatchLedger(s.w.id);
    await s.engine.resetWatchFailures(s.w.id);
    // The first source is gone (deleted after its conversion): its output cannot be made again.
    s.drop("/b/01.flac");
    const run = await s.run();
    expect(run.files?.map((f) => [f.source, f.outcome, f.clash?.other])).toEqual([["/b/01.flac", "failed", "/a/01.flac"]]);
    expect(s.disk.get("/out/01.mp3")).toBe("/a/01.flac");
    expect(s.removed).toEqual(["/a/01.flac"]);
  });

  it("replaces a file the watch did not write, and names a clash of one batch that was written under a copy name", async () => {
    const s = setup("audio", ["/a", "/b"], flat);
    await s.engine.hydrate();
    s.disk.set("/out/03.mp3", "someone else");
    s.drop("/a/03.flac");
    s.drop("/a/01.flac");
    s.drop("/b/01.flac");
    const run = await s.run();
    expect(run).toMatchObject({ status: "succeeded", successCount: 3, failCount: 0, errorSummary: "1 file clashed with another source's output." });
    expect(run.files?.find((f) => f.clash)).toEqual({
      source: "/b/01.flac",
      outcome: "converted",
      outputs: ["/out/01-copy(1).mp3"],
      clash: { output: "/out/01.mp3", other: "/a/01.flac", writtenAs: "/out/01-copy(1).mp3" },
    });
    expect(Object.fromEntries(s.disk)).toEqual({ "/out/03.mp3": "/a/03.flac", "/out/01.mp3": "/a/01.flac", "/out/01-copy(1).mp3": "/b/01.flac" });
    // With "Rename" a later source takes a copy name beside the other's output and says so.
    s.w.output.plan = { ...(s.w.output.plan as AudioWatchPlan), onConflict: "rename" };
    await s.engine.saveWatch(s.w);
    s.drop("/b/03.flac");
    expect((await s.run()).files).toEqual([
      { source: "/b/03.flac", outcome: "converted", outputs: ["/out/03-copy(1).mp3"], clash: { output: "/out/03.mp3", other: "/a/03.flac", writtenAs: "/out/03-copy(1).mp3" } },
    ]);
  });
});

describe("findClashes", () => {
  const row = (id: string, source: string, output: string, decision = "convert") => ({ id, source, output, decision });
  const ledger = { "/a/x.wav": { size: 1, mtimeMs: 1, lastStatus: "success" as const, attempts: 0, updatedAt: "t", outputs: ["/out/x.mp3"] } };
  it.each([
    ["its own earlier output", [row("r1", "/a/x.wav", "/out/x.mp3", "overwrite")], true, [], []],
    ["another source's output that is still there", [row("r1", "/b/x.wav", "/out/x.mp3", "overwrite"), row("r2", "/b/x.wav", "/out/x.ogg")], true, ["/b/x.wav"], ["r1", "r2"]],
    ["another source's output that is gone", [row("r1", "/b/x.wav", "/out/x.mp3", "overwrite")], false, [], []],
    ["a skipped row", [row("r1", "/b/x.wav", "/out/x.mp3", "skip")], true, [], []],
  ])("%s", async (_, rows, onDisk, blocked, blockedRows) => {
    const clashes = await findClashes(rows, ledger, async () => onDisk);
    expect([[...clashes.blocked.keys()], clashes.blockedRows]).toEqual([blocked, blockedRows]);
  });

  it.each([
    ["/out/a-copy(2).mp3", "/out/a.mp3"],
    ["/out/a-copy(1).opus.ogg", "/out/a.opus.ogg"],
    ["/out/a-copy(x).mp3", "/out/a-copy(x).mp3"],
    ["/out/a.mp3", "/out/a.mp3"],
  ])("%s was aimed at %s", (output, aimed) => expect(nameBeforeCopy(output)).toBe(aimed));
});
