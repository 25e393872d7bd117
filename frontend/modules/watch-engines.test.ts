// The converting modules' engines as watch runs drive them: each engine's own answers read in the one
// shape the Watchdog reads (plan rows, dropped sources, result rows, a cancelled run), the rows an
// interrupted run had finished left out, another attempt's progress left out, and a large audio result
// read in windows.
import { describe, expect, it } from "vitest";
import { createDefaultWatch } from "../watchdog/model";
import { audioWatchEngine, readAllAudioRows, type AudioWatchApi } from "./audio/watch-convert";
import { mediaWatchEngine } from "./media-engine";
import { picturesWatchRequests } from "./pictures/watch-convert";
import { videoWatchRequests } from "./video/watch-convert";
import type { WatchEngine } from "./registry";

/** An engine answering each command from the table, and logging what it was sent. */
function engines(answers: Record<string, unknown>) {
  const sent: [string, Record<string, unknown>][] = [];
  const listeners = new Set<(payload: unknown) => void>();
  const answer = async (command: string, payload: unknown) => {
    sent.push([command, payload as Record<string, unknown>]);
    return answers[command];
  };
  const audio: AudioWatchApi = {
    prepareBatch: (r) => answer("prepare_batch", r),
    runConversion: (r) => answer("run_conversion", r),
    getConversionResultWindow: (r) => answer("get_conversion_result_window", r),
    cancelConversion: (r) => answer("cancel_conversion", r),
    onProgress: (l) => (listeners.add(l as (p: unknown) => void), () => listeners.delete(l as (p: unknown) => void)),
  };
  const client = () => ({ send: <T,>(command: string, payload?: unknown) => answer(command, payload) as Promise<T>, on: (_e: string, l: (p: unknown) => void) => (listeners.add(l), () => listeners.delete(l)) });
  return {
    sent,
    emit: (payload: unknown) => listeners.forEach((l) => l(payload)),
    audio: audioWatchEngine(audio),
    pictures: mediaWatchEngine(client, "convert_images", picturesWatchRequests),
    video: mediaWatchEngine(client, "convert_videos", videoWatchRequests),
  };
}

const counts = { planId: "p1", rowCount: 2, readyRowCount: 1, pendingConflictCount: 0 };
const file = (path: string) => ({ path, size: 10 });

describe("each engine's answers in the one shape a watch run reads", () => {
  it.each([
    [
      "audio",
      { prepare_batch: { ...counts, rows: [{ id: "r1", inputFile: "/in/a.wav", outputFile: "/out/a.mp3", decision: "rename" }], droppedInputs: [{ kept: "/in/b.flac", dropped: ["/in/b.mp3", 7] }] },
        run_conversion: { rows: [{ inputFile: "/in/a.wav", outputFormat: "mp3", status: "failed", detail: "bad data" }] } },
      ["/in/b.mp3"],
      { id: "r1", source: "/in/a.wav", output: "/out/a.mp3", decision: "rename" },
      { source: "/in/a.wav", status: "failed", detail: "bad data", outputs: ["mp3"], written: [] },
      "run_conversion",
    ],
    [
      "pictures",
      { plan_conversions: { ...counts, rows: [{ id: "r1", input: { path: "/in/a.png" }, outputFile: "/out/a.webp", decision: "overwrite" }] },
        convert_images: { results: [{ input: "/in/a.png", status: "completed", output: "/out/a.webp" }] } },
      [],
      { id: "r1", source: "/in/a.png", output: "/out/a.webp", decision: "overwrite" },
      { source: "/in/a.png", status: "completed", outputs: ["/out/a.webp"], written: ["/out/a.webp"] },
      "convert_images",
    ],
    [
      "video",
      { plan_conversions: { ...counts, rows: [{ id: "r1", input: { path: "/in/a.mkv" }, outputFiles: ["/out/a.mp4", "/out/a.srt"], decision: "overwrite" }] },
        convert_videos: { results: [{ input: "/in/a.mkv", status: "completed", outputs: [{ path: "/out/a.mp4" }, { path: "/out/a.srt" }] }] } },
      [],
      { id: "r1", source: "/in/a.mkv", output: "/out/a.mp4", decision: "overwrite" },
      { source: "/in/a.mkv", status: "completed", outputs: ["/out/a.mp4", "/out/a.srt"], written: ["/out/a.mp4", "/out/a.srt"] },
      "convert_videos",
    ],
  ] as const)("%s", async (module, answers, dropped, planRow, resultRow, runCommand) => {
    const e = engines(answers);
    const engine: WatchEngine = e[module];
    const watch = createDefaultWatch(module);
    const plan = await engine.plan(watch, [file("/in/a")], { withRows: true });
    expect(plan).toEqual({ planId: "p1", rowCount: 2, readyRowCount: 1, pendingConflictCount: 0, droppedSources: dropped, rows: [planRow] });
    // Rows come back only when asked for.
    expect(e.sent[0][1].omitRows).toBe(false);
    await engine.plan(watch, [file("/in/a")], { withRows: false });
    expect(e.sent[1][1].omitRows).toBe(true);
    const result = await engine.run(watch, "p1", "attempt-1", engine.skipsRows ? ["r1"] : []);
    expect(e.sent[2][0]).toBe(runCommand);
    expect(e.sent[2][1].planId).toBe("p1");
    expect(result.cancelled).toBe(false);
    expect(await result.rows()).toEqual([resultRow]);
  });

  it("leaves an interrupted run's finished rows out of an audio run, and tells a cancelled run by its answer", async () => {
    const e = engines({ run_conversion: { cancelled: true, rows: [] }, convert_images: { cancelled: true, results: [{ input: "/in/a.png", status: "cancelled" }] } });
    const watch = createDefaultWatch("audio");
    expect((await e.audio.run(watch, "p", "a", ["r1", "r3"])).cancelled).toBe(true);
    expect(e.sent[0][1].rowOverrides).toEqual([
      { id: "r1", decision: "skip" },
      { id: "r3", decision: "skip" },
    ]);
    expect((await e.pictures.run(createDefaultWatch("pictures"), "p", "a", [])).cancelled).toBe(true);
  });

  it("passes on the audio run's own progress only; a picture engine's progress names no attempt", () => {
    const e = engines({});
    const heard: unknown[] = [];
    const off = e.audio.onProgress("attempt-1", (p) => heard.push(p));
    e.emit({ attemptId: "attempt-0", completed: 5, total: 9 });
    e.emit({ attemptId: "attempt-1", completed: 1, total: 2 });
    off();
    e.pictures.onProgress("attempt-1", (p) => heard.push(p));
    e.emit({ completed: 3, total: 4 });
    expect(heard).toEqual([
      { attemptId: "attempt-1", completed: 1, total: 2 },
      { completed: 3, total: 4 },
    ]);
  });
});

describe("readAllAudioRows", () => {
  it("reads windows of 500 until the engine has no more", async () => {
    const asked: unknown[] = [];
    const row = (i: number) => ({ inputFile: `/in/${i}.wav`, status: "completed" });
    const all = Array.from({ length: 1200 }, (_, i) => row(i));
    const api = {
      getConversionResultWindow: async (r: { resultId: string; offset: number; limit: number }) => {
        asked.push(r);
        const rows = all.slice(r.offset, r.offset + r.limit);
        return { rows, hasMore: r.offset + rows.length < all.length };
      },
    };
    const rows = await readAllAudioRows(api, { rows: all.slice(0, 200), hasMore: true, resultId: "job-1" });
    expect(rows).toHaveLength(1200);
    expect(asked).toEqual([
      { resultId: "job-1", offset: 200, limit: 500 },
      { resultId: "job-1", offset: 700, limit: 500 },
    ]);
  });

  it.each([
    ["no result id", { rows: [], hasMore: true }, async () => ({ rows: [{}] }), "Complete conversion results are unavailable."],
    ["an empty window", { rows: [], hasMore: true, resultId: "r" }, async () => ({ rows: [], hasMore: true }), "Conversion result paging did not advance."],
    ["another result", { rows: [], hasMore: true, resultId: "r" }, async () => ({ resultId: "x", rows: [{}] }), "Conversion result paging did not advance."],
    ["another offset", { rows: [{}], hasMore: true, resultId: "r" }, async () => ({ offset: 0, rows: [{}] }), "Conversion result paging did not advance."],
  ])("fails on %s", async (_, answer, window, message) => {
    await expect(readAllAudioRows({ getConversionResultWindow: window }, answer)).rejects.toThrow(message);
  });
});
