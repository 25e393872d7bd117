import { describe, expect, it } from "vitest";
import type { ConvertRunResult, ReviewRow } from "../records";
import { FakeConvertEngine, HarnessEngineClient } from "./fake-engine";

const rows: ReviewRow[] = ["a", "b", "c"].map((n, i) => ({ id: `row-${i}`, inputFile: `/in/${n}.flac`, outputFile: `/out/${n}.mp3`, outputFormat: "mp3", conflictKind: "none", decision: "convert" }));
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

type Step = "pause" | "resume" | "cancel" | number;

// Runs three files on two workers (20 ms each) through the steps: commands, or pauses in ms.
async function run(steps: Step[]): Promise<ConvertRunResult & { cancelled?: boolean }> {
  const written: string[] = [];
  const client = new HarnessEngineClient(
    new FakeConvertEngine(
      { readDir: async () => [], exists: async () => false, writeTextFile: async (p) => void written.push(p), mkdir: async () => undefined },
      { fileMs: 20, workerSlots: 2 },
    ),
  );
  const ended = new Promise<ConvertRunResult>((resolve) => client.onEvent((event, payload) => event === "batch-complete" && resolve(payload as ConvertRunResult)));
  await client.request("run-batch", { rows, outputPath: "/out", attemptId: "a1" });
  for (const step of steps) {
    if (typeof step === "number") await sleep(step);
    else await client.request(`${step}-batch`);
  }
  return Promise.race([ended, sleep(2000).then(() => Promise.reject(new Error("the run never ended")))]);
}

describe("the fake engine's run", () => {
  it.each<[string, Step[], { cancelled: boolean }]>([
    // Both workers finish their files while paused; on resume only one file is left for two workers.
    ["pause while both workers are busy, then resume", ["pause", 60, "resume"], { cancelled: false }],
    ["pause, resume, pause, resume", ["pause", 30, "resume", 5, "pause", 50, "resume"], { cancelled: false }],
    ["cancel while paused", ["pause", 60, "cancel"], { cancelled: true }],
    ["cancel after the last file was taken", [25, "cancel"], { cancelled: true }],
    ["no controls", [], { cancelled: false }],
  ])("%s reaches its batch result", async (_name, steps, { cancelled }) => {
    const result = await run(steps);
    expect(result.cancelled === true).toBe(cancelled);
    expect(result.interruptedReason).toBe(cancelled ? "cancel" : undefined);
    if (!cancelled) expect(result.rows.map((r) => [r.id, r.status]).sort()).toEqual(rows.map((r) => [r.id, "completed"]));
    // No file is counted twice, and none beyond the batch.
    expect(new Set(result.rows.map((r) => r.id)).size).toBe(result.rows.length);
    expect(result.summary.completedCount).toBe(result.rows.filter((r) => r.status === "completed").length);
  });
});
