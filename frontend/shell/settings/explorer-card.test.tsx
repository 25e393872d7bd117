import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setHostForTests } from "../../host/core";
import { installMockHost, type MockHost } from "../../host/testing";
import { SHELL_NAMESPACE, SettingsStore } from "../../services/settings-store";
import { ExplorerIntegrationSettingsCard, explorerCardDescription, type ExplorerRegistrationStatus } from "./explorer-card";

const answer = (over: Partial<ExplorerRegistrationStatus>): ExplorerRegistrationStatus => ({
  status: "off",
  enabled: false,
  convertEnabled: false,
  catalogEnabled: false,
  packageRegistered: false,
  classicRegistered: false,
  detail: "Shell detail.",
  ...over,
});

function mount(status: () => unknown, availability = { convertModules: ["audio", "pictures", "video"], catalog: true }, desktop = true): MockHost {
  const host = installMockHost({ desktop });
  host.handle("explorer_convert_registration_status", status);
  host.handle("explorer_convert_set_registration", (args) => answer({ status: "on", convertEnabled: !!args.convertEnabled, catalogEnabled: !!args.catalogEnabled, classicRegistered: true, detail: "Set." }));
  render(<ExplorerIntegrationSettingsCard availability={availability} />);
  return host;
}
const statusText = () => screen.getByText(/^Status:/).textContent;

describe("ExplorerIntegrationSettingsCard", () => {
  afterEach(() => {
    SettingsStore.set(SHELL_NAMESPACE, "explorer-convert-enabled", true);
    SettingsStore.set(SHELL_NAMESPACE, "explorer-catalog-enabled", true);
    setHostForTests(null);
  });

  it("turns a wanted command the shell reports off into Needs repair, and repairs with the wishes", async () => {
    const host = mount(() => answer({ status: "off" }));
    await waitFor(() => expect(statusText()).toBe("Status: Needs repair. The file manager commands are missing. Click Repair to add them: Files shows them under Scripts, Dolphin in its context menu."));
    await userEvent.click(screen.getByRole("button", { name: "Repair file manager commands" }));
    expect(host.callsOf("explorer_convert_set_registration").map((c) => c.args)).toEqual([{ convertEnabled: true, catalogEnabled: true }]);
    await waitFor(() => expect(statusText()).toBe("Status: On. Set."));
  });

  it("while a wanted command needs repair its box is not ticked, and the first click puts it in place", async () => {
    const host = mount(() => answer({ status: "off" }));
    await waitFor(() => expect(statusText()).toMatch(/^Status: Needs repair\./));
    const convert = screen.getByRole("checkbox", { name: /Convert to/ });
    expect(convert).not.toBeChecked();
    await userEvent.click(convert);
    expect(host.callsOf("explorer_convert_set_registration").map((c) => c.args)).toEqual([{ convertEnabled: true, catalogEnabled: true }]);
    expect(SettingsStore.get(SHELL_NAMESPACE, "explorer-convert-enabled", false)).toBe(true);
    await waitFor(() => expect(screen.getByRole("checkbox", { name: /Convert to/ })).toBeChecked());
  });

  it("stores the wish before applying it, and sends false for the command this install lacks", async () => {
    const host = mount(() => answer({ status: "on", packageRegistered: true }), { convertModules: ["audio"], catalog: false });
    await waitFor(() => expect(statusText()).toBe("Status: On. Shell detail."));
    expect(screen.queryByText(/Add folder to Vorn Catalog/)).toBeNull();
    await userEvent.click(screen.getByText('Add "Convert to" to Files and Dolphin'));
    expect(SettingsStore.get(SHELL_NAMESPACE, "explorer-convert-enabled", true)).toBe(false);
    expect(host.callsOf("explorer_convert_set_registration").map((c) => c.args)).toEqual([{ convertEnabled: false, catalogEnabled: false }]);
  });

  it("shows the unavailable record when the shell cannot answer, and nothing outside the desktop", async () => {
    mount(() => {
      throw "no";
    });
    await waitFor(() => expect(statusText()).toBe("Status: Unavailable. The file manager commands could not be checked in this session."));
    document.body.innerHTML = "";
    const host = mount(() => answer({}), undefined, false);
    expect(screen.queryByText(/^Status:/)).toBeNull();
    expect(host.callsOf("explorer_convert_registration_status")).toEqual([]);
  });

  // The page runs on Linux here: the commands are named where Files and Dolphin show them.
  it.each([
    [["audio"], false, "Right-click audio files in Files (under Scripts) or Dolphin to convert them to MP3 without opening the wizard first."],
    [["audio", "video"], true, "Right-click files in Files (under Scripts) or Dolphin to convert photos, audio, and video with safe defaults without opening the wizard first. Right-click a folder to add it as an Vorn Catalog source. Files on disk are not changed."],
    [[], true, "Right-click a folder to add it as an Vorn Catalog source. Files on disk are not changed."],
  ])("describes %j with catalog %s", (convertModules, catalog, text) => expect(explorerCardDescription({ convertModules, catalog })).toBe(text));

  it("keeps the File Explorer words on Windows", () => {
    vi.stubGlobal("navigator", { ...navigator, userAgent: "Mozilla/5.0 (Windows NT 10.0; Win64; x64)", platform: "Win32" });
    expect(explorerCardDescription({ convertModules: ["audio"], catalog: false })).toBe("Use Show more options in File Explorer to convert audio to MP3 without opening the wizard first.");
  });
});
