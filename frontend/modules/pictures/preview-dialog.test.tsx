import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ReviewRow } from "../../wizard/records";
import { defaultPictureAdvancedSettings } from "./formats";
import { applyInlinePreviewEncoding, inlinePreviewDescription, PictureInlinePreview, PicturePreviewDialog, previewStats, qualityTypesOfFiles, type PicturePreviewClient } from "./preview-dialog";
import { PictureOutputFormatsCard } from "./output-settings";
import { encodingOverrideKey } from "../../wizard/overrides";
import type { PictureEncoding } from "./formats";

afterEach(cleanup);

const row = (id: string): ReviewRow => ({ id, inputFile: `/in/${id}.png`, outputFile: `/out/${id}.webp`, outputFormat: "webp", conflictKind: "none", decision: "convert" });

function openDialog() {
  // Each sample answers when the test lets it.
  const waiting: ((v: unknown) => void)[] = [];
  const asked: number[] = [];
  const client = {
    send: vi.fn((command: string, payload: unknown) => {
      if (command === "read_thumbnail") return Promise.resolve({ mimeType: "image/png", base64: "AA==", width: 4000, height: 3000 });
      asked.push((payload as { quality: { qualityValue: number } }).quality.qualityValue);
      return new Promise((resolve) => waiting.push(resolve));
    }),
  };
  const onApply = vi.fn();
  const rows = [row("a"), row("b")];
  render(<PicturePreviewDialog row={rows[0]!} rows={rows} excludedPaths={[]} overrides={new Map()} onClose={vi.fn()} onApply={onApply} client={client as unknown as PicturePreviewClient} advanced={defaultPictureAdvancedSettings()} />);
  const answer = async () => {
    await act(async () => waiting.shift()!({ mimeType: "image/webp", base64: "AA==", outputWidth: 10, outputHeight: 10, inputBytes: 2048, outputBytes: 1024, durationMs: 5 }));
  };
  return { asked, answer, onApply };
}

describe("the picture sample dialog", () => {
  it("asks for the first and the last of three quick qualities and commits only the last", async () => {
    const { asked, answer, onApply } = openDialog();
    await waitFor(() => expect(asked).toEqual([85]));
    await answer();
    // jsdom never measures the thumb, so its range input is reached directly.
    const slider = document.querySelector<HTMLElement>('input[type="range"]')!;
    for (let i = 0; i < 3; i += 1) fireEvent.keyDown(slider, { key: "ArrowRight" });
    await waitFor(() => expect(asked).toEqual([85, 86]));
    await answer();
    await waitFor(() => expect(asked).toEqual([85, 86, 88]));
    expect(onApply).not.toHaveBeenCalled();
    await answer();
    await waitFor(() => expect(onApply).toHaveBeenCalledTimes(1));
    const [patched] = onApply.mock.calls[0]!;
    expect((patched as ReviewRow[]).map((r) => (r.quality as { qualityValue: number } | undefined)?.qualityValue)).toEqual([88, undefined]);
  });

  it("a row of a format the engine does not write says so and asks for no sample", async () => {
    const client = { send: vi.fn(async (_command: string, _payload?: unknown) => ({ mimeType: "image/png", base64: "AA==", width: 10, height: 10 })) };
    const odd = { ...row("a"), outputFile: "/out/a.xyz", outputFormat: "xyz" };
    render(<PicturePreviewDialog row={odd} rows={[odd]} excludedPaths={[]} overrides={new Map()} onClose={vi.fn()} onApply={vi.fn()} client={client as unknown as PicturePreviewClient} advanced={defaultPictureAdvancedSettings()} />);
    expect(await screen.findByText("Unsupported output format for preview.")).toBeInTheDocument();
    expect(client.send.mock.calls.filter(([command]) => command === "preview_conversion")).toEqual([]);
  });

  it("reads sizes as the source's and the sample's", () => {
    const stats = previewStats({ mimeType: "", base64: "", outputWidth: 2048, outputHeight: 1536, inputBytes: 4096, outputBytes: 1536, durationMs: 12, warnings: ["a", "b"] }, { width: 4000, height: 3000 });
    expect(stats.map((s) => s.value)).toEqual(["4000×3000px → 2048×1536px", "4 KB → 2 KB", "12 ms (this sample only)", "a · b"]);
  });
});

describe("the output step's inline sample", () => {
  const files = ["/in/a.jpg", "/in/b.gif", "/in/c.png", "/in/sub/d.png", "/in/e.JPEG"];

  function Panel({ onShared, onParked, convert, shown = files, hasSources = true }: { onShared: (f: string, e: PictureEncoding) => void; onParked: (m: Map<string, unknown>) => void; convert?: { outputs: string[]; choices: string[] }; shown?: string[]; hasSources?: boolean }) {
    const choices = convert ? convert.choices : qualityTypesOfFiles(files);
    const [format, setFormat] = useState(choices[0]!);
    const [parked, setParked] = useState<Map<string, unknown>>(new Map());
    return (
      <PictureInlinePreview
        client={client as unknown as PicturePreviewClient}
        advanced={defaultPictureAdvancedSettings()}
        compress={!convert}
        outputFormatCount={convert?.outputs.length ?? 1}
        hasSources={hasSources}
        files={shown}
        choices={choices}
        format={format}
        onFormatChange={setFormat}
        parked={parked}
        onParkedChange={(m) => {
          setParked(m);
          onParked(m);
        }}
        onSharedEncoding={onShared}
      />
    );
  }
  const asked: { path: string; outputFormat: string; quality: number }[] = [];
  const client = {
    send: vi.fn(async (command: string, payload: unknown) => {
      if (command === "read_thumbnail") return { mimeType: "image/png", base64: "AA==", width: 40, height: 30 };
      const p = payload as { input: { path: string }; outputFormat: string; quality: { qualityValue: number } };
      asked.push({ path: p.input.path, outputFormat: p.outputFormat, quality: p.quality.qualityValue });
      return { mimeType: "image/png", base64: "AA==", outputWidth: 40, outputHeight: 30, inputBytes: 4096, outputBytes: 1024, durationMs: 3 };
    }),
  };

  it("offers the batch's types with a quality control, and picking PNG samples the first PNG file", async () => {
    asked.length = 0;
    expect(qualityTypesOfFiles(files)).toEqual(["jpeg", "png"]);
    render(<Panel onShared={vi.fn()} onParked={vi.fn()} />);
    await waitFor(() => expect(asked).toEqual([{ path: "/in/a.jpg", outputFormat: "jpeg", quality: 6 }]));
    const type = screen.getByRole("combobox", { name: "Preview type" }) as HTMLSelectElement;
    expect([...type.options].map((o) => o.textContent)).toEqual(["JPEG", "PNG"]);
    fireEvent.change(type, { target: { value: "png" } });
    await waitFor(() => expect(asked.at(-1)).toEqual({ path: "/in/c.png", outputFormat: "png", quality: 6 }));
    await screen.findByText("As PNG");
    expect(screen.getByText("See one file with the current compression quality. Quality here sets compression for this type; Apply to chooses which files keep it. This does not write output files.")).toBeTruthy();
  });

  it("in Convert, samples any file as the chosen output format, under a Format choice", async () => {
    asked.length = 0;
    render(<Panel onShared={vi.fn()} onParked={vi.fn()} convert={{ outputs: ["jpeg", "gif", "webp"], choices: ["jpeg", "webp"] }} />);
    await waitFor(() => expect(asked).toEqual([{ path: "/in/a.jpg", outputFormat: "jpeg", quality: 6 }]));
    expect(screen.getByText("Format")).toBeTruthy();
    const format = screen.getByRole("combobox", { name: "Preview format" }) as HTMLSelectElement;
    expect([...format.options].map((o) => o.textContent)).toEqual(["JPEG", "WebP"]);
    expect(
      screen.getByText("See one file as JPEG (one of 3 selected formats). Quality here sets Encoding for JPEG; Apply to chooses which files keep it. This does not write output files."),
    ).toBeTruthy();
    fireEvent.change(format, { target: { value: "webp" } });
    await waitFor(() => expect(asked.at(-1)).toEqual({ path: "/in/a.jpg", outputFormat: "webp", quality: 85 }));
    await screen.findByText("As WebP");
  });

  it.each([
    ["sources whose images are not ready", true, "No included images are ready to preview yet. Finish scanning on Files, or include at least one image."],
    ["no sources at all", false, "Add images on Files to preview a sample here."],
  ])("without included files, says so for %s", (_, hasSources, text) => {
    render(<Panel onShared={vi.fn()} onParked={vi.fn()} convert={{ outputs: ["jpeg"], choices: ["jpeg"] }} shown={[]} hasSources={hasSources} />);
    expect(screen.getByText(text)).toBeTruthy();
  });

  it.each([
    [3, true, "See one file as AVIF (one of 3 selected formats). Quality here sets Encoding for AVIF; Apply to chooses which files keep it. This does not write output files."],
    [3, false, "See one file as AVIF (one of 3 selected formats). Quality here sets Encoding for AVIF. This does not write output files."],
    [1, true, "See one file as AVIF. Quality here sets Encoding for AVIF; Apply to chooses which files keep it. This does not write output files."],
    [1, false, "See one file as AVIF. Quality here sets Encoding for AVIF. This does not write output files."],
  ])("describes Convert's sample among %d formats (a choice of files: %s)", (count, withChoice, text) =>
    expect(inlinePreviewDescription({ compress: false, label: "AVIF", outputFormatCount: count, withChoice })).toBe(text),
  );

  it("leaves the sampled format's quality to the preview: the Encoding card shows the others with a note", () => {
    render(<PictureOutputFormatsCard outputFormats={["jpeg", "webp"]} encodingFormats={["webp"]} setOutputFormats={vi.fn()} advanced={defaultPictureAdvancedSettings()} setAdvanced={vi.fn()} />);
    expect(screen.getByText("Quality for the Preview format is in Preview. Other selected formats stay here.")).toBeTruthy();
    expect(screen.queryByRole("spinbutton", { name: "JPEG Quality (q:v) value" })).toBeNull();
    expect(screen.getByRole("spinbutton", { name: "WebP Quality value" })).toBeTruthy();
  });

  it("makes a settled quality the type's setting for every file, by default", async () => {
    asked.length = 0;
    const onShared = vi.fn();
    render(<Panel onShared={onShared} onParked={vi.fn()} />);
    await waitFor(() => expect(asked.length).toBe(1));
    const field = screen.getByRole("spinbutton", { name: "JPEG Quality (q:v) value" });
    fireEvent.change(field, { target: { value: "12" } });
    fireEvent.blur(field);
    expect(onShared).toHaveBeenCalledWith("jpeg", { preset: "custom", qualityValue: 12, lossless: false });
  });

  it.each([
    ["this file keeps it alone", "this-file", ["/in/a.jpg"], null],
    ["the folder's files keep it", "folder", ["/in/a.jpg", "/in/b.jpg"], null],
    ["every file of the type shares it", "all", [], { preset: "custom", qualityValue: 12, lossless: false }],
  ] as const)("settling a quality: %s", (_, scope, parkedFiles, shared) => {
    const encoding: PictureEncoding = { preset: "custom", qualityValue: 12, lossless: false };
    const before = new Map<string, unknown>([[encodingOverrideKey("/in/x/c.jpg", "jpeg"), encoding]]);
    const out = applyInlinePreviewEncoding(before, { scope, inputFile: "/in/a.jpg", outputFormat: "jpeg", matchingInputFiles: ["/in/a.jpg", "/in/b.jpg", "/in/x/c.jpg"], encoding });
    expect(out.shared).toEqual(shared);
    for (const f of parkedFiles) expect(out.parked.get(encodingOverrideKey(f, "jpeg"))).toEqual(encoding);
    // A shared setting drops what single files kept for the type.
    expect(out.parked.has(encodingOverrideKey("/in/x/c.jpg", "jpeg"))).toBe(scope !== "all");
  });
});
