import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from "vitest";
import { moduleById, registeredModules, suiteProfile, type ModuleManifest } from "../modules/registry";
import { I18nProvider } from "../services/i18n-provider";
import { SHELL_NAMESPACE, SettingsStore } from "../services/settings-store";
import { AppSidebar, type AppSidebarProps } from "./sidebar";
import { PEEK_CLOSE_DELAY_MS, PEEK_SUPPRESS_MS, PeekController, entryHasDot, initialCollapsed, isEntryActive, withPathGroup } from "./sidebar-rules";
import { ThemeProvider } from "./theme-provider";

const catalog = moduleById("cleanup")!;
const catalogRoute = (path: string) => catalog.routes.find((r) => r.path === path)!;

describe("entry state", () => {
  it.each([
    ["/cleanup/library", "/cleanup/library", true],
    ["/cleanup/library", "/cleanup/sources", true],
    ["/cleanup/library", "/cleanup/discover/run/3", true],
    ["/cleanup/library", "/cleanup/sourcesx", false],
    ["/cleanup/organize", "/cleanup/organize/review", true],
    ["/cleanup/protect", "/cleanup/library", false],
  ])("%s is active on %s: %s", (entry, path, active) => {
    expect(isEntryActive(catalogRoute(entry), path)).toBe(active);
  });

  it("an entry without prefixes is active on its own path only", () => {
    const convert = moduleById("audio")!.routes[0];
    expect([isEntryActive(convert, "/audio/convert"), isEntryActive(convert, "/audio/convert/x")]).toEqual([true, false]);
  });

  it("a job dot shows for a running job on the route or on one of its prefixes", () => {
    expect(entryHasDot(catalogRoute("/cleanup/library"), new Set(["/cleanup/discover"]))).toBe(true);
    expect(entryHasDot(catalogRoute("/cleanup/protect"), new Set(["/cleanup/discover"]))).toBe(false);
  });

  it("expands the group of each path visited and never removes one", () => {
    let open = withPathGroup(new Set(), registeredModules, "/video/tools");
    open = withPathGroup(open, registeredModules, "/settings");
    open = withPathGroup(open, registeredModules, "/audio/metadata");
    expect([...open]).toEqual(["video", "audio"]);
  });
});

describe("collapsed at start", () => {
  it.each([
    [undefined, 1, true],
    [undefined, 2, false],
    [undefined, 0, false],
    [false, 1, false],
    [true, 3, true],
  ])("stored %s with %i modules on: collapsed %s", (stored, count, collapsed) => {
    if (stored !== undefined) SettingsStore.set(SHELL_NAMESPACE, "sidebarCollapsed", stored);
    expect(initialCollapsed(count)).toBe(collapsed);
  });
});

describe("peek controller", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("closes a delay after leave, and an enter in between keeps it open", () => {
    const states: string[] = [];
    const peek = new PeekController((s) => states.push(s));
    peek.enter();
    peek.leave();
    vi.advanceTimersByTime(PEEK_CLOSE_DELAY_MS - 1);
    peek.enter(); // pointer moved from the rail onto the panel
    vi.advanceTimersByTime(PEEK_CLOSE_DELAY_MS * 2);
    expect(peek.state).toBe("shown");
    peek.leave();
    vi.advanceTimersByTime(PEEK_CLOSE_DELAY_MS);
    expect(states).toEqual(["shown", "closing", "shown", "closing", "hidden"]);
  });

  it("closes at once with reduced motion", () => {
    const peek = new PeekController(() => {});
    peek.reducedMotion = true;
    peek.enter();
    peek.leave();
    vi.advanceTimersByTime(0);
    expect(peek.state).toBe("hidden");
  });

  it("ignores enters for a while after a collapse", () => {
    let now = 1000;
    const peek = new PeekController(() => {}, () => now);
    peek.enter();
    peek.suppress();
    expect(peek.state).toBe("hidden");
    now += PEEK_SUPPRESS_MS - 1;
    peek.enter();
    expect(peek.state).toBe("hidden");
    now += 1;
    peek.enter();
    expect(peek.state).toBe("shown");
  });
});

function renderSidebar(overrides: Partial<AppSidebarProps> = {}, modules: readonly ModuleManifest[] = registeredModules.slice(0, 3)) {
  const props: AppSidebarProps = {
    profile: { ...suiteProfile, modules },
    activePath: "/",
    isCollapsed: false,
    onNavigate: vi.fn(),
    onToggleCollapsed: vi.fn(),
    onOpenSettings: vi.fn(),
    onOpenLauncher: vi.fn(),
    showWatchdog: true,
    activeJobRoutes: new Set(),
    ...overrides,
  };
  const view = render(
    <I18nProvider>
      <ThemeProvider>
        <AppSidebar {...props} />
      </ThemeProvider>
    </I18nProvider>,
  );
  return { props, view };
}

describe("AppSidebar", () => {
  it("groups the modules, opens the group of the current path, and dots a collapsed group with a running job", () => {
    const { props } = renderSidebar({ activePath: "/video/compress", activeJobRoutes: new Set(["/audio/convert"]) });
    const audio = screen.getByRole("button", { name: "Audio module" });
    expect(audio).toHaveAttribute("aria-expanded", "false");
    expect(within(audio).getByRole("status", { name: "Job in progress" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Video module" })).toHaveAttribute("aria-expanded", "true");
    expect(screen.getByRole("button", { name: "Compress" })).toHaveAttribute("aria-current", "page");

    fireEvent.click(audio);
    const convert = within(audio.parentElement!).getByRole("button", { name: "Convert" });
    expect(within(convert).getByRole("status")).toBeInTheDocument();
    expect(within(audio).queryByRole("status")).toBeNull();
    fireEvent.click(convert);
    expect(props.onNavigate).toHaveBeenCalledWith("/audio/convert");
    expect(within(screen.getByRole("button", { name: "Jobs" })).getByRole("status")).toBeInTheDocument();
  });

  it("lists the routes of a single enabled module as plain entries, without hidden ones", () => {
    renderSidebar({ showWatchdog: false }, [moduleById("audio")!]);
    expect(screen.queryByRole("button", { name: "Audio module" })).toBeNull();
    expect(screen.getByRole("button", { name: "Migrate library" })).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Format guide" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Watchdog" })).toBeNull();
  });

  it("offers the colour-mode switch only for a palette that follows the mode", () => {
    renderSidebar();
    fireEvent.click(screen.getByRole("button", { name: "Dark mode (click to change)" }));
    expect(SettingsStore.get(SHELL_NAMESPACE, "theme", null)).toBe("light");
    expect(screen.getByRole("button", { name: "Light mode (click to change)" })).toBeInTheDocument();
    act(() => SettingsStore.set(SHELL_NAMESPACE, "colorTheme", "dracula"));
    // The theme provider reads the palette once; a fresh mount sees the fixed one.
    renderSidebar();
    expect(screen.getAllByRole("button", { name: /click to change/ })).toHaveLength(1);
  });

  it("collapsed: the rail opens the module, and focus in the sidebar shows the peek panel until it leaves", () => {
    vi.useFakeTimers();
    try {
      const { props, view } = renderSidebar({ isCollapsed: true, activePath: "/audio/metadata" });
      const host = view.container.querySelector(".app-sidebar-host")!;
      const peekPanel = view.container.querySelector(".app-sidebar--peek")!;
      expect(peekPanel).toHaveAttribute("aria-hidden", "true");
      const rail = view.container.querySelector(".app-sidebar--rail") as HTMLElement;
      const audio = within(rail).getByRole("button", { name: "Audio" });
      expect(audio).toHaveAttribute("aria-current", "page");
      fireEvent.click(within(rail).getByRole("button", { name: "Video" }));
      expect(props.onNavigate).toHaveBeenCalledWith("/video/convert");

      act(() => audio.focus());
      expect(host).toHaveAttribute("data-peek", "shown");
      expect(peekPanel).not.toHaveAttribute("aria-hidden");
      act(() => within(peekPanel as HTMLElement).getByRole("button", { name: "Keep open" }).focus());
      expect(host).toHaveAttribute("data-peek", "shown");
      act(() => {
        (document.activeElement as HTMLElement).blur();
        vi.advanceTimersByTime(PEEK_CLOSE_DELAY_MS);
      });
      expect(host).toHaveAttribute("data-peek", "hidden");
    } finally {
      vi.useRealTimers();
    }
  });

  it("the collapse toggle collapses; right after it the pointer over the rail shows no peek", () => {
    // "Right after" on the clock, however slowly a loaded machine renders.
    vi.useFakeTimers({ toFake: ["Date"] });
    onTestFinished(() => {
      vi.useRealTimers();
    });
    const onToggleCollapsed = vi.fn();
    const { view } = renderSidebar({ onToggleCollapsed });
    fireEvent.click(screen.getByRole("button", { name: "Keep sidebar collapsed" }));
    expect(onToggleCollapsed).toHaveBeenCalledTimes(1);
    view.rerender(
      <I18nProvider>
        <ThemeProvider>
          <AppSidebar
            profile={{ ...suiteProfile, modules: registeredModules.slice(0, 3) }}
            activePath="/"
            isCollapsed
            onNavigate={vi.fn()}
            onToggleCollapsed={onToggleCollapsed}
            onOpenSettings={vi.fn()}
            showWatchdog
            activeJobRoutes={new Set()}
          />
        </ThemeProvider>
      </I18nProvider>,
    );
    const host = view.container.querySelector(".app-sidebar-host")!;
    fireEvent.pointerEnter(host);
    expect(host).toHaveAttribute("data-peek", "hidden");
  });
});
