import { act, configure, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { installMockHost, type MockHost } from "../host/testing";
import { I18nProvider } from "../services/i18n-provider";
import { presetOf } from "./fixtures";
import { PresetControls, type PresetControlsProps } from "./preset-controls";
import type { OperationPreset } from "./presets";

/** A preset library in the mock host; `gate` holds each save until the test lets it through. */
function fakeLibrary(initial: OperationPreset[] = [], options: { failSaves?: number; file?: unknown } = {}) {
  const host: MockHost = installMockHost({ desktop: true });
  const library = new Map(initial.map((p) => [p.id, p]));
  let failSaves = options.failSaves ?? 0;
  const waiting: (() => void)[] = [];
  let gated = false;
  host.handle("preset_library", async (args) => {
    const request = args.request as { action: string; preset: OperationPreset };
    if (request.action === "list") return { presets: [...library.values()] };
    if (gated) await new Promise<void>((resolve) => waiting.push(resolve));
    library.set(request.preset.id, request.preset);
    if (failSaves > 0) {
      failSaves -= 1;
      throw "The preset service stopped before answering.";
    }
    return { preset: request.preset };
  });
  host.handle("plugin:dialog|open", () => "/home/u/presets.json");
  host.handle("plugin:fs|stat", () => ({ isFile: true, isDirectory: false, size: 2000 }));
  host.handle("plugin:fs|read_text_file", () => JSON.stringify(options.file));
  return {
    library,
    gate: (on = true) => (gated = on),
    release: () => waiting.splice(0).forEach((go) => go()),
    pending: () => waiting.length,
  };
}

function renderPanel(props: Partial<PresetControlsProps> = {}) {
  const all: PresetControlsProps = { operation: "video.streams", settings: { streamIndex: 4 }, onApply: vi.fn(), ...props };
  const view = render(
    <I18nProvider>
      <PresetControls {...all} />
    </I18nProvider>,
  );
  const rerender = (next: Partial<PresetControlsProps>) =>
    view.rerender(
      <I18nProvider>
        <PresetControls {...all} {...next} />
      </I18nProvider>,
    );
  return { ...all, rerender };
}

// A loaded machine answers slowly; the panel's steps are awaited, not timed.
configure({ asyncUtilTimeout: 5000 });

const user = () => userEvent.setup();
const status = () => screen.queryByRole("status")?.textContent;
const named = (i: number) => presetOf("video.streams", { id: `s${i}`, name: `Stream ${i}`, settings: { streamIndex: i } });

async function openPanel(u = user()) {
  await u.click(screen.getByRole("button", { name: "Saved presets" }));
  return u;
}

describe("PresetControls", () => {
  it("saves the same name and settings once after a failed attempt, and a changed name under a new id", async () => {
    const lib = fakeLibrary([], { failSaves: 1 });
    renderPanel();
    const u = await openPanel();
    await u.type(screen.getByLabelText("New preset name"), "Mine");
    await u.click(screen.getByRole("button", { name: "Save preset" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("The preset service stopped before answering.");
    expect(lib.library.size).toBe(1);

    await u.click(screen.getByRole("button", { name: "Save preset" }));
    await waitFor(() => expect(status()).toBe("Saved Mine."));
    expect(lib.library.size).toBe(1);
    const [saved] = lib.library.values();
    expect(saved).toMatchObject({ name: "Mine", description: "Custom settings saved in Vorn.", settings: { streamIndex: 4 } });
    expect(saved.id).toMatch(/^user_[0-9a-f-]{36}$/);
    expect(screen.getByLabelText("New preset name")).toHaveValue("");

    // A failed attempt followed by a different name must not reuse the first id.
    const again = fakeLibrary([], { failSaves: 1 });
    await u.type(screen.getByLabelText("New preset name"), "First");
    await u.click(screen.getByRole("button", { name: "Save preset" }));
    await screen.findByRole("alert");
    await u.clear(screen.getByLabelText("New preset name"));
    await u.type(screen.getByLabelText("New preset name"), "Second");
    await u.click(screen.getByRole("button", { name: "Save preset" }));
    await waitFor(() => expect(status()).toBe("Saved Second."));
    expect([...again.library.values()].map((p) => p.name).sort()).toEqual(["First", "Second"]);
    expect(new Set(again.library.keys()).size).toBe(2);
  });

  it.each([
    [8, false, false],
    [9, true, false],
    [150, true, true],
  ])("with %i presets the search shows: %s, the 100-match line: %s", async (count, search, capped) => {
    fakeLibrary(Array.from({ length: count }, (_, i) => named(i)));
    renderPanel();
    await openPanel();
    await waitFor(() => expect(screen.getByRole("combobox", { name: "Choose preset" })).toHaveTextContent("Choose preset"));
    expect(!!screen.queryByRole("searchbox", { name: "Search presets" })).toBe(search);
    expect(!!screen.queryByText("Showing up to 100 matches. Search by name to find more presets.")).toBe(capped);
  });

  it("loads a reviewed preset, keeps the tool's refusal, and restores exactly the settings it replaced", async () => {
    fakeLibrary([named(1), presetOf("audio.migrate")]);
    const onApply = vi.fn();
    renderPanel({ onApply, settings: { streamIndex: 4 } });
    const u = await openPanel();
    await u.click(await screen.findByRole("combobox", { name: "Choose preset" }));
    await u.click(await screen.findByRole("option", { name: "Stream 1" }));
    await u.click(screen.getByRole("button", { name: "Load preset" }));
    expect(screen.getByText("Load Stream 1?")).toBeInTheDocument();

    onApply.mockImplementationOnce(() => {
      throw new Error("Stream 1 is not in this file.");
    });
    await u.click(screen.getByRole("button", { name: "Apply settings" }));
    expect(screen.getByRole("alert")).toHaveTextContent("Stream 1 is not in this file.");
    expect(screen.getByText("Load Stream 1?")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Restore previous settings" })).toBeNull();

    await u.click(screen.getByRole("button", { name: "Apply settings" }));
    expect(onApply).toHaveBeenLastCalledWith({ streamIndex: 1 });
    expect(status()).toBe("Loaded Stream 1. Review the restored settings before continuing.");
    await u.click(screen.getByRole("button", { name: "Restore previous settings" }));
    expect(onApply).toHaveBeenLastCalledWith({ streamIndex: 4 });
    expect(status()).toBe("Previous settings restored.");
  });

  it("imports a file of several tools as new copies, stops when asked and resumes under the same ids", async () => {
    const existing = named(1);
    const file = {
      kind: "vorn-suite-presets",
      schemaVersion: 1,
      presets: [existing, named(2), presetOf("video.clip"), presetOf("cleanup.pictures"), named(5)],
    };
    const lib = fakeLibrary([existing], { file });
    renderPanel();
    const u = await openPanel();
    await u.click(screen.getByRole("button", { name: "More preset actions" }));
    await u.click(screen.getByRole("button", { name: "Import" }));
    expect(await screen.findByText("Import 5 presets as new copies? Existing presets stay unchanged. 2 are for other tools.")).toBeInTheDocument();

    lib.gate();
    await u.click(screen.getByRole("button", { name: "Import 5 presets" }));
    await waitFor(() => expect(lib.pending()).toBe(1));
    await act(async () => lib.release());
    await waitFor(() => expect(lib.pending()).toBe(1));
    await u.click(screen.getByRole("button", { name: "Stop import" }));
    await act(async () => lib.release());
    await waitFor(() => expect(status()).toBe("Stopped after 2 of 5 presets. Saved copies remain. Retry resumes with the same IDs."));
    expect(lib.library.size).toBe(3);

    lib.gate(false);
    await u.click(screen.getByRole("button", { name: "Import 5 presets" }));
    await waitFor(() => expect(screen.queryByRole("button", { name: "Import 5 presets" })).toBeNull(), { timeout: 5000 });
    // The file's own preset is untouched; five new copies, none overwriting another.
    expect(lib.library.size).toBe(6);
    expect(lib.library.get("s1")).toEqual(existing);
    expect([...lib.library.keys()].filter((id) => id.startsWith("user_"))).toHaveLength(5);
  });

  it("stops a running import before the next preset when the tool changes", async () => {
    const lib = fakeLibrary([], { file: { kind: "vorn-suite-presets", schemaVersion: 1, presets: [named(1), named(2), named(3)] } });
    const panel = renderPanel();
    const u = await openPanel();
    await u.click(screen.getByRole("button", { name: "More preset actions" }));
    await u.click(screen.getByRole("button", { name: "Import" }));
    lib.gate();
    await u.click(await screen.findByRole("button", { name: "Import 3 presets" }));
    await waitFor(() => expect(lib.pending()).toBe(1));
    panel.rerender({ operation: "audio.migrate", settings: { outputFormat: "flac" } });
    await act(async () => lib.release());
    await new Promise((r) => setTimeout(r, 20));
    expect(lib.pending()).toBe(0);
    expect(lib.library.size).toBe(1);
  });
});
