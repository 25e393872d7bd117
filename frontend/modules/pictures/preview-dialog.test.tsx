import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ReviewRow } from "../../wizard/records";
import { defaultPictureAdvancedSettings } from "./formats";
import { PicturePreviewDialog, previewStats } from "./preview-dialog";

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
  render(<PicturePreviewDialog row={rows[0]!} rows={rows} excludedPaths={[]} overrides={new Map()} onClose={vi.fn()} onApply={onApply} client={client} advanced={defaultPictureAdvancedSettings()} />);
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

  it("reads sizes as the source's and the sample's", () => {
    const stats = previewStats({ mimeType: "", base64: "", outputWidth: 2048, outputHeight: 1536, inputBytes: 4096, outputBytes: 1536, durationMs: 12, warnings: ["a", "b"] }, { width: 4000, height: 3000 });
    expect(stats.map((s) => s.value)).toEqual(["4000×3000px → 2048×1536px", "4 KB → 2 KB", "12 ms (this sample only)", "a · b"]);
  });
});
