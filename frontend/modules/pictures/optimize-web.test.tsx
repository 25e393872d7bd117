import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FlowStore } from "../../flows/flow-store";
import { CONVERT_MODE_STORAGE_KEY, ConvertModeSidebarProvider } from "../../wizard/mode";
import { BlockingThrobberProvider } from "../../wizard/throbber";
import type { PictureEngineClient, PictureOperation } from "./convert-engine";
import { PicturesConvertScreen } from "./convert-screen";
import { openPathDialog } from "../../services/native";
import { pictureThumbnailFallback } from "./preview-dock";

vi.mock("../../host", async (original) => ({ ...(await original<object>()), isDesktopRuntime: () => true }));
vi.mock("../../services/native", async (original) => ({ ...(await original<object>()), openPathDialog: vi.fn(async () => null) }));
vi.mock("./pictures-engine", () => ({ picturesEngine: { send: () => new Promise(() => {}), on: () => () => {} }, picturesEngineApi: {} }));

afterEach(() => {
  cleanup();
  localStorage.removeItem(CONVERT_MODE_STORAGE_KEY);
});

const files = ["/photos/a.jpg", "/photos/b.jpg", "/photos/c.png"].map((path) => ({ path, format: path.endsWith(".png") ? "png" : "jpeg", width: 64, height: 48, bytes: 100 }));

function mount(operation: PictureOperation, stored: Record<string, unknown> = {}) {
  const runs: Record<string, unknown>[] = [];
  const plans: Record<string, unknown>[] = [];
  const send = vi.fn(async (command: string, payload: Record<string, unknown>) => {
    if (command === "scan_images") return { files };
    if (command === "plan_conversions") {
      plans.push(payload);
      const out = String(payload.outputDir);
      // The first picture's copy is on disk already: it takes a free name without a review.
      const rows = files.map((f, i) => ({ id: `r${i}`, input: f, outputFile: `${out}/${f.path.split("/").pop()!.replace(/\.\w+$/, "")}.webp`, outputFormat: "webp", conflictKind: i === 0 ? "existing-output" : "none", decision: i === 0 ? "ask" : "convert" }));
      return { planId: "p1", rowCount: rows.length, rows, preflightFindings: [] };
    }
    if (command === "convert_images") {
      runs.push(payload);
      return new Promise(() => undefined);
    }
    return {};
  });
  const client = { send, on: () => () => undefined } as unknown as PictureEngineClient;
  const store = new FlowStore();
  store.setMany({ runOperation: operation, sourceEntries: [{ kind: "folder", path: "/photos", name: "photos" }], ...stored });
  render(
    <BlockingThrobberProvider>
      <ConvertModeSidebarProvider>
        <PicturesConvertScreen operation={operation} client={client} store={store} />
      </ConvertModeSidebarProvider>
    </BlockingThrobberProvider>,
  );
  return { store, runs, plans };
}

describe("Optimize for Web starts from its sources", () => {
  it("offers no output step or review: its start names the pictures, plans into the optimized folder and runs", async () => {
    localStorage.setItem(CONVERT_MODE_STORAGE_KEY, "advanced");
    // A step of the output or the review held in the store is shown as the sources.
    const { store, runs, plans } = mount("optimize-web", { step: "review" });
    await waitFor(() => expect(store.get("step", "")).toBe("setup-source"));
    const start = await screen.findByRole("button", { name: "Optimize 3 images" });
    await waitFor(() => expect(start).toBeEnabled());
    expect(store.get("outputPath", "")).toBe("/photos/optimized");
    expect(screen.queryByRole("button", { name: /Next: Output/ })).toBeNull();
    expect(screen.getByText(/Saves new WebP copies in an "optimized" folder next to your originals/)).toBeInTheDocument();
    await act(async () => fireEvent.click(start));
    await waitFor(() => expect(runs).toHaveLength(1));
    expect(plans[0]).toMatchObject({ outputDir: "/photos/optimized", outputFormats: ["webp"] });
    expect(store.get("step", "")).toBe("progress");
    const rows = runs[0]!.rows as { outputFile: string; decision: string }[];
    expect(rows.map((r) => [r.decision, r.outputFile])).toEqual([
      ["convert", "/photos/optimized/a-copy(1).webp"],
      ["convert", "/photos/optimized/b.webp"],
      ["convert", "/photos/optimized/c.webp"],
    ]);
  });

  it("keeps a save folder the user chose while its sources change, and follows the sources otherwise", async () => {
    const { store } = mount("optimize-web");
    await waitFor(() => expect(store.get("outputPath", "")).toBe("/photos/optimized"));
    act(() => store.set("sourceEntries", [{ kind: "folder", path: "/scans", name: "scans" }, { kind: "folder", path: "/photos", name: "photos" }]));
    await waitFor(() => expect(store.get("outputPath", "")).toBe("/scans/optimized"));
    expect(await screen.findByText(/You added images from 2 places/)).toBeInTheDocument();
    act(() => store.set("outputPath", "/mine"));
    act(() => store.set("sourceEntries", [{ kind: "folder", path: "/photos", name: "photos" }]));
    await waitFor(() => expect(store.get("sourceEntries", []) as unknown[]).toHaveLength(1));
    expect(store.get("outputPath", "")).toBe("/mine");
  });
});

describe("Optimize for Web's results and progress speak of optimizing", () => {
  const result = (completed: number, extra: Record<string, unknown> = {}) => ({
    summary: { totalCount: completed, completedCount: completed, failedCount: 0, skippedCount: 0, notStartedCount: 0, jobStartTime: "2026-01-01T00:00:00.000Z" },
    rows: [],
    hasMore: false,
    jobId: "j1",
    ...extra,
  });
  it.each([
    ["two optimized", result(2), "All done!", "2 optimized"],
    ["nothing written", result(0), "Nothing was optimized", "Finished without writing any optimized copies. If no reason is shown below, this is a bug - please report it."],
    ["a cancelled run", result(1, { cancelled: true, interruptedReason: "cancel" }), "Optimization cancelled", "1 optimized"],
  ])("%s", async (_name, runResult, title, summary) => {
    mount("optimize-web", { step: "results", runResult, outputPath: "/photos/optimized" });
    expect(await screen.findByRole("heading", { name: title })).toBeInTheDocument();
    expect(screen.getByText(summary)).toBeInTheDocument();
  });

  it("titles the run under way", async () => {
    mount("optimize-web", { step: "progress", runTotalCount: 3, progressIndex: 1, progressPhase: "encoding", runStartedAt: Date.now(), outputPath: "/photos/optimized" });
    expect(await screen.findByRole("heading", { name: "Optimizing your images…" })).toBeInTheDocument();
  });
});

describe("a source picture's preview", () => {
  it("shows one picture at a time below the list, from the engine when the web view cannot show it", async () => {
    const { store } = mount("convert");
    await waitFor(() => expect(store.get("step", "")).toBe("setup-source"));
    const toggle = await screen.findByRole("button", { name: "Preview /photos/a.jpg" });
    expect(screen.queryByRole("region", { name: "Picture preview" })).toBeNull();
    fireEvent.click(toggle);
    expect(screen.getByRole("region", { name: "Picture preview" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Stop preview /photos/a.jpg" })).toHaveTextContent("Stop");
    fireEvent.click(screen.getByRole("button", { name: "Preview /photos/b.jpg" }));
    expect(screen.getByRole("button", { name: "Preview /photos/a.jpg" })).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Stop preview /photos/b.jpg" }));
    expect(screen.queryByRole("region", { name: "Picture preview" })).toBeNull();
  });

  it("opens a converted picture in its own row of the results", async () => {
    localStorage.setItem(CONVERT_MODE_STORAGE_KEY, "advanced");
    const runResult = {
      summary: { totalCount: 2, completedCount: 1, failedCount: 0, skippedCount: 1, notStartedCount: 0, jobStartTime: "2026-01-01T00:00:00.000Z" },
      rows: [
        { id: "0-/photos/a.jpg", inputFile: "/photos/a.jpg", outputFile: "/out/a.webp", status: "completed" },
        { id: "1-/photos/b.jpg", inputFile: "/photos/b.jpg", outputFile: "/out/b.webp", status: "skipped", detail: "Skipped: the conflict was not decided." },
      ],
      hasMore: false,
      jobId: "j1",
    };
    mount("convert", { step: "results", runResult, outputPath: "/out" });
    fireEvent.click(await screen.findByRole("button", { name: "Show details" }));
    const open = await screen.findByRole("button", { name: "Preview /out/a.webp" });
    expect(screen.queryByRole("button", { name: "Preview /out/b.webp" })).toBeNull();
    fireEvent.click(open);
    expect(screen.queryByRole("button", { name: "Preview /out/a.webp" })).toBeNull();
  });

  it("picks source files under the pictures' own title", async () => {
    mount("convert");
    fireEvent.click(await screen.findByRole("button", { name: "Add files" }));
    await waitFor(() => expect(openPathDialog).toHaveBeenCalledWith(expect.objectContaining({ title: "Select source images", memoryKey: "pictures.convert.source-files" })));
  });

  it("asks the engine for its rendition, and not after the preview was let go", async () => {
    const send = vi.fn(async () => ({ mimeType: "image/png", base64: "AA==" }));
    const fallback = pictureThumbnailFallback(send);
    await expect(fallback("/photos/raw.cr2", new AbortController().signal)).resolves.toEqual({ mimeType: "image/png", base64: "AA==" });
    expect(send).toHaveBeenCalledWith("read_thumbnail", { path: "/photos/raw.cr2", maxSize: 480 });
    const gone = new AbortController();
    gone.abort();
    await expect(fallback("/photos/raw.cr2", gone.signal)).rejects.toThrow();
    expect(send).toHaveBeenCalledTimes(1);
  });
});

describe("the start button names the pictures it converts", () => {
  it.each([
    ["convert", "Convert 3 images"],
    ["compress", "Convert 3 images"],
  ] as const)("%s in simple mode reads %s on the output step", async (operation, label) => {
    localStorage.setItem(CONVERT_MODE_STORAGE_KEY, "simple");
    mount(operation, { step: "setup-output", outputPath: "/out" });
    expect(await screen.findByRole("button", { name: label })).toBeInTheDocument();
  });

  it("the advanced review offers a dry run", async () => {
    localStorage.setItem(CONVERT_MODE_STORAGE_KEY, "advanced");
    const reviewRows = [{ id: "r0", inputFile: "/photos/a.jpg", outputFile: "/out/a.jpg", outputFormat: "jpeg", conflictKind: "none", decision: "convert" }];
    mount("convert", { step: "review", outputPath: "/out", outputFormats: ["jpeg"], reviewRows });
    expect(await screen.findByRole("checkbox", { name: /Dry run/ })).toBeInTheDocument();
  });

  it("simple Convert offers one card per format, JPEG first and recommended", async () => {
    localStorage.setItem(CONVERT_MODE_STORAGE_KEY, "simple");
    mount("convert", { step: "setup-output", outputPath: "/out" });
    for (const text of ["Photos and maximum compatibility.", "Screenshots, graphics, and transparency.", "Great quality with smaller files.", "Very small files with modern compression.", "Editing, print, and archival.", "Efficient photos for Apple devices."])
      expect(await screen.findByText(text)).toBeInTheDocument();
    expect(screen.getByText("HEIC/HEIF")).toBeInTheDocument();
  });
});
