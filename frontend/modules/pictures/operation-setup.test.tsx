import { act, renderHook } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import { FlowStore } from "../../flows/flow-store";
import { COMPRESS_OUTPUT_FORMATS } from "./convert-config";
import { useOperationSetup, useOptimizeWebOutputFolder } from "./convert-screen";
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

describe("Optimize for Web's suggested save folder", () => {
  type Sources = { kind: "file" | "folder"; path: string }[];
  const render = () =>
    renderHook(
      ({ operation, sourceEntries }: { operation: PictureOperation; sourceEntries: Sources }) => {
        const [outputPath, setOutputPath] = useState("");
        useOptimizeWebOutputFolder({ operation, step: "setup-source", outputPath, sourceEntries, setOutputPath });
        return { outputPath, setOutputPath };
      },
      { initialProps: { operation: "optimize-web" as PictureOperation, sourceEntries: [{ kind: "folder", path: "/pics/2023" }] as Sources } },
    );

  it("follows a second folder that holds the first, so it never lies inside a source folder, and keeps a folder the user chose", () => {
    const { result, rerender } = render();
    expect(result.current.outputPath).toBe("/pics/2023/optimized");
    // The parent folder added second (new sources come first): the copies go to its own folder.
    rerender({ operation: "optimize-web", sourceEntries: [{ kind: "folder", path: "/pics" }, { kind: "folder", path: "/pics/2023" }] });
    expect(result.current.outputPath).toBe("/pics/optimized");
    act(() => result.current.setOutputPath("/web/mine"));
    rerender({ operation: "optimize-web", sourceEntries: [{ kind: "folder", path: "/shots" }, { kind: "folder", path: "/pics" }] });
    expect(result.current.outputPath).toBe("/web/mine");
  });

  it("writes nothing outside Optimize for Web, and forgets its suggestion there", () => {
    const { result, rerender } = render();
    const sourceEntries: Sources = [{ kind: "folder", path: "/pics/2023" }];
    rerender({ operation: "convert", sourceEntries });
    rerender({ operation: "convert", sourceEntries: [{ kind: "folder", path: "/pics" }, ...sourceEntries] });
    expect(result.current.outputPath).toBe("/pics/2023/optimized");
    // Back in Optimize for Web, the folder is no longer taken for its own suggestion.
    rerender({ operation: "optimize-web", sourceEntries: [{ kind: "folder", path: "/pics" }, ...sourceEntries] });
    expect(result.current.outputPath).toBe("/pics/2023/optimized");
  });
});
