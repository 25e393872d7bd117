import { describe, expect, it } from "vitest";
import { FakeConvertEngine, HarnessEngineClient } from "./fake-engine";
import { harnessEngine } from "./harness-wizard";

// Outputs /out/a.mp3 and its first copy name exist already; b and c are free.
function engine() {
  const disk = new Map([["/out", ["a.mp3", "a-copy(1).mp3"]]]);
  const sidecar = new FakeConvertEngine({
    readDir: async (dir) => (disk.get(dir) ?? []).map((name) => ({ name, isDirectory: false, isFile: true })),
    exists: async (p) => [...disk].some(([dir, names]) => names.some((n) => `${dir}/${n}` === p)),
    writeTextFile: async () => undefined,
    mkdir: async () => undefined,
  });
  return harnessEngine(new HarnessEngineClient(sidecar));
}

async function planned() {
  const e = engine();
  const plan = await e.plan({ files: ["/in/a.flac", "/in/b.flac", "/in/c.flac"].map((path) => ({ path })), outputPath: "/out", outputFormats: ["mp3"], preserveStructure: false, inputFormats: ["flac"] });
  return { e, plans: e.plans!, planId: plan.planId! };
}

describe("the fake engine's held plans", () => {
  it("pages the plan's rows and counts its waiting conflicts", async () => {
    const { plans, planId } = await planned();
    const page = await plans.rows({ planId, offset: 1, limit: 5 });
    expect(page).toMatchObject({ total: 3, pendingConflicts: 1 });
    expect(page.rows.map((r) => r.inputFile)).toEqual(["/in/b.flac", "/in/c.flac"]);
    await expect(plans.rows({ planId: "plan-9", offset: 0, limit: 1 })).rejects.toThrow('No plan "plan-9" is kept');
    await expect(plans.rows({ planId, offset: -1, limit: 1 })).rejects.toThrow("whole offset and limit");
  });

  it.each([
    ["rename", undefined, { decision: "rename", outputFile: "/out/a-copy(2).mp3" }],
    ["skip", undefined, { decision: "skip", outputFile: "/out/a.mp3" }],
    ["ask", { id: "row-1", decision: "overwrite" as const }, { decision: "overwrite", outputFile: "/out/a.mp3" }],
  ])("settles conflicts with the policy %s (row choice %j) on the kept rows", async (policy, row, expected) => {
    const { plans, planId } = await planned();
    expect(await plans.resolveConflicts!({ planId, conflictPolicy: policy, selfPolicy: "rename", ...(row ? { row } : {}) })).toEqual({ total: 3, pendingConflicts: 0 });
    const { rows } = await plans.rows({ planId, offset: 0, limit: 1 });
    expect(rows[0]).toMatchObject(expected);
  });

  it("sets and clears encoding overrides by input and format", async () => {
    const { plans, planId } = await planned();
    const set = await plans.applyEncodingOverrides!({ planId, overrides: [{ inputFile: "/in/b.flac", outputFormat: "mp3", encoding: { quality: 9 } }, { inputFile: "/in/b.flac", outputFormat: "flac", encoding: 1 }] });
    expect(set).toEqual({ updated: 1 });
    const row = async () => (await plans.rows({ planId, offset: 1, limit: 1 })).rows[0] as unknown as { encoding?: unknown };
    expect((await row()).encoding).toEqual({ quality: 9 });
    await plans.applyEncodingOverrides!({ planId, overrides: [{ inputFile: "/in/b.flac", outputFormat: "mp3", encoding: null }] });
    expect(await row()).not.toHaveProperty("encoding");
  });
});
