import { act, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { FlowStore } from "../../../flows/flow-store";
import type { AudioEngineApi } from "../audio-engine";
import { CD_SETTINGS_DEFAULTS } from "../settings/stored-records";
import { useCdRipFlow } from "./rip-flow";
import { sanitizeRipFlow } from "../flows";
import { DEFAULT_FOLDER_TEMPLATE, RIP_CANCELLED } from "./rip-model";

const TOC = { mbDiscId: "disc-1", tracks: [{ number: 1, isDataTrack: false }, { number: 2, isDataTrack: false }, { number: 3, isDataTrack: true }] };

function fakeClient(overrides: Record<string, unknown> = {}) {
  const calls: { command: string; payload: any }[] = [];
  const answer = (command: string, value: (p: any) => unknown) => vi.fn(async (payload: any) => {
    calls.push({ command, payload });
    return value(payload);
  });
  let review = 0;
  const client = {
    detectCdDrives: answer("detect_cd_drives", () => ({ drives: [{ id: "sim-a", displayName: "Drive A", mediaPresent: true, mediaType: "cd" }] })),
    readDisc: answer("read_disc", () => ({ toc: TOC })),
    // The lookup found nothing but the disc's own names.
    lookupDisc: answer("lookup_disc", () => ({ matches: [{ title: "Unknown album", artist: "Unknown artist", source: "Default names", tracks: [{ number: 1, title: "Track 1" }, { number: 2, title: "Track 2" }] }], lookupError: "down" })),
    ripDisc: answer("rip_disc", (p) => (p.previewOnly ? { outputPreview: { planId: `review-${++review}`, rows: [], collisionCount: 0 } } : { albumFolder: "/m/a", completedTrackCount: 2, failedTrackCount: 0, skippedTrackCount: 0, playlists: [], tracks: [] })),
    cancelRip: answer("cancel_rip", () => ({})),
    ...overrides,
  } as unknown as AudioEngineApi;
  return { client, calls };
}

async function readyFlow(client: AudioEngineApi) {
  const store = new FlowStore();
  const hook = renderHook(() => useCdRipFlow({ store, client, isDesktop: true, cdSettings: { ...CD_SETTINGS_DEFAULTS }, discogsToken: "", musicFolder: "/home/u/Music" }));
  await act(async () => hook.result.current.refreshDrives());
  await act(async () => hook.result.current.readDisc());
  return { hook, store };
}

describe("the disc rip flow", () => {
  it("offers the disc's own names when the lookup finds nothing, and rips into the music folder", async () => {
    const { client, calls } = fakeClient();
    const { hook } = await readyFlow(client);
    expect(hook.result.current.step).toBe("identify");
    expect(hook.result.current.planTracks.map((t) => t.title)).toEqual(["Track 1", "Track 2"]);
    expect(hook.result.current.outputRoot).toBe("/home/u/Music");

    await act(async () => hook.result.current.startRip());
    expect(hook.result.current.outputPreview?.planId).toBe("review-1");
    expect(hook.result.current.step).toBe("identify");
    await act(async () => hook.result.current.startRip());
    const rips = calls.filter((c) => c.command === "rip_disc");
    expect(rips).toHaveLength(2);
    expect(rips[1].payload.plan.outputPlanId).toBe("review-1");
    expect(rips[1].payload.plan.outputRoot).toBe("/home/u/Music");
    expect(hook.result.current.step).toBe("results");
    expect(hook.result.current.runResult?.completedTrackCount).toBe(2);
  });

  it("resumes from a stored rip whose values are of another kind: each of those reads as its default", async () => {
    const store = new FlowStore();
    store.importSnapshot(sanitizeRipFlow({
      step: "choose-output", outputRoot: null, outputFormats: "flac", playlistFormats: "m3u8", planTracks: {}, folderTemplate: 7,
      embedArt: "yes", matches: null, dvdSelectedTitles: "1", selectedMatchIndex: "0", fileTemplate: "{title}",
    }));
    const { client } = fakeClient();
    const hook = renderHook(() => useCdRipFlow({ store, client, isDesktop: true, cdSettings: { ...CD_SETTINGS_DEFAULTS }, discogsToken: "", musicFolder: "/home/u/Music" }));
    const flow = hook.result.current;
    expect([flow.step, flow.outputRoot, flow.outputFormats, flow.playlistFormats, flow.planTracks, flow.matches, flow.dvdSelectedTitles, flow.selectedMatchIndex])
      .toEqual(["choose-output", "/home/u/Music", ["flac"], ["m3u8"], [], [], [], 0]);
    expect([flow.folderTemplate, flow.fileTemplate, flow.embedArt]).toEqual([CD_SETTINGS_DEFAULTS.defaultFolderTemplate || DEFAULT_FOLDER_TEMPLATE, "{title}", CD_SETTINGS_DEFAULTS.embedArtByDefault ?? true]);
    act(() => hook.result.current.togglePlaylistFormat("cue"));
    expect(hook.result.current.playlistFormats).toEqual(["m3u8", "cue"]);
  });

  it("asks for a new review when a template changes between the presses", async () => {
    const { client, calls } = fakeClient();
    const { hook } = await readyFlow(client);
    await act(async () => hook.result.current.startRip());
    act(() => hook.result.current.setFileTemplate("{title}"));
    expect(hook.result.current.outputPreview).toBeNull();
    await act(async () => hook.result.current.startRip());
    const rips = calls.filter((c) => c.command === "rip_disc");
    expect(rips.map((r) => r.payload.previewOnly === true)).toEqual([true, true]);
    expect(rips[1].payload.plan.fileTemplate).toBe("{title}");
  });

  it("ends a cancelled rip on the results with the cancel sentence", async () => {
    let finish: (v: unknown) => void = () => undefined;
    const { client } = fakeClient();
    const review = (client as any).ripDisc;
    (client as any).ripDisc = vi.fn((p: any) => (p.previewOnly ? review(p) : new Promise((_, reject) => (finish = reject))));
    const { hook } = await readyFlow(client);
    await act(async () => hook.result.current.startRip());
    let running!: Promise<void>;
    act(() => {
      running = hook.result.current.startRip();
    });
    expect(hook.result.current.step).toBe("ripping");
    await act(async () => hook.result.current.cancelRip());
    await act(async () => {
      finish(new Error(RIP_CANCELLED));
      await running;
    });
    expect(hook.result.current.step).toBe("results");
    expect(hook.result.current.runtimeError).toBe(RIP_CANCELLED);
    expect(hook.result.current.runResult).toBeNull();
  });

  it("loads a saved preset into all seven settings, cleaned, and drops a made review", async () => {
    const { client } = fakeClient();
    const { hook } = await readyFlow(client);
    await act(async () => hook.result.current.startRip());
    expect(hook.result.current.outputPreview).not.toBeNull();
    act(() => hook.result.current.applyPreset({
      outputFormats: ["MP3", "alac", "tape"], playlistFormats: ["cue", "xspf", "cue", "m3u8"], folderTemplate: "{album}", fileTemplate: "{track}",
      embedArt: false, secureRipMode: false, dvdFolderTemplate: "{date}",
    }));
    const f = hook.result.current;
    expect(f.outputPreview).toBeNull();
    expect(f.presetSettings).toEqual({
      outputFormats: ["mp3", "m4a-alac"], playlistFormats: ["cue", "m3u8"], folderTemplate: "{album}", fileTemplate: "{track}",
      embedArt: false, secureRipMode: false, dvdFolderTemplate: "{date}",
    });
  });
});
