import { describe, expect, it } from "vitest";
import type { ResultRow, ReviewRow } from "../records";
import { failedRows } from "./convert-adapter";

const row = (id: string, inputFile: string, outputFile: string, decision: ReviewRow["decision"] = "convert"): ReviewRow => ({ id, inputFile, outputFile, outputFormat: "webp", conflictKind: "none", decision });
const failed = (patch: Partial<ResultRow>): ResultRow => ({ id: "r", inputFile: "", outputFile: "", status: "failed", ...patch });

describe("the rows a retry converts again", () => {
  // One picture planned to two formats, another to one; a skipped row never ran.
  const rows = [row("a1", "/in/a.png", "/out/a.webp"), row("a2", "/in/a.png", "/out/a.avif"), row("b1", "/in/b.png", "/out/b.webp"), row("c1", "/in/c.png", "/out/c.webp", "skip")];
  it.each([
    ["a failure named by its row", [failed({ id: "b1" })], ["b1"]],
    ["a failure named by its output, not its sibling of the same input", [failed({ id: "0-/in/a.png", inputFile: "/in/a.png", outputFile: "/out/a.avif" })], ["a2"]],
    ["a failure without an output: every row of its input", [failed({ id: "0-/in/a.png", inputFile: "/in/a.png" })], ["a1", "a2"]],
    ["a completed result, and a failure of a skipped row", [{ ...failed({ id: "a1" }), status: "completed" as const }, failed({ id: "c1" })], []],
  ])("%s", (_case, results, expected) => {
    expect(failedRows(rows, results).map((r) => r.id)).toEqual(expected);
  });
});
