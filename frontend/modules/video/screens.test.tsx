import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { newVideoTarget, type VideoTarget } from "./formats";
import { formatTimecode } from "./humanize";
import { VideoScrubber, webViewPlays } from "./scrubber";
import { capabilityFilter, offeredContainers, shownContainerAndCodec, VideoOutputTargetEditor } from "./target-editor";
import type { VideoScreenClient } from "./client";
import { clipBaseName, setClipIn, setClipOut, thumbnailOptions, useVideoToolProbe, VideoToolsScreen, type VideoToolsClient } from "./tools-screen";
import { videoPageForPath } from "./module-shell";
import { VideoReviewSample, videoStillFallback } from "./review-sample";
import { flowTargets } from "./convert-screen";
import { FlowStore } from "../../flows/flow-store";
import { restoreFlowStores, saveAllFlows } from "../../flows/flow-persistence";
import { FLOW_PERSISTENCE } from "../flow-table";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const frame = { mimeType: "image/jpeg", base64: "AA==" };

describe("scrubber", () => {
  it("asks for a still only after the cursor rests, and one follow-up for the newest position", async () => {
    let finish: () => void = () => undefined;
    const reads: number[] = [];
    const readThumbnail = vi.fn((r: { atSeconds: number; maxSize: number }) => {
      if (r.maxSize === 160) return new Promise<typeof frame>(() => undefined); // storyboard tiles stay loading
      reads.push(Number(r.atSeconds.toFixed(2)));
      return new Promise<typeof frame>((resolve) => (finish = () => resolve(frame)));
    });
    render(<VideoScrubber inputPath="/v/a.mkv" durationSeconds={10} initialSeconds={1} readThumbnail={readThumbnail} />);
    await act(async () => vi.advanceTimersByTime(0));
    expect(reads).toEqual([1]); // the first still comes at once
    await act(async () => finish());
    const slider = screen.getByRole("slider", { name: "Scrub position" });
    fireEvent.change(slider, { target: { value: "2" } });
    await act(async () => vi.advanceTimersByTime(50));
    fireEvent.change(slider, { target: { value: "3" } });
    await act(async () => vi.advanceTimersByTime(89));
    expect(reads).toEqual([1]);
    await act(async () => vi.advanceTimersByTime(1));
    expect(reads).toEqual([1, 3]);
    // While that read runs, two more moves: only the newest is asked, after it ends.
    fireEvent.change(slider, { target: { value: "4" } });
    await act(async () => vi.advanceTimersByTime(90));
    fireEvent.change(slider, { target: { value: "5" } });
    await act(async () => vi.advanceTimersByTime(90));
    expect(reads).toEqual([1, 3]);
    await act(async () => finish());
    expect(reads).toEqual([1, 3, 5]);
  });

  it("disables everything and reads no tiles for a video of no length", () => {
    const readThumbnail = vi.fn(async (_request: { maxSize: number }) => frame);
    render(<VideoScrubber inputPath="/v/a.mkv" durationSeconds={0} initialSeconds={5} readThumbnail={readThumbnail} actions={[{ id: "x", label: "Set", title: "t", variant: "primary", onClick: vi.fn() }]} />);
    expect(screen.getByRole("slider", { name: "Scrub position" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Set" })).toBeDisabled();
    expect(readThumbnail.mock.calls.filter(([r]) => r.maxSize === 160)).toEqual([]);
  });

  it("starts a cursor past the end just before it", () => {
    render(<VideoScrubber inputPath="/v/a.mkv" durationSeconds={10} initialSeconds={99} readThumbnail={async () => frame} />);
    expect(screen.getByTestId("scrubber-time").textContent).toBe(`${formatTimecode(9.999)} / 0:10.00`);
    expect(formatTimecode(3725)).toBe("1:02:05.00");
    expect(formatTimecode(-1)).toBe("0:00.00");
  });
});

describe("web view playback", () => {
  const says = (type: string) => (type.includes("avc1") || type.includes("vp09") ? "probably" : "");
  it.each([
    ["mp4", "h264", true],
    ["webm", "vp9", true],
    ["mkv", "av1", false],
    ["mkv", "ffv1", false],
    ["avi", "h264", false],
    [undefined, undefined, true],
  ])("plays %s with %s in the web view: %s", (container, codec, plays) => expect(webViewPlays(container, codec, says)).toBe(plays));
});

describe("target editor", () => {
  const caps = {
    containers: Object.fromEntries(["mp4", "mkv", "webm", "flv"].map((c) => [c, { write: true }])),
    videoCodecs: { hevc: { softwareEncoders: ["libx265"] }, vp9: { softwareEncoders: ["libvpx-vp9"] }, h264: { softwareEncoders: [] } },
  };

  it("offers only what the engine writes, and nothing is narrowed by an empty answer", () => {
    const filter = capabilityFilter(caps);
    expect(offeredContainers(filter)).toEqual(["mp4", "mkv", "webm"]); // flv has only H.264, which has no encoder
    expect(shownContainerAndCodec(newVideoTarget("t", "mp4", "h264", "rename"), filter)).toMatchObject({ container: "mp4", codec: "hevc", options: ["hevc"] });
    expect(capabilityFilter({ containers: {}, videoCodecs: {} })).toBeNull();
    expect(offeredContainers(null)).not.toContain("webp");
  });

  it("rewrites a target it cannot show and relabels every edit", async () => {
    vi.useRealTimers();
    let target: VideoTarget = { ...newVideoTarget("target-1", "webp", "h264", "ask") };
    function Harness() {
      const [t, setT] = useState(target);
      target = t;
      return <VideoOutputTargetEditor targets={[t]} activeTargetId="target-1" setActiveTargetId={vi.fn()} activeTarget={t} updateActiveTarget={(fn) => setT((x) => fn(x))} duplicateTarget={vi.fn()} removeTarget={vi.fn()} />;
    }
    render(<Harness />);
    expect(target.outputContainer).toBe("mp4");
    expect(target.label).toBe("MP4 (H.264)");
    expect(screen.getByRole("button", { name: "Remove" })).toBeDisabled();
    expect((screen.getByRole("combobox", { name: "If a file already exists" }) as HTMLSelectElement).value).toBe("");
    fireEvent.change(screen.getByRole("combobox", { name: "Container" }), { target: { value: "webm" } });
    expect([target.outputContainer, target.videoCodec.codec, target.label]).toEqual(["webm", "av1", "WebM (AV1)"]);
    fireEvent.change(screen.getByRole("spinbutton", { name: "Quality value" }), { target: { value: "150" } });
    expect(target.videoCodec.qualityValue).toBe(100);
    fireEvent.change(screen.getByRole("combobox", { name: "Resize mode" }), { target: { value: "fill" } });
    expect(screen.getByText("Fill (crop) needs a width and height to crop to.")).toBeInTheDocument();
  });
});

describe("video tools", () => {
  it("probes a typed path once it rests, and drops an abandoned probe", async () => {
    let answer: (v: unknown) => void = () => undefined;
    const client = { send: vi.fn(() => new Promise((resolve) => (answer = resolve))) };
    const probe = { current: null as ReturnType<typeof useVideoToolProbe> | null };
    function Probe({ path }: { path: string }) {
      probe.current = useVideoToolProbe(client as unknown as VideoToolsClient, path);
      return null;
    }
    const view = render(<Probe path="/v/a" />);
    for (const p of ["/v/a.", "/v/a.m", "/v/a.mp4"]) {
      view.rerender(<Probe path={p} />);
      await act(async () => vi.advanceTimersByTime(100));
    }
    expect(client.send).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTime(300));
    expect(client.send).toHaveBeenCalledTimes(1);
    expect(client.send).toHaveBeenCalledWith("scan_videos", { paths: ["/v/a.mp4"], recursive: false, maxFiles: 1, probeMetadata: true });
    view.rerender(<Probe path="" />);
    await act(async () => answer({ files: [{ path: "/v/a.mp4", durationSeconds: 2 }] }));
    expect(probe.current).toEqual({ info: null, probing: false, error: null });
  });

  it.each([
    ["IN after OUT moves OUT a second on", setClipIn(5, { start: 0, end: 3 }, 10), { start: 5, end: 6 }],
    ["IN near the end stops OUT at the end", setClipIn(9.5, { start: 0, end: 3 }, 10), { start: 9.5, end: 10 }],
    ["OUT before IN moves IN a second back", setClipOut(0.4, { start: 2, end: 3 }, 10), { start: 0, end: 0.4 }],
  ])("%s", (_, got, want) => expect(got).toEqual(want));

  it("asks a sprite sheet for whole rows of three", () => {
    expect(thumbnailOptions("sprite-sheet", 1, 0)).toMatchObject({ columns: 3, rows: 1 });
    expect(thumbnailOptions("sprite-sheet", 10, 0)).toMatchObject({ columns: 3, rows: 4 });
    expect(thumbnailOptions("storyboard", 10, 0)).toEqual({ mode: "storyboard", count: 10 });
  });

  it.each([
    ["/v/Holiday 2024.mkv", "Holiday 2024"],
    ["C:\\Videos\\talk.final.mp4", "talk.final"],
    ["/v/.hidden", ".hidden"],
    ["/v/noext", "noext"],
    ["", "clip"],
  ])("names the clip of %s after it: %s", (path, base) => expect(clipBaseName(path)).toBe(base));

  it("keeps the input video across the tools and names the clip after it", async () => {
    const send = vi.fn((_command: string, _payload: unknown) => new Promise<unknown>(() => undefined));
    render(<VideoToolsScreen client={{ send } as never} />);
    fireEvent.change(screen.getByLabelText("Input video"), { target: { value: "/v/trip.mov" } });
    fireEvent.click(screen.getByRole("button", { name: "Clip / GIF" }));
    expect(screen.getByLabelText("Input video")).toHaveValue("/v/trip.mov");
    fireEvent.change(screen.getByLabelText("Output folder"), { target: { value: "/out" } });
    fireEvent.click(screen.getByRole("button", { name: "Export clip" }));
    const clip = send.mock.calls.find(([command]) => command === "make_clip_export");
    expect(clip?.[1]).toMatchObject({ plan: { inputPath: "/v/trip.mov", outputBaseName: "trip" } });
    fireEvent.click(screen.getByRole("button", { name: "Extract streams" }));
    expect(screen.getByLabelText("Input video")).toHaveValue("/v/trip.mov");
  });

  it.each([
    ["/video/compress-x", "compress"],
    ["/video/tools/more", "tools"],
    ["/video/other", "convert"],
  ])("shows %s as the %s page", (path, page) => expect(videoPageForPath(path)).toBe(page));
});

describe("review sample", () => {
  it("sends no cancel before the first sample, and cancels the running one when it closes", async () => {
    vi.useRealTimers();
    const calls: string[] = [];
    const send = vi.fn((name: string) => {
      calls.push(name);
      return name === "cancel_preview" ? Promise.resolve({}) : new Promise(() => undefined); // encodes and frames never finish here
    });
    const target = newVideoTarget("target-1", "mp4", "h264", "rename");
    const input = { path: "/v/a.mp4", container: "mp4", durationSeconds: 10 };
    const row = { id: "r1", inputFile: "/v/a.mp4", outputFile: "/o/a.mp4", outputFormat: "MP4", conflictKind: "none" as const, decision: "convert", videoRow: { id: "r1", input, targetId: "target-1", outputFiles: ["/o/a.mp4"], conflictKind: "none", decision: "convert" }, videoTarget: target };
    const props = { rows: [], excludedPaths: [], overrides: new Map(), onClose: vi.fn(), onApply: vi.fn(), send: send as unknown as VideoScreenClient["send"], outputPath: "/o", mode: "convert" as const };
    const view = render(<VideoReviewSample row={null} {...props} />);
    view.rerender(<VideoReviewSample row={row} {...props} />);
    await vi.waitFor(() => expect(calls.filter((c) => c !== "read_thumbnail")).toEqual(["preview_encode"]));
    expect(await screen.findByRole("button", { name: "Encoding…" })).toBeDisabled();
    view.unmount();
    expect(calls.filter((c) => c !== "read_thumbnail")).toEqual(["preview_encode", "cancel_preview"]);
  });
});

describe("preview fallback", () => {
  it("gives up at once on an aborted read and reads the first frame otherwise", async () => {
    vi.useRealTimers();
    const send = vi.fn(async () => ({ base64: "AA==", mimeType: "image/jpeg" }));
    const fallback = videoStillFallback(send as unknown as VideoScreenClient["send"]);
    const aborted = new AbortController();
    aborted.abort();
    await expect(fallback("/v/a.mkv", aborted.signal)).rejects.toMatchObject({ name: "AbortError", message: "aborted" });
    expect(send).not.toHaveBeenCalled();
    await expect(fallback("/v/a.mkv", new AbortController().signal)).resolves.toEqual({ base64: "AA==", mimeType: "image/jpeg" });
    expect(send).toHaveBeenCalledWith("read_thumbnail", { path: "/v/a.mkv", atSeconds: 0, maxSize: 480 });
  });
});

describe("targets across a restart", () => {
  const restart = (extras: unknown) => {
    saveAllFlows(new Map([["video.convert", new FlowStore()]]), FLOW_PERSISTENCE); // nothing to save: no record
    const before = new FlowStore();
    before.setMany({ step: "setup-output", presetExtras: extras });
    saveAllFlows(new Map([["video.convert", before]]), FLOW_PERSISTENCE);
    const after = new FlowStore();
    restoreFlowStores(new Map([["video.convert", after]]), FLOW_PERSISTENCE);
    return flowTargets(after.get("presetExtras", {}), () => newVideoTarget("target-1", "mp4", "h264", "rename"));
  };
  const resized = (width: number) => ({ ...newVideoTarget("target-2", "webm", "vp9", "skip"), resize: { ...newVideoTarget("x", "mp4", "h264", "rename").resize, mode: "fit" as const, width, height: 240 } });

  it("come back as they were chosen, an unfinished size left empty", () => {
    const targets = [newVideoTarget("target-1", "mkv", "hevc", "overwrite"), resized(320)];
    expect(restart({ outputTargets: targets })).toEqual(targets);
    expect(restart({ outputTargets: [resized(0)] })[0].resize).toEqual({ ...resized(0).resize, width: undefined });
  });

  it.each([
    ["a target without its codec", [{ ...newVideoTarget("target-1", "mkv", "hevc", "rename"), videoCodec: undefined }]],
    ["an unknown container", [newVideoTarget("target-1", "zip", "h264", "rename")]],
    ["two targets of one id", [newVideoTarget("target-1", "mkv", "hevc", "rename"), newVideoTarget("target-1", "mp4", "h264", "rename")]],
    ["no list", "x"],
  ])("give way to the default target after %s", (_, outputTargets) => {
    expect(restart({ outputTargets })).toEqual([newVideoTarget("target-1", "mp4", "h264", "rename")]);
  });
});
