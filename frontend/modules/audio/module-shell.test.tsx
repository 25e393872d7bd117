import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { BlockingThrobberProvider } from "../../wizard/throbber";
import type { SourceLoadBusy } from "./metadata/tag-types";
import { guessPlatformKind } from "./use-platform";

const shared = vi.hoisted(() => ({
  engine: { client: null as unknown, isDesktop: false },
  metadata: { sourceLoadBusy: null as SourceLoadBusy | null, cancelPrepareOrWrite: (() => Promise.resolve()) as () => Promise<void> },
}));
vi.mock("./audio-engine", async (original) => ({ ...(await original<object>()), useAudioEngine: () => shared.engine }));
// The screens draw a line that names them; the shell's choice of screen, its notice and its overlay are real.
vi.mock("./rip/rip-page", async (original) => ({ ...(await original<object>()), RipPage: () => <p>rip page</p> }));
vi.mock("./convert-screen", () => ({ AudioConvertScreen: ({ operation }: { operation: string }) => <p>{`${operation} screen`}</p> }));
vi.mock("./metadata/metadata-screen", () => ({ MetadataEditorScreen: () => <p>metadata screen</p> }));
vi.mock("./metadata/use-metadata-flow", () => ({ useMetadataEditorFlow: () => shared.metadata }));
vi.mock("./migrate/library-migration-screen", () => ({ LibraryMigrationScreen: () => <p>migration screen</p> }));
vi.mock("./migrate/use-library-migration-flow", () => ({ useLibraryMigrationFlow: () => ({}) }));

const { default: AudioModuleShell } = await import("./module-shell");

const WINDOWS_NOTICE = "CD and DVD ripping requires Windows in this version. macOS and Linux builds include batch convert and metadata tools; rip is not offered on those platforms.";

function engineAnswering(answer: () => Promise<unknown>, isDesktop = true) {
  const preflight = vi.fn(answer);
  shared.engine = { client: { preflight }, isDesktop };
  return preflight;
}

const page = (path: string) => (
  <BlockingThrobberProvider>
    <AudioModuleShell path={path} navigate={() => undefined} />
  </BlockingThrobberProvider>
);

describe("the audio pages", () => {
  it.each([
    ["/audio/compress/anything", "compress screen"],
    ["/audio/unknown", "convert screen"],
    ["/audio", "convert screen"],
    ["/audio/metadata", "metadata screen"],
    ["/audio/migrate-library", "migration screen"],
  ])("%s shows the %s", (path, line) => {
    shared.metadata = { sourceLoadBusy: null, cancelPrepareOrWrite: async () => undefined };
    engineAnswering(() => new Promise(() => {}));
    render(page(path));
    expect(screen.getByText(line)).toBeInTheDocument();
  });
});

describe("ripping by platform", () => {
  it("shows the Windows notice on a macOS engine once it answered, the rip page before; the engine is asked once across pages", async () => {
    shared.metadata = { sourceLoadBusy: null, cancelPrepareOrWrite: async () => undefined };
    let answer!: (report: unknown) => void;
    const preflight = engineAnswering(() => new Promise((resolve) => (answer = resolve)));
    const view = render(page("/audio/rip-cd"));
    expect(screen.getByText("rip page")).toBeInTheDocument();
    await act(async () => answer({ platform: "darwin", arch: "arm64", binaries: [] }));
    expect(screen.getByRole("heading", { name: "CD & DVD ripping" })).toBeInTheDocument();
    expect(screen.getByText(WINDOWS_NOTICE)).toBeInTheDocument();
    expect(screen.queryByText("rip page")).toBeNull();
    view.rerender(page("/audio/convert"));
    view.rerender(page("/audio/rip-cd"));
    expect(screen.getByText(WINDOWS_NOTICE)).toBeInTheDocument();
    expect(preflight.mock.calls).toEqual([[{ includeOptional: true }]]);
  });

  it.each([
    ["a Windows engine", true, () => Promise.resolve({ platform: "win32" })],
    ["a Linux engine (the engine reads discs there)", true, () => Promise.resolve({ platform: "linux" })],
    ["an engine that could not answer", true, () => Promise.reject(new Error("The background helper stopped."))],
    ["the page outside the desktop app", false, () => Promise.resolve({ platform: "darwin" })],
  ])("offers ripping with %s", async (_name, isDesktop, answer) => {
    shared.metadata = { sourceLoadBusy: null, cancelPrepareOrWrite: async () => undefined };
    const preflight = engineAnswering(answer, isDesktop);
    render(page("/audio/rip-cd"));
    await act(async () => undefined);
    expect(screen.getByText("rip page")).toBeInTheDocument();
    expect(screen.queryByText(WINDOWS_NOTICE)).toBeNull();
    expect(preflight).toHaveBeenCalledTimes(isDesktop ? 1 : 0);
  });

  it.each([
    [{ platform: "MacIntel" }, "macos"],
    [{ platform: "", userAgent: "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)" }, "macos"],
    [{ platform: "darwin" }, "macos"],
    [{ platform: "Win32" }, "windows"],
    [{ platform: "Linux x86_64" }, "linux"],
    [{ userAgent: "Mozilla/5.0 (X11; FreeBSD amd64)" }, "linux"],
    [{ platform: "iPhone" }, "other"],
    [null, "other"],
  ])("guesses the platform of %j as %s until the engine answers", (nav, kind) => {
    expect(guessPlatformKind(nav)).toBe(kind);
  });
});

describe("the tag editor's loading", () => {
  it("blocks every audio page with its message, and offers Cancel only when the task can be stopped", async () => {
    engineAnswering(() => new Promise(() => {}));
    const cancel = vi.fn(async () => undefined);
    shared.metadata = { sourceLoadBusy: { message: "Preparing review", detail: "Comparing 40 files", cancellable: true }, cancelPrepareOrWrite: cancel };
    const view = render(page("/audio/rip-cd"));
    expect(screen.getByText("Preparing review")).toBeInTheDocument();
    expect(screen.getByText("Comparing 40 files")).toBeInTheDocument();
    fireEvent.click(await screen.findByRole("button", { name: "Cancel" }));
    expect(cancel).toHaveBeenCalledTimes(1);

    shared.metadata = { sourceLoadBusy: { message: "", detail: "Opening 3 files" }, cancelPrepareOrWrite: cancel };
    view.rerender(page("/audio/convert"));
    expect(screen.getByText("Opening 3 files")).toBeInTheDocument();
    expect(screen.getByText("Working")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Cancel", hidden: true })).toBeNull();
  });
});
