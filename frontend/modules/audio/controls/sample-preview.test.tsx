import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { compressFormatForInput } from "../output-formats";
import { SamplePreviewDialog, type SamplePreviewDialogProps } from "./sample-preview";

// The screens' audio engine is the test's fake.
const engine = vi.hoisted(() => ({ current: { client: null as unknown, isDesktop: true } }));
vi.mock("../audio-engine", async (original) => ({ ...(await original<object>()), useAudioEngine: () => engine.current }));

const counts = { folder: 0, selected: 0, unselected: 0, all: 0 };

function inline(files: string[], compress: boolean) {
  const previewItem = vi.fn(async () => null);
  const props: SamplePreviewDialogProps = {
    variant: "inline",
    compress,
    filePicker: { files, settingsKey: "k1", previewItem, dismissPreview: vi.fn() },
    isPreviewing: false,
    preview: null,
    outputFormat: "mp3",
    formatLabel: "MP3",
    fallbackQuality: 6,
    applyScope: "this-file",
    applyScopeCounts: counts,
    hasOverride: false,
    onApplyScopeChange: vi.fn(),
    onEncodingChange: vi.fn(),
    onRequestPreviewEncoding: vi.fn(async () => null),
    onCommitEncoding: vi.fn(),
    onUseSetupDefault: vi.fn(),
  };
  engine.current = { client: { readAudioPreview: vi.fn(async () => ({ base64: "AAAA", mimeType: "audio/wav" })) }, isDesktop: true };
  render(<SamplePreviewDialog {...props} />);
  return previewItem;
}

describe("inline sample preview", () => {
  it("asks for a sample of the first file without naming any output path", async () => {
    const previewItem = inline(["/music/a.flac", "/music/b.wav"], false);
    await waitFor(() => expect(previewItem).toHaveBeenCalledTimes(1));
    expect(previewItem).toHaveBeenCalledWith({ inputFile: "/music/a.flac", outputFormat: "mp3" });
    expect(screen.getByText("Hear one file with the current output and processing settings. This does not write output files.")).toBeInTheDocument();
  });

  it("in compress previews the format the source compresses to", async () => {
    const previewItem = inline(["/music/c.ogg"], true);
    await waitFor(() => expect(previewItem).toHaveBeenCalledTimes(1));
    expect(previewItem).toHaveBeenCalledWith({ inputFile: "/music/c.ogg", outputFormat: compressFormatForInput("/music/c.ogg") });
    expect(compressFormatForInput("/music/c.ogg")).not.toBe("mp3");
  });

  it("without files only says where to add them", () => {
    const previewItem = inline([], false);
    expect(screen.getByText("Add audio files on Files to preview a sample here.")).toBeInTheDocument();
    expect(previewItem).not.toHaveBeenCalled();
  });
});

describe("sample preview dialog", () => {
  function dialog(outputFormat: string, encoding: SamplePreviewDialogProps["encoding"]) {
    const props = {
      variant: "dialog" as const,
      open: true,
      isPreviewing: false,
      preview: null,
      outputFormat,
      formatLabel: outputFormat.toUpperCase(),
      encoding,
      fallbackQuality: 6,
      applyScope: "this-file" as const,
      applyScopeCounts: counts,
      hasOverride: false,
      onApplyScopeChange: vi.fn(),
      onEncodingChange: vi.fn(),
      onRequestPreviewEncoding: vi.fn(async () => ({ result: { status: "completed" } })),
      onCommitEncoding: vi.fn(),
      onUseSetupDefault: vi.fn(),
    };
    engine.current = { client: null, isDesktop: true };
    render(<SamplePreviewDialog {...props} />);
    return props;
  }

  it("a quality step re-encodes the sample and commits the encoding once the sample is made", async () => {
    const cases: [string, SamplePreviewDialogProps["encoding"], Record<string, unknown>][] = [
      ["mp3", null, { useDirectValue: false, qualityLevel: 7 }],
      ["ogg-vorbis", { rateControl: "vbr", useDirectValue: true, qualityLevel: 6, directValue: 4 }, { useDirectValue: true, directValue: 4.1 }],
    ];
    for (const [format, encoding, expected] of cases) {
      const props = dialog(format, encoding);
      await screen.findByText("Sample preview");
      // jsdom never measures the thumb, so its range input is reached directly.
      const slider = document.querySelector<HTMLElement>('input[type="range"][aria-label="Preview audio quality"]')!;
      fireEvent.keyDown(slider, { key: "ArrowRight" });
      await waitFor(() => expect(props.onCommitEncoding).toHaveBeenCalledTimes(1));
      expect(props.onEncodingChange).toHaveBeenCalledWith(expect.objectContaining(expected));
      expect(props.onRequestPreviewEncoding).toHaveBeenCalledWith(expect.objectContaining(expected));
      expect(props.onCommitEncoding).toHaveBeenCalledWith(expect.objectContaining(expected));
      cleanup();
    }
  });
});
