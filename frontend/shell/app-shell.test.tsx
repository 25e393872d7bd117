import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installMockHost } from "../host/testing";
import { setProductEnabled } from "../modules/product-toggles";
import { AppRoot, allowsContextMenu } from "./app-root";
import { PRODUCT_HOME_URL } from "./app-shell";
import { ShellErrorBoundary } from "./error-boundary";
import { TERMS_ACCEPTED_KEY } from "./first-launch";
import { I18nProvider } from "../services/i18n-provider";
import { SHELL_NAMESPACE, SettingsStore } from "../services/settings-store";
import { resetAnalyticsForTests, resolveAnalyticsConsent, setAnalyticsEnabled } from "../analytics/analytics";
import { resetShellAnalyticsForTests } from "./shell-analytics";

// The video module's screen can be made to throw while rendering.
const videoScreen = vi.hoisted(() => ({ throwWith: null as string | null, renders: 0 }));
vi.mock("../modules/video/module-shell", () => ({
  default: ({ path }: { path?: string }) => {
    videoScreen.renders += 1;
    if (videoScreen.throwWith !== null) throw new Error(videoScreen.throwWith);
    return <p>video screen at {path}</p>;
  },
}));

const posthog = vi.hoisted(() => ({
  captureEvent: vi.fn(),
  captureException: vi.fn(),
  ensurePosthogInitialized: vi.fn(),
  setPosthogCapturingEnabled: vi.fn(),
  setPosthogSessionRecordingEnabled: vi.fn(),
}));
vi.mock("../analytics/posthog-client", () => posthog);

function startAt(path: string, { termsAccepted = true } = {}) {
  window.history.replaceState(null, "", path);
  if (termsAccepted) SettingsStore.set(SHELL_NAMESPACE, TERMS_ACCEPTED_KEY, true);
  const host = installMockHost();
  host.handle("plugin:opener|open_url", () => null);
  host.handle("plugin:updater|check", () => null);
  host.handle("plugin:window|close", () => null);
  render(<AppRoot />);
  return host;
}

const path = () => window.location.pathname;
const main = () => screen.getByRole("main");
/** The settings page and the jobs list come in scripts of their own, which a loaded machine may take seconds to bring. */
const LATE_SCREEN = { timeout: 15000 };

beforeEach(() => {
  videoScreen.throwWith = null;
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => window.history.replaceState(null, "", "/"));

// The first render loads the shell and a module screen on demand, which takes a while on a busy machine.
describe("application shell", { timeout: 20000 }, () => {
  it("opens a module from the launcher, expanding a collapsed sidebar, and goes home from the brand", async () => {
    SettingsStore.set(SHELL_NAMESPACE, "sidebarCollapsed", true);
    startAt("/");
    const tools = screen.getByRole("list", { name: "Vorn Suite tools" });
    expect(within(tools).getAllByRole("button").map((b) => b.getAttribute("aria-label"))).toEqual([
      "Open Vorn Audio",
      "Open Vorn Picture",
      "Open Vorn Video",
      "Read more Vorn Catalog",
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Open Vorn Video" }));
    expect(await within(main()).findByText("video screen at /video/convert")).toBeInTheDocument();
    expect(path()).toBe("/video/convert");
    expect(SettingsStore.get(SHELL_NAMESPACE, "sidebarCollapsed", null)).toBe(false);
    expect(document.querySelector(".app-shell")).not.toHaveClass("app-shell--sidebar-collapsed");

    fireEvent.click(screen.getByRole("button", { name: /Go to home$/ }));
    expect(path()).toBe("/");
    expect(screen.getByRole("heading", { level: 1, name: /Vorn\s*Suite/ })).toHaveAttribute("id", "suite-title");
  });

  it("first start: the dialog shows and no route screen behind it; once finished the launcher shows and then the update check runs", async () => {
    const host = startAt("/", { termsAccepted: false });
    const dialog = await screen.findByRole("dialog");
    expect(screen.queryByRole("list", { name: "Vorn Suite tools", hidden: true })).toBeNull();
    // The frame stays behind the dialog.
    expect(screen.getByRole("navigation", { name: "Main navigation", hidden: true })).toBeInTheDocument();
    expect(host.callsOf("plugin:updater|check")).toHaveLength(0);
    fireEvent.click(within(dialog).getByRole("button", { name: "Quit" }));
    await vi.waitFor(() => expect(host.callsOf("plugin:window|close")).toHaveLength(1));

    fireEvent.click(within(dialog).getByRole("button", { name: "Get started" }));
    expect(await screen.findByRole("list", { name: "Vorn Suite tools" })).toBeInTheDocument();
    await vi.waitFor(() => expect(host.callsOf("plugin:updater|check")).toHaveLength(1));
  });

  it("Read more opens the product's home page for a switched-off module", async () => {
    const host = startAt("/");
    fireEvent.click(screen.getByRole("button", { name: "Read more Vorn Catalog" }));
    await vi.waitFor(() => expect(host.callsOf("plugin:opener|open_url")).toEqual([{ cmd: "plugin:opener|open_url", args: { url: PRODUCT_HOME_URL } }]));
    expect(path()).toBe("/");
  });

  it("switching a module off leaves its route for the launcher; Back onto it shows the settings", async () => {
    startAt("/video/tools");
    expect(await within(main()).findByText("video screen at /video/tools")).toBeInTheDocument();
    act(() => setProductEnabled("video", false));
    expect(path()).toBe("/");
    expect(screen.queryByRole("button", { name: "Video module" })).toBeNull();
    act(() => {
      window.history.pushState(null, "", "/video/convert");
      window.dispatchEvent(new PopStateEvent("popstate"));
    });
    expect(await within(main()).findByRole("heading", { level: 1 }, LATE_SCREEN)).toHaveTextContent("Settings");
  });

  it("starts a switched-off Watchdog's route and an unknown path on the launcher; Jobs opens the jobs page", async () => {
    setProductEnabled("watchdog", false);
    startAt("/watchdog");
    expect(path()).toBe("/");
    expect(screen.queryByRole("button", { name: "Watchdog" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Jobs" }));
    expect(await within(main()).findByRole("heading", { name: "Your jobs" }, LATE_SCREEN)).toBeInTheDocument();
    expect(main()).toHaveTextContent("Nothing running");
  });

  it("keeps the player mounted and hidden while another route shows", () => {
    startAt("/player");
    fireEvent.click(screen.getByRole("button", { name: "Jobs" }));
    const player = document.querySelector(".media-player-route")!;
    expect(player).toHaveAttribute("hidden");
    expect(player).toHaveAttribute("aria-hidden", "true");
  });

  it("a screen that throws shows the fallback in the main area only; Go home recovers to the launcher", async () => {
    videoScreen.throwWith = "video screen broke";
    startAt("/video/convert");
    const alert = await within(main()).findByRole("alert");
    expect(alert).toHaveTextContent("Something went wrong");
    expect(alert).toHaveTextContent("video screen broke");
    expect(screen.getByRole("banner", { name: "Application chrome" })).toBeInTheDocument();
    expect(screen.getByRole("navigation", { name: "Main navigation" })).toBeInTheDocument();

    fireEvent.click(within(alert).getByRole("button", { name: "Try again" }));
    expect(await within(main()).findByRole("alert")).toHaveTextContent("video screen broke");
    videoScreen.throwWith = null;
    fireEvent.click(within(main()).getByRole("button", { name: "Go home" }));
    expect(path()).toBe("/");
    expect(within(main()).queryByRole("alert")).toBeNull();
    expect(screen.getByRole("list", { name: "Vorn Suite tools" })).toBeInTheDocument();
  });

  it("the title bar follows a run's CPU figure without drawing the screen again for each statistics record", async () => {
    Object.defineProperty(navigator, "webdriver", { value: true, configurable: true });
    try {
      startAt("/video/convert");
      await within(main()).findByText("video screen at /video/convert");
      const audio = window.__vornTest!.getStore("audio.convert");
      act(() => audio.setMany({ step: "progress", workerStats: { totalCpuPct: 41.6 } }));
      const bar = screen.getByRole("banner", { name: "Application chrome" });
      expect(bar).toHaveTextContent("CPU 42%");
      const renders = videoScreen.renders;
      for (const totalCpuPct of [41.8, 42.3, 57, 57.2]) act(() => audio.set("workerStats", { totalCpuPct, activeWorkerCount: 2 }));
      expect(bar).toHaveTextContent("CPU 57%");
      expect(videoScreen.renders).toBe(renders);
    } finally {
      delete (navigator as { webdriver?: boolean }).webdriver;
    }
  });
});

describe("shell analytics", { timeout: 20000 }, () => {
  const CONFIG = { apiKey: `phc_${"Ab3".repeat(14)}xy`, apiHost: "https://eu.i.posthog.com" };
  const sent = () => posthog.captureEvent.mock.calls.map(([, name, props]) => [name, name === "app.ready" ? props.enabled_module_count : (props.$current_url ?? props.flow_id ?? props.module_id ?? props.source ?? props.initial_route)]);
  beforeEach(() => {
    resetAnalyticsForTests(CONFIG);
    resetShellAnalyticsForTests();
    for (const fn of Object.values(posthog)) fn.mockReset();
  });
  afterEach(() => resetAnalyticsForTests(null));

  it("sends nothing before consent; then the session events once, page views and each module opened", async () => {
    startAt("/audio/convert");
    await new Promise((r) => setTimeout(r, 0));
    expect(posthog.captureEvent).not.toHaveBeenCalled();

    act(() => resolveAnalyticsConsent(true));
    await vi.waitFor(() => expect(posthog.captureEvent).toHaveBeenCalledTimes(6));
    fireEvent.click(within(screen.getByRole("navigation", { name: "Main navigation" })).getByRole("button", { name: "Compress" }));
    fireEvent.click(screen.getByRole("button", { name: /Go to home$/ }));
    act(() => setAnalyticsEnabled(false));
    fireEvent.click(screen.getByRole("button", { name: "Open Vorn Video" }));
    act(() => setAnalyticsEnabled(true));
    await vi.waitFor(() => expect(posthog.captureEvent).toHaveBeenCalledTimes(13));
    expect(sent()).toEqual([
      ["app.session_started", "/audio/convert"],
      ["app.ready", 3],
      ["analytics.consent_changed", "consent_or_settings"],
      ["$pageview", "vorn-app:/audio/convert"],
      ["app.module_opened", "audio"],
      ["workflow.step_viewed", "audio.convert"],
      ["$pageview", "vorn-app:/audio/compress"],
      ["workflow.step_viewed", "audio.compress"],
      ["$pageview", "vorn-app:/"],
      ["analytics.consent_changed", "consent_or_settings"],
      ["$pageview", "vorn-app:/video/convert"],
      ["app.module_opened", "video"],
      ["workflow.step_viewed", "video.convert"],
    ]);
  });
});

describe("error boundary", () => {
  function Thrower({ error }: { error: unknown }): never {
    throw error;
  }

  it("shows no message block for an error without a message, and a custom fallback instead of the default", () => {
    const onReset = vi.fn();
    render(
      <I18nProvider>
        <ShellErrorBoundary onReset={onReset}>
          <Thrower error={new Error("")} />
        </ShellErrorBoundary>
        <ShellErrorBoundary fallback={<p>panel failed</p>}>
          <Thrower error="plain text thrown" />
        </ShellErrorBoundary>
      </I18nProvider>,
    );
    const alert = screen.getByRole("alert");
    expect(alert.querySelector("pre")).toBeNull();
    expect(screen.getByText("panel failed")).toBeInTheDocument();
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["Try again", "Go home"]);
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(onReset).toHaveBeenCalledTimes(1);
  });
});

describe("context menu", () => {
  it.each([
    ["<input>", "input", true],
    ["<textarea>", "textarea", true],
    ['<div contenteditable="true"><b>x</b></div>', "b", true],
    ['<div contenteditable="plaintext-only">x</div>', "div", true],
    ['<div contenteditable="false">x</div>', "div", false],
    ["<button><span>x</span></button>", "span", false],
    ["<p>label</p>", "p", false],
  ])("a right-click on %s keeps the browser's menu: %s", (html, selector, allowed) => {
    document.body.innerHTML = html;
    expect(allowsContextMenu(document.body.querySelector(selector))).toBe(allowed);
  });

  it("is cancelled on the page and left alone in a text field", () => {
    startAt("/");
    const field = document.createElement("input");
    document.body.append(field);
    expect(fireEvent.contextMenu(screen.getByRole("list", { name: "Vorn Suite tools" }))).toBe(false);
    expect(fireEvent.contextMenu(field)).toBe(true);
    field.remove();
  });
});
