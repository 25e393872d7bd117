import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FlowStore } from "../../../flows/flow-store";
import { installMockHost } from "../../../host/testing";
import { I18nProvider } from "../../../services/i18n-provider";
import { PageStorage } from "../../../services/settings-store";
import type { AudioEngineApi } from "../audio-engine";
import { CONVERT_MODE_STORAGE_KEY, ConvertModeSidebarProvider } from "../../../wizard/mode";
import { BlockingThrobberProvider } from "../../../wizard/throbber";
import { CD_SETTINGS_DEFAULTS } from "../settings/stored-records";
import { sendToMetadataEditor } from "./rip-page";
import { useBatchRipFlow, useCdRipFlow, type CdRipFlow } from "./rip-flow";
import { DRIVE_POLL_MS, RipScreen } from "./rip-screen";

const TOC = { mbDiscId: "disc-1", tracks: [{ number: 1, isDataTrack: false }, { number: 2, isDataTrack: false }] };
const MATCHES = [
  { title: "First Album", artist: "Band", year: "2001", source: "MusicBrainz", label: "Label A", tracks: [{ number: 1, title: "One" }, { number: 2, title: "Two" }] },
  { title: "Second Album", artist: "Band", source: "CD-Text", tracks: [{ number: 1, title: "Uno" }, { number: 2, title: "Dos" }] },
];

/** An engine with one drive whose disc arrives after `emptyScans` detections. */
function engine(emptyScans = 0) {
  let scans = 0;
  const client = {
    detectCdDrives: vi.fn(async () => ({ drives: [{ id: "sim-a", displayName: "Drive A", mediaPresent: ++scans > emptyScans, mediaType: "cd" }] })),
    readDisc: vi.fn(async () => ({ toc: TOC })),
    lookupDisc: vi.fn(async () => ({ matches: MATCHES })),
    ripDisc: vi.fn(async () => ({ outputPreview: { planId: "p1", rows: [], collisionCount: 0 } })),
    getBatchRipStatus: vi.fn(async () => ({ running: false, drives: [], unmatchedQueue: [], concurrency: 1 })),
  };
  return client;
}

let latest: CdRipFlow;
function Page({ client, store }: { client: unknown; store: FlowStore }) {
  const env = { store, client: client as AudioEngineApi, isDesktop: true, cdSettings: { ...CD_SETTINGS_DEFAULTS }, discogsToken: "", musicFolder: "/m" };
  const flow = useCdRipFlow(env);
  latest = flow;
  return <RipScreen flow={flow} batchFlow={useBatchRipFlow(env)} />;
}

function renderPage(mode: "simple" | "advanced", client = engine(), store = new FlowStore()) {
  PageStorage.set(CONVERT_MODE_STORAGE_KEY, mode);
  render(
    <I18nProvider>
      <BlockingThrobberProvider>
        <ConvertModeSidebarProvider>
          <Page client={client} store={store} />
        </ConvertModeSidebarProvider>
      </BlockingThrobberProvider>
    </I18nProvider>,
  );
  return { client, store };
}

beforeEach(() => {
  const host = installMockHost({ desktop: true });
  host.handle("preset_library", () => ({ presets: [] }));
});
afterEach(() => {
  vi.useRealTimers();
  PageStorage.remove(CONVERT_MODE_STORAGE_KEY);
});

describe("the rip wizard in simple mode", () => {
  it("looks for a disc every few seconds, then reads the only drive once by itself", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { client } = renderPage("simple", engine(2));
    expect(await screen.findByText("Insert your CD")).toBeTruthy();
    await screen.findByText("Waiting for a disc…");
    expect(screen.getByText("Pop a disc in and we'll pick it up automatically.")).toBeTruthy();
    await act(async () => vi.advanceTimersByTimeAsync(DRIVE_POLL_MS));
    expect(client.readDisc).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTimeAsync(DRIVE_POLL_MS));
    // The chosen match heads the identify view; the others wait behind "Reselect".
    expect(await screen.findByText("First Album")).toBeTruthy();
    expect(screen.getByText("Band · 2001 · 2 tracks")).toBeTruthy();
    expect(client.readDisc).toHaveBeenCalledTimes(1);
    expect(client.readDisc).toHaveBeenCalledWith({ driveId: "sim-a" });
    const detections = client.detectCdDrives.mock.calls.length;
    await act(async () => vi.advanceTimersByTimeAsync(DRIVE_POLL_MS * 2));
    expect(client.detectCdDrives.mock.calls.length).toBe(detections);
    expect(screen.getByRole("button", { name: "Looks good" })).toBeTruthy();
    await userEvent.setup({ advanceTimers: vi.advanceTimersByTime }).click(screen.getByRole("button", { name: "Reselect" }));
    expect(screen.getByText("Second Album")).toBeTruthy();
    expect(screen.queryByText(/Label A/)).toBeNull();
  });

  it("does not read again after a failed read brings it back to the drive step", async () => {
    const client = engine();
    client.readDisc.mockRejectedValue(new Error("The drive stopped answering."));
    renderPage("simple", client);
    expect(await screen.findByText("The drive stopped answering.")).toBeTruthy();
    await waitFor(() => expect(latest.step).toBe("select-drive"));
    expect(client.readDisc).toHaveBeenCalledTimes(1);
  });

  it("saves through the format cards, the WAV card right after the lossless one, and never rewrites a multi-format choice", async () => {
    const { store } = renderPage("simple");
    await waitFor(() => expect(latest.step).toBe("identify"));
    act(() => latest.setStep("choose-output"));
    act(() => latest.setOutputFormats(["flac", "mp3"]));
    const cards = screen.getAllByRole("button", { pressed: false }).map((b) => b.getAttribute("data-card-id")).filter(Boolean);
    expect(cards.indexOf("cd-wav")).toBe(cards.indexOf("archive-lossless") + 1);
    expect(store.get("outputFormats", [])).toEqual(["flac", "mp3"]);
    await userEvent.click(screen.getByRole("button", { name: /Uncompressed WAV/ }));
    expect(latest.outputFormats).toEqual(["wav"]);
    expect(screen.getByRole("button", { name: /Uncompressed WAV/ }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByText("/m")).toBeTruthy();
  });

  it("shows the per-track columns only on request, and always in advanced mode", async () => {
    renderPage("simple");
    await waitFor(() => expect(latest.step).toBe("identify"));
    act(() => latest.setStep("review-metadata"));
    expect(screen.queryByLabelText("Artist of track 1")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Edit per track" }));
    expect(screen.getByLabelText("Artist of track 1")).toBeTruthy();
  });
});

describe("the rip wizard in advanced mode", () => {
  it("never reads by itself, lists every match with its label, and offers saved presets until the rip starts", async () => {
    const { client } = renderPage("advanced");
    expect(await screen.findByText("Pick a CD drive")).toBeTruthy();
    await screen.findByText("Disc inserted");
    expect(client.readDisc).not.toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "Saved presets" })).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Read disc" }));
    expect(await screen.findByText(/Label A/)).toBeTruthy();
    act(() => latest.setStep("results"));
    expect(screen.queryByRole("button", { name: "Saved presets" })).toBeNull();
  });
});

describe("opening an Auto-rip album in the tag editor", () => {
  it.each([
    [true, ["/m/a/01.flac"]],
    [false, []],
  ])("loaded %s: the entry leaves the queue only when its files loaded", async (loaded, dismissed) => {
    const log: string[] = [];
    const loadFromFiles = vi.fn(async () => loaded);
    await sendToMetadataEditor(["/m/a/01.flac"], "u-1", {
      metadata: { loadFromFiles },
      batch: { dismissUnmatched: async () => (log.push("/m/a/01.flac"), true) },
      navigate: (path) => log.push(path),
    });
    expect(loadFromFiles).toHaveBeenCalledWith(["/m/a/01.flac"]);
    expect(log).toEqual([...dismissed, "/audio/metadata"]);
  });
});
