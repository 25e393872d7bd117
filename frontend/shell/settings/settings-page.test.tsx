import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetAnalyticsForTests } from "../../analytics/analytics";
import { installMockHost } from "../../host/testing";
import { setProductEnabled } from "../../modules/product-toggles";
import { I18nProvider } from "../../services/i18n-provider";
import { resetModuleSettings } from "./module-names";
import { resetSettingsPanelsForTests } from "./module-panel";
import { SETTINGS_TAB_KEY, SettingsPage } from "./settings-page";
import { SHELL_NAMESPACE, SettingsStore } from "../../services/settings-store";
import { ThemeProvider } from "../theme-provider";

// Lazily loaded panels and host answers can take a while on a busy machine.
const SLOW = { timeout: 5000 };
// The audio panel is a chunk of its own; its first load in a busy test worker compiles it.
const PANEL_LOAD = { timeout: 15000 };

// Analytics is available in these tests (the shipped build compiles in no project key).
const ANALYTICS_CONFIG = { apiKey: `phc_${"a".repeat(44)}`, apiHost: "https://us.i.posthog.com" };
beforeEach(() => resetAnalyticsForTests(ANALYTICS_CONFIG));
afterEach(() => resetAnalyticsForTests(null));

const HOST_INSTALL_REFUSAL = "Installing updates is not supported on Linux: the update was downloaded and its signature verified.";

function renderPage() {
  return render(
    <I18nProvider>
      <ThemeProvider>
        <SettingsPage />
      </ThemeProvider>
    </I18nProvider>,
  );
}

// The stand-in panels of the modules show their taglines.
const AUDIO_PANEL = "Defaults for conversion, metadata, CD ripping, and background tools.";

const tabNames = () => screen.getAllByRole("tab").map((tab) => tab.textContent);

afterEach(() => {
  resetSettingsPanelsForTests();
});

describe("settings tabs", { timeout: 20_000 }, () => {
  it("shows General, Appearance and a tab per enabled module panel, with the product count", () => {
    installMockHost();
    renderPage();
    expect(tabNames()).toEqual(["General", "Appearance", "Audio", "Picture", "Video"]);
    expect(screen.getByRole("tab", { name: "General" })).toHaveAttribute("aria-selected", "true");
    expect(screen.getByText("4 of 5 on")).toBeInTheDocument();
    expect(screen.getByRole("tabpanel")).toHaveAttribute("aria-labelledby", "settings-tab-general");
  });

  it("folds a single panel module into General and falls back from a remembered tab that went away", async () => {
    installMockHost();
    window.sessionStorage.setItem(SETTINGS_TAB_KEY, "pictures");
    setProductEnabled("video", false);
    renderPage();
    expect(screen.getByRole("tab", { name: "Picture" })).toHaveAttribute("aria-selected", "true");
    act(() => setProductEnabled("pictures", false));
    expect(tabNames()).toEqual(["General", "Appearance"]);
    expect(screen.getByRole("tab", { name: "General" })).toHaveAttribute("aria-selected", "true");
    expect(await screen.findByText(AUDIO_PANEL, { selector: "p" }, PANEL_LOAD)).toBeInTheDocument();
    expect(window.sessionStorage.getItem(SETTINGS_TAB_KEY)).toBe("__general__");
    act(() => setProductEnabled("audio", false));
    expect(screen.queryByText(AUDIO_PANEL, { selector: "p" })).not.toBeInTheDocument();
  });

  it("toggles a product from its row, and the Watchdog from its own", async () => {
    installMockHost();
    const user = userEvent.setup();
    renderPage();
    const catalog = document.querySelector('[data-product="cleanup"]') as HTMLElement;
    await user.click(within(catalog).getByRole("checkbox", { name: "Off" }));
    expect(SettingsStore.get(SHELL_NAMESPACE, "product-enabled.cleanup", null)).toBe(true);
    expect(tabNames()).toContain("Catalog");
    const watchdog = document.querySelector('[data-product="watchdog"]') as HTMLElement;
    await user.click(within(watchdog).getByRole("checkbox", { name: "On" }));
    expect(SettingsStore.get(SHELL_NAMESPACE, "product-enabled.watchdog", null)).toBe(false);
    expect(screen.getByText("4 of 5 on")).toBeInTheDocument();
  });

  it("remembers Appearance for the session and shows the colour mode toggle only for flexible palettes", async () => {
    installMockHost();
    SettingsStore.set(SHELL_NAMESPACE, "colorTheme", "dracula");
    const user = userEvent.setup();
    const { unmount } = renderPage();
    await user.click(screen.getByRole("tab", { name: "Appearance" }));
    expect(screen.queryByRole("group", { name: "Color mode" })).not.toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: /^Nord/ }));
    expect(screen.getByRole("button", { name: /^Nord/ })).toHaveAttribute("aria-pressed", "true");
    const toggle = screen.getByRole("group", { name: "Color mode" });
    await user.click(within(toggle).getByRole("button", { name: "Light" }));
    expect(SettingsStore.get(SHELL_NAMESPACE, "theme", null)).toBe("light");
    await user.click(within(toggle).getByRole("button", { name: "Light" }));
    expect(SettingsStore.get(SHELL_NAMESPACE, "theme", null)).toBe("light");
    unmount();
    renderPage();
    expect(screen.getByRole("tab", { name: "Appearance" })).toHaveAttribute("aria-selected", "true");
  });

  it("switches the language at once", async () => {
    installMockHost();
    const user = userEvent.setup();
    renderPage();
    await user.click(screen.getByRole("tab", { name: "Appearance" }));
    await user.click(screen.getByRole("combobox", { name: "Language" }));
    await user.click(await screen.findByRole("option", { name: "Deutsch" }, SLOW));
    await waitFor(() => expect(screen.getByRole("tab", { name: "Darstellung" })).toHaveAttribute("aria-selected", "true"), SLOW);
    expect(SettingsStore.get(SHELL_NAMESPACE, "locale", null)).toBe("de");
    expect(screen.getByText("Einstellungen")).toBeInTheDocument();
  });

  it("shows the load error in place of a panel that fails, and the other tabs stay usable", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    installMockHost();
    const registry = await import("../../modules/registry");
    const audio = registry.registeredModules.find((m) => m.id === "audio")!;
    vi.spyOn(audio, "settingsPanel").mockImplementation(() => Promise.reject(new Error("chunk missing")));
    const user = userEvent.setup();
    renderPage();
    await user.click(screen.getByRole("tab", { name: "Audio" }));
    expect(await screen.findByRole("alert", undefined, SLOW)).toHaveTextContent("This settings panel could not load. You can still use the other Settings sections.");
    await user.click(screen.getByRole("tab", { name: "Video" }));
    expect(await screen.findByRole("heading", { name: "Video settings" }, SLOW)).toBeInTheDocument();
  });
});

describe("general tab cards", { timeout: 20_000 }, () => {
  it("reset clears the module's namespace (and audio's recent items) and says so for 1,500 ms", async () => {
    installMockHost();
    SettingsStore.set("audio", "bitrate", 320);
    SettingsStore.set("video", "crf", 20);
    window.localStorage.setItem("vorn-audio.recent-items.v1", "[1]");
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    renderPage();
    await user.click(screen.getByRole("button", { name: "Reset" }));
    expect(SettingsStore.keysFor("audio")).toEqual([]);
    expect(SettingsStore.keysFor("video")).toEqual(["crf"]);
    expect(window.localStorage.getItem("vorn-audio.recent-items.v1")).toBeNull();
    expect(screen.getByRole("button", { name: "Reset done" })).toBeInTheDocument();
    await act(async () => {
      vi.advanceTimersByTime(1500);
    });
    expect(screen.getByRole("button", { name: "Reset" })).toBeInTheDocument();
    // Nothing is stored any more: a second reset says so instead of "Reset done".
    await user.click(screen.getByRole("button", { name: "Reset" }));
    expect(screen.getByRole("button", { name: "Nothing to reset" })).toBeInTheDocument();
    vi.useRealTimers();
    resetModuleSettings("pictures");
  });

  it("updates card: an offered release that the host refuses to install shows the host's sentence", async () => {
    const host = installMockHost();
    host.handle("plugin:updater|check", () => ({ rid: 3, currentVersion: "1.0.0", version: "9.9.9", date: null, body: "Faster.", rawJson: {} }));
    host.handle("plugin:updater|download_and_install", () => {
      throw HOST_INSTALL_REFUSAL;
    });
    const user = userEvent.setup();
    renderPage();
    const card = screen.getByLabelText("App updates");
    await user.click(within(card).getByRole("button", { name: "Check for updates" }));
    expect(await within(card).findByRole("status", undefined, SLOW)).toHaveTextContent("Version 9.9.9 is available.");
    expect(within(card).getByText("Faster.")).toBeInTheDocument();
    await user.click(within(card).getByRole("button", { name: "Install 9.9.9" }));
    await waitFor(() => expect(within(card).getByRole("status")).toHaveTextContent(HOST_INSTALL_REFUSAL), SLOW);
  });

  it("updates card in a plain browser says checks need the desktop app", async () => {
    installMockHost({ desktop: false });
    const user = userEvent.setup();
    renderPage();
    await user.click(screen.getByRole("button", { name: "Check for updates" }));
    expect(await screen.findByText("Update checks are only available in the desktop app.", undefined, SLOW)).toBeInTheDocument();
  });

  it("feedback card: disabled with analytics off; shows the diagnostics it will send", async () => {
    const host = installMockHost();
    host.handle("plugin:app|version", () => "1.0.0-beta.6");
    const user = userEvent.setup();
    renderPage();
    await user.type(screen.getByLabelText("Message"), "It crashed");
    expect(screen.getByRole("button", { name: "Send feedback" })).toBeDisabled();
    expect(screen.getByText(/Enable usage analytics above/)).toBeInTheDocument();
    expect(await screen.findByText("1.0.0-beta.6", undefined, SLOW)).toHaveAttribute("data-diagnostic", "app_version");

    act(() => {
      SettingsStore.set(SHELL_NAMESPACE, "analytics-consent-resolved", true);
      SettingsStore.set(SHELL_NAMESPACE, "analytics-enabled", true);
    });
    expect(screen.getByRole("button", { name: "Send feedback" })).toBeEnabled();
    await user.type(screen.getByLabelText(/Reply email/), "me@host");
    expect(screen.getByText("Enter a valid email address, or leave it blank.")).toHaveAttribute("id", "feedback-reply-email-error");
    expect(screen.getByLabelText(/Reply email/)).toHaveAttribute("aria-invalid", "true");
    expect(screen.getByRole("button", { name: "Send feedback" })).toBeDisabled();
  });
});
