import { act, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FlowStore } from "../../flows/flow-store";
import { translateEn } from "../../services/i18n";
import { runControlTexts } from "../../wizard/convert-flow/config";
import { useConvertFlow } from "../../wizard/convert-flow/use-convert-flow";
import { CONVERT_MODE_STORAGE_KEY, ConvertModeSidebarProvider } from "../../wizard/mode";
import { picturesConvertConfig } from "./convert-config";
import { INLINE_PLAN_ROWS, picturesConvertEngine, type PictureEngineClient, type PictureEngineOptions } from "./convert-engine";
import { defaultPictureAdvancedSettings, normalizePictureEncoding } from "./formats";
import { DEFAULT_PICTURE_CONVERT_SETTINGS } from "./settings";

afterEach(() => localStorage.removeItem(CONVERT_MODE_STORAGE_KEY));

// The wizard over the picture engine with a large folder: the review pages the kept plan in, the user
// settles its conflict and gives one picture its own quality, and the run goes by the plan's id.
describe("a large pictures batch reviewed on the page", () => {
  it("runs by the kept plan's id with only the review's changes", async () => {
    localStorage.setItem(CONVERT_MODE_STORAGE_KEY, "advanced");
    const count = INLINE_PLAN_ROWS + 100;
    const files = Array.from({ length: count }, (_, i) => ({ path: `/pics/p${i}.jpg`, format: "jpeg", width: 64, height: 48, bytes: 100 }));
    const kept = files.map((f, i) => ({
      id: `r${i}`,
      input: f,
      outputFile: `/out/p${i}.webp`,
      outputFormat: "webp",
      conflictKind: i === 0 ? "existing-output" : "none",
      decision: i === 0 ? "ask" : "convert",
    }));
    const runs: Record<string, unknown>[] = [];
    const send = vi.fn(async (command: string, payload: Record<string, unknown>) => {
      if (command === "scan_images") return { files };
      if (command === "plan_conversions") return { planId: "plan-9", rowCount: count, pendingConflictCount: 1, readyRowCount: count - 1, rows: [], rowsOmitted: true, preflightFindings: [] };
      if (command === "get_prepared_plan") {
        const offset = Number(payload.offset);
        return { rows: kept.slice(offset, offset + Number(payload.limit)), rowCount: count };
      }
      if (command === "convert_images") {
        runs.push(payload);
        return new Promise(() => undefined);
      }
      return {};
    });
    const client = { send, on: () => () => undefined } as unknown as PictureEngineClient;
    const advanced = defaultPictureAdvancedSettings();
    const engine = picturesConvertEngine(client, {
      operation: "convert",
      advanced: () => advanced,
      settings: () => DEFAULT_PICTURE_CONVERT_SETTINGS,
      listFolder: async () => [],
      guardedRun: (run) => run(),
      controls: {} as PictureEngineOptions["controls"],
    });
    const config = picturesConvertConfig("convert", { pickTitle: "Pick", pickSimpleHint: "", ...runControlTexts(translateEn) }, () => advanced.qualityByFormat, () => null);
    const store = new FlowStore();
    store.setMany({ sourceEntries: [{ kind: "folder", path: "/pics", name: "pics" }], outputPath: "/out", outputFormats: ["webp"], conflictPolicy: "ask" });
    const wrapper = ({ children }: { children: ReactNode }) => <ConvertModeSidebarProvider>{children}</ConvertModeSidebarProvider>;
    const hook = renderHook(() => useConvertFlow({ store, engine, config }), { wrapper });
    await waitFor(() => expect(hook.result.current.supportedCount).toBe(count));

    await act(async () => hook.result.current.guardedNext());
    await waitFor(() => expect(hook.result.current.reviewRows).toHaveLength(count));
    expect(hook.result.current.pending).toBe(1);
    const own = { preset: "custom" as const, qualityValue: 30, lossless: false };
    act(() => {
      hook.result.current.decideAllPending("rename");
      hook.result.current.setReviewRows((rows) => rows.map((r) => (r.id === "r7" ? config.applyEncoding!(r, own) : r)));
    });
    await act(async () => hook.result.current.startRun(hook.result.current.reviewRows));
    await waitFor(() => expect(runs).toHaveLength(1));

    const run = runs[0]!;
    expect(run).toMatchObject({ usePreparedPlan: true, planId: "plan-9", plan: { inputs: [], outputDir: "/out", outputFormats: ["webp"] } });
    expect(run).not.toHaveProperty("rows");
    expect(run.rowOverrides).toEqual([
      { id: "r0", decision: "convert", outputFile: "/out/p0-copy(1).webp" },
      { id: "r7", quality: normalizePictureEncoding("webp", own) },
    ]);
    // The command stays small whatever the batch's size.
    expect(JSON.stringify(run).length).toBeLessThan(4_000);
    hook.unmount();
  });
});
