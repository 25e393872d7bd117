import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { bitrateText, compareWindow, formatClock, parseTimeText, sampleSizeText, type SamplePreviewAnswer } from "./compare";
import { PreviewComparePanel } from "./preview-compare";

// The screens' audio engine is the test's fake.
const engine = vi.hoisted(() => ({ current: { client: null as unknown, isDesktop: true } }));
vi.mock("../audio-engine", async (original) => ({ ...(await original<object>()), useAudioEngine: () => engine.current }));

describe("compare rules", () => {
  it("keeps the loop window between 1 s and 120 s and inside the track", () => {
    const cases: [number, number, number | undefined, [number, number]][] = [
      [65, 3, undefined, [65, 66]],
      [0, 500, undefined, [0, 120]],
      [65, 3, 40, [39, 40]],
      [Number.NaN, 3, undefined, [0, 3]],
      [-4, 2, undefined, [0, 2]],
      [10, 10.5, undefined, [10, 11]],
    ];
    for (const [start, end, track, [s, e]] of cases) {
      const w = compareWindow(start, end, track);
      expect([w.start, w.end], `${start}-${end}/${track}`).toEqual([s, e]);
      expect(w.duration).toBe(e - s);
    }
  });

  it("reads and writes time texts", () => {
    expect(["1:05", "65", "2.5", "-3", "1:00:01", "abc", "1:xx", "", "1:2:3:4"].map(parseTimeText)).toEqual([65, 65, 2.5, 0, 3601, null, null, null, null]);
    expect([0, 65.9, 3600, -1, Number.NaN].map(formatClock)).toEqual(["0:00", "1:05", "1:00:00", "0:00", "0:00"]);
  });

  it("writes bitrates and sizes as captions", () => {
    expect(bitrateText(undefined)).toBe("-");
    expect(bitrateText({ rateControl: "lossless", bitrateKbps: null })).toBe("Lossless");
    expect(bitrateText({ rateControl: "lossless", bitrateKbps: 900 })).toBe("900 kbps avg · lossless");
    expect(bitrateText({ rateControl: "vbr", bitrateKbps: null, codecName: "mp3" })).toBe("mp3 · unknown bitrate");
    expect(bitrateText({ rateControl: "vbr", bitrateKbps: 190 })).toBe("190 kbps avg · VBR");
    expect(bitrateText({ rateControl: "cbr", bitrateKbps: 128 })).toBe("128 kbps · CBR");
    expect([-1, 1023, 1024 * 40.4, 1048576 * 2.25].map(sampleSizeText)).toEqual(["-", "1023 B", "40 KB", "2.3 MB"]);
  });
});

describe("PreviewComparePanel", () => {
  const SOURCE = "/music/a.wav";
  const SAMPLE = "/tmp/vorn-preview/a.mp3";
  const preview: SamplePreviewAnswer = {
    outputFile: SAMPLE,
    audio: { base64: "AAAA", mimeType: "audio/mpeg" },
    result: { status: "completed", inputFile: SOURCE, validation: { sourceDurationSec: 40, outputSizeBytes: 2048 } },
    sourceBitrate: { rateControl: "lossless", bitrateKbps: 1411 },
    outputBitrate: { rateControl: "vbr", bitrateKbps: 190 },
  };
  let readAudioPreview: ReturnType<typeof vi.fn>;
  /** The compare stretches asked for (the source player's own fallback asks without a start). */
  const stretches = () => readAudioPreview.mock.calls.map(([a]) => a as Record<string, unknown>).filter((a) => "atSeconds" in a);

  beforeEach(() => {
    let n = 0;
    vi.stubGlobal("URL", Object.assign(URL, { createObjectURL: () => `blob:${++n}`, revokeObjectURL: () => undefined }));
    vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue(undefined);
    vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => undefined);
    vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => undefined);
    readAudioPreview = vi.fn(async () => ({ base64: "AAAA", mimeType: "audio/wav" }));
  });

  const wrap = <T,>(children: T): T => {
    engine.current = { client: { readAudioPreview }, isDesktop: true };
    return children;
  };
  const captions = () => [...document.querySelectorAll(".audio-compare__caption")].map((c) => c.textContent);

  it("hides which pane is which in a blind test until a pane is clicked, and keeps a revealed order on a new sample", async () => {
    // First draw: left pane plays the encoded sample.
    const view = render(wrap(<PreviewComparePanel sourcePath={SOURCE} preview={preview} isPreviewing={false} random={() => 0.9} />));
    expect(captions()).toEqual(["Source 1411 kbps avg · lossless · -", "After encode (sample) 190 kbps avg · VBR · 2 KB"]);

    fireEvent.click(screen.getByRole("button", { name: "Blind test" }));
    expect(captions()).toEqual(["Version 1", "Version 2"]);
    await waitFor(() => expect(stretches()).toHaveLength(2));
    expect(stretches()).toEqual([
      { path: SOURCE, atSeconds: 0, durationSeconds: 3 },
      { path: SAMPLE, atSeconds: 0, durationSeconds: 3 },
    ]);
    await screen.findByText(/Playing Version [12]/);
    expect(screen.getByText("Click a version or Reveal to see which is which.")).toBeInTheDocument();

    const panes = [...document.querySelectorAll<HTMLElement>(".audio-compare__pane")];
    expect(panes.map((p) => p.dataset.role)).toEqual(["output", "source"]);
    fireEvent.keyDown(panes[1], { key: "Enter" });
    expect(captions()[0]).toMatch(/^After encode \(sample\)/);
    expect(captions()[1]).toMatch(/^Source/);
    expect(screen.queryByRole("button", { name: "Reveal" })).toBeNull();

    // A re-encoded sample of the same source restarts the loop and keeps the revealed order.
    const again = { ...preview, audio: { base64: "BBBB", mimeType: "audio/mpeg" } };
    view.rerender(wrap(<PreviewComparePanel sourcePath={SOURCE} preview={again} isPreviewing={false} random={() => 0.1} />));
    await waitFor(() => expect(stretches()).toHaveLength(4));
    expect([...document.querySelectorAll<HTMLElement>(".audio-compare__pane")].map((p) => p.dataset.role)).toEqual(["output", "source"]);
    expect(screen.getByRole("button", { name: "Stop blind test" })).toBeEnabled();

    // A press outside the preview stops the loop.
    await act(async () => fireEvent.pointerDown(document.body));
    expect(screen.getByRole("button", { name: "Blind test" })).toBeInTheDocument();
    expect(captions()[0]).toMatch(/^Source/);
  });

  it("a failed preparation leaves the loop off with its reason; time texts that do not read are restored", async () => {
    readAudioPreview.mockImplementation(async (a: Record<string, unknown>) => {
      if ("atSeconds" in a) throw new Error("decoder missing");
      return { base64: "AAAA", mimeType: "audio/wav" };
    });
    render(wrap(<PreviewComparePanel sourcePath={SOURCE} preview={preview} isPreviewing={false} />));
    fireEvent.click(screen.getByRole("button", { name: "Compare loop" }));
    expect(await screen.findByText("Compare unavailable: decoder missing")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Compare loop" })).toBeEnabled();

    // Times are clamped to the track, whose length is read from the source: typed once it is known.
    await waitFor(() => expect(screen.getByTestId("compare-window")).toHaveTextContent("0:40 track"));
    const start = screen.getByRole("textbox", { name: "Compare loop start time" });
    fireEvent.change(start, { target: { value: "1:05" } });
    fireEvent.keyDown(start, { key: "Enter" });
    expect(start).toHaveValue("0:39");
    expect(screen.getByRole("textbox", { name: "Compare loop end time" })).toHaveValue("0:40");
    fireEvent.change(start, { target: { value: "abc" } });
    fireEvent.blur(start);
    expect(start).toHaveValue("0:39");
    expect(screen.getByTestId("compare-window")).toHaveTextContent("1s · 0:40 track");
  });
});
