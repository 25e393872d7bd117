import { act, renderHook } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { FlowStore } from "../../flows/flow-store";
import { COMPRESS_OUTPUT_FORMATS } from "./convert-config";
import { useOperationSetup } from "./convert-screen";
import type { PictureOperation } from "./convert-engine";
import { OPTIMIZE_WEB_FORMAT } from "./formats";

describe("one store for the three picture operations", () => {
  it("parks the leaving operation's setup, brings it back, and keeps a running operation on screen", () => {
    const store = new FlowStore();
    const sources = [{ kind: "folder", path: "/pics", displayName: "pics" }];
    store.setMany({ runOperation: "convert", outputFormats: ["avif"], outputPath: "/out", advanced: { conflict: "skip" }, sourceEntries: sources, step: "review" });
    const { result, rerender } = renderHook(({ op }: { op: PictureOperation }) => useOperationSetup(store, op), { initialProps: { op: "convert" as PictureOperation } });
    expect(result.current).toBe("convert");

    rerender({ op: "optimize-web" });
    expect(store.get("outputFormats", [])).toEqual([OPTIMIZE_WEB_FORMAT]);
    expect(store.get("outputPath", "x")).toBe("");
    // A review of the other operation is not run under this one's settings; the sources stay.
    expect(store.get("step", "")).toBe("setup-source");
    expect(store.get("sourceEntries", [])).toEqual(sources);

    rerender({ op: "compress" });
    expect(store.get("outputFormats", [])).toEqual(COMPRESS_OUTPUT_FORMATS);
    rerender({ op: "convert" });
    expect(store.get("outputFormats", [])).toEqual(["avif"]);
    expect(store.get("outputPath", "")).toBe("/out");
    expect(store.get<{ conflict: string }>("advanced", { conflict: "" }).conflict).toBe("skip");

    act(() => store.set("step", "progress"));
    rerender({ op: "compress" });
    expect(result.current).toBe("convert");
    expect(store.get("outputFormats", [])).toEqual(["avif"]);
  });
});
