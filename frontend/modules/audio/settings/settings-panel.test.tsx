import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installMockHost } from "../../../host/testing";
import { NAMED_PRESET_APPLIED_EVENT } from "../controls/named-presets";
import AudioSettingsPanel from "../settings-panel";
import { resetNamedPresetFormatForTests } from "./saved-presets-card";
import { resetSecretMoveForTests } from "./secrets";

// The screens' audio engine is the test's fake.
const engine = vi.hoisted(() => ({ current: { client: null as unknown, isDesktop: true } }));
vi.mock("../audio-engine", async (original) => ({ ...(await original<object>()), useAudioEngine: () => engine.current }));

const REPORT = {
  platform: "linux",
  arch: "x64",
  binaries: [
    { name: "ffmpeg", present: true, required: true, path: "/usr/bin/ffmpeg", version: "5.1" },
    { name: "ffprobe", present: false, required: true, error: "ffprobe was not found beside the app or on PATH." },
    { name: "fluidsynth", present: false, required: false },
    { name: "soundfont", present: false, required: false },
  ],
};

function fakeClient() {
  const presets = [{ id: "p1", name: "Lossless", outputFormat: "flac", settings: { convertWorkerCpuPercent: 5, defaultConflictPolicy: "ask" }, updatedAt: "2026-01-02T00:00:00Z" }];
  return {
    preflight: vi.fn(async () => REPORT),
    listSoundfonts: vi.fn(async () => ({ bundled: [], user: [{}], userSoundfontsDir: "/home/u/soundfonts" })),
    installToolFromDownloads: vi.fn(async () => ({ preflight: REPORT, message: "Imported ffmpeg." })),
    listSavedPresets: vi.fn(async () => ({ presets, storagePath: "/data/named-presets.json" })),
    savePreset: vi.fn(async () => null),
    deletePreset: vi.fn(async () => null),
  };
}

function renderPanel(client: ReturnType<typeof fakeClient>) {
  engine.current = { client, isDesktop: true };
  return render(<AudioSettingsPanel />);
}

const card = (title: string) => screen.getByRole("heading", { name: title }).closest("section") as HTMLElement;

describe("AudioSettingsPanel", () => {
  beforeEach(() => {
    resetSecretMoveForTests();
    resetNamedPresetFormatForTests();
  });

  it("shows the engine's tools with their help; ffprobe installs the ffmpeg package; Linux gets the package hint", async () => {
    installMockHost();
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue("Mozilla/5.0 (X11; Linux x86_64)");
    const client = fakeClient();
    renderPanel(client);
    const tools = card("Background tools");
    await within(tools).findByText("Running on linux / x64.");
    const ffprobe = tools.querySelector('[data-tool="ffprobe"]') as HTMLElement;
    expect(within(ffprobe).getByText("Not found.")).toBeInTheDocument();
    // On Linux the help names the package, not a Windows download.
    expect(ffprobe).toHaveTextContent("sudo apt install ffmpeg");
    expect(ffprobe).not.toHaveTextContent(/\.exe|ZIP/);
    fireEvent.click(within(ffprobe).getByRole("button", { name: "Install from Downloads" }));
    await waitFor(() => expect(client.installToolFromDownloads).toHaveBeenCalledWith({ tool: "ffmpeg" }));
    expect(await within(tools).findAllByText("Imported ffmpeg.")).not.toHaveLength(0);

    const fluidsynth = tools.querySelector('[data-tool="fluidsynth"]') as HTMLElement;
    expect(fluidsynth).toHaveTextContent("sudo apt install fluidsynth");
    expect(within(fluidsynth).queryByRole("button", { name: /Download & install FluidSynth/ })).toBeNull();
    expect(within(fluidsynth).getByRole("button", { name: "Install from Downloads" })).toBeInTheDocument();
    // The soundfont appears once, from the soundfont list.
    expect(tools.querySelectorAll('[data-tool="soundfont"]')).toHaveLength(1);
    expect(within(tools).getByText(/1 installed\./)).toBeInTheDocument();
  });

  it("saves named presets with the format of the preset applied last, and applying one patches the defaults and tells the wizard", async () => {
    installMockHost();
    const client = fakeClient();
    renderPanel(client);
    const presets = card("Saved convert presets");
    await within(presets).findByText("Lossless");
    const name = within(presets).getByPlaceholderText("e.g. Archive FLAC, Phone MP3");
    const save = within(presets).getByRole("button", { name: "Save preset" });
    fireEvent.change(name, { target: { value: "   " } });
    expect(save).toBeDisabled();

    const events: unknown[] = [];
    window.addEventListener(NAMED_PRESET_APPLIED_EVENT, (e) => events.push((e as CustomEvent).detail));
    fireEvent.click(within(presets).getByRole("button", { name: "Apply" }));
    expect(events).toEqual([{ outputFormat: "flac", outputFormats: ["flac"] }]);
    const stored = JSON.parse(window.localStorage.getItem("vorn-audio.convert-settings.v1")!);
    expect(stored).toMatchObject({ convertWorkerCpuPercent: 10, defaultConflictPolicy: "prompt" });
    expect(screen.getByText("CPU usage for batch encoding (10%)")).toBeInTheDocument();

    fireEvent.change(name, { target: { value: "  Archive  " } });
    fireEvent.click(save);
    await waitFor(() => expect(client.savePreset).toHaveBeenCalledTimes(1));
    expect(client.savePreset).toHaveBeenCalledWith(expect.objectContaining({ name: "Archive", outputFormat: "flac" }));
    expect(await within(presets).findByText("Saved “Archive”.")).toBeInTheDocument();
  });

  it("resetting the Metadata card deletes both credentials; resetting CD ripping keeps the token", async () => {
    const host = installMockHost();
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue("Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
    const secrets: Record<string, string> = { "audio.discogs-token": "tok", "audio.acoustid-key": "key" };
    host.handle("module_secret_get", (a) => secrets[String(a.name)] ?? null);
    host.handle("module_secret_delete", (a) => {
      delete secrets[String(a.name)];
      return null;
    });
    renderPanel(fakeClient());
    await waitFor(() => expect(host.callsOf("module_secret_get")).toHaveLength(2));
    fireEvent.click(within(card("CD ripping")).getByRole("button", { name: "Reset" }));
    expect(host.callsOf("module_secret_delete")).toHaveLength(0);
    fireEvent.click(within(card("Metadata")).getByRole("button", { name: "Reset" }));
    await waitFor(() => expect(secrets).toEqual({}));
  });
});
