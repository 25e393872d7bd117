import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it } from "vitest";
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
    await waitFor(() => expect(statusText()).toBe("Status: Needs repair. File Explorer shortcuts are missing. Click Repair to add the classic commands. On Windows 11 they appear under Show more options."));
    await userEvent.click(screen.getByRole("button", { name: "Repair File Explorer command" }));
    expect(host.callsOf("explorer_convert_set_registration").map((c) => c.args)).toEqual([{ convertEnabled: true, catalogEnabled: true }]);
    await waitFor(() => expect(statusText()).toBe("Status: On (Show more options). Set."));
  });

  it("while a wanted command needs repair its box is not ticked, and the first click puts it in place", async () => {
    const host = mount(() => answer({ status: "off" }));
    await waitFor(() => expect(statusText()).toMatch(/^Status: Needs repair\./));
    const convert = screen.getByRole("checkbox", { name: /Convert all media/ });
    expect(convert).not.toBeChecked();
    await userEvent.click(convert);
    expect(host.callsOf("explorer_convert_set_registration").map((c) => c.args)).toEqual([{ convertEnabled: true, catalogEnabled: true }]);
    expect(SettingsStore.get(SHELL_NAMESPACE, "explorer-convert-enabled", false)).toBe(true);
    await waitFor(() => expect(screen.getByRole("checkbox", { name: /Convert all media/ })).toBeChecked());
  });

  it("stores the wish before applying it, and sends false for the command this install lacks", async () => {
    const host = mount(() => answer({ status: "on", packageRegistered: true }), { convertModules: ["audio"], catalog: false });
    await waitFor(() => expect(statusText()).toBe("Status: On. Shell detail."));
    expect(screen.queryByText(/Add folder to Vorn Catalog/)).toBeNull();
    await userEvent.click(screen.getByText('Add "Convert all media with Vorn Suite" to File Explorer'));
    expect(SettingsStore.get(SHELL_NAMESPACE, "explorer-convert-enabled", true)).toBe(false);
    expect(host.callsOf("explorer_convert_set_registration").map((c) => c.args)).toEqual([{ convertEnabled: false, catalogEnabled: false }]);
  });

  it("shows the unavailable record when the shell cannot answer, and nothing outside the desktop", async () => {
    mount(() => {
      throw "no";
    });
    await waitFor(() => expect(statusText()).toBe("Status: Unavailable. File Explorer Convert to is only available in the installed Windows app."));
    document.body.innerHTML = "";
    const host = mount(() => answer({}), undefined, false);
    expect(screen.queryByText(/^Status:/)).toBeNull();
    expect(host.callsOf("explorer_convert_registration_status")).toEqual([]);
  });

  it.each([
    [["audio"], false, "Use Show more options in File Explorer to convert audio to MP3 without opening the wizard first."],
    [["audio", "video"], true, "Use Show more options in File Explorer to convert photos, audio, and video with safe defaults without opening the wizard first. Right-click a folder to add it as an Vorn Catalog source. Files on disk are not changed."],
    [[], true, "Right-click a folder to add it as an Vorn Catalog source. Files on disk are not changed."],
  ])("describes %j with catalog %s", (convertModules, catalog, text) => expect(explorerCardDescription({ convertModules, catalog })).toBe(text));
});
