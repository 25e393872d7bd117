// AppShell: the frame of every screen. It owns the current route and the window's history, guards the
// routes of switched-off modules and of a switched-off Watchdog, and lays out the title bar, the
// sidebar, the main area and the status bar. Routing is one piece of state kept in step with
// pushState and "popstate"; there is no router library.
import { Suspense, lazy, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type CSSProperties, type ComponentType, type LazyExoticComponent, type RefObject } from "react";
import { isDesktopRuntime } from "../host/core";
import { afterNextFrame } from "../kit/after-frame";
import { KeepMountedPanel } from "../integrations/keep-mounted-panel";
import { firstShownHeading, focusHeading, useFocusHeadingOnChange } from "../kit/focus-heading";
import { withLaterEnglish } from "../services/i18n";
import { useT } from "../services/i18n-provider";
import { MediaScanThrobber } from "../player/media-scan-throbber";
import { isProductAvailable, isWatchdogEnabled, useEnabledModules } from "../modules/product-toggles";
import { hasDefaultModule, moduleById, registeredModules, suiteProfile, type LazyComponentLoader, type ModuleRoute, type ModuleShellProps } from "../modules/registry";
import { StatusBar, TitleBar, type ChromeProps } from "./app-chrome";
import { detectPlatform, showsWindowsOnlyRoutes } from "../services/errors";
import { ShellErrorBoundary } from "./error-boundary";
import { BlockingThrobberProvider } from "../wizard/throbber";
import { useActiveJobRoutes, type FlowStore } from "../flows/flow-store";
import { useFlowStore, type FlowId } from "../modules/flow-table";
import { cpuPercent } from "./chrome-texts";
import { ExclusiveMediaPlayback } from "../services/exclusive-playback";
import { FatalToastStack } from "./fatal-toast-stack";
import { ExplorerRequestIntake } from "./explorer-intake";
import { useAnalyticsSettings } from "../analytics/analytics";
import { FirstLaunchModal, firstLaunchStep, useTermsAcceptance } from "./first-launch";
import { SuiteLauncher } from "./launcher";
import { openExternalUrl } from "../services/native";
import { guardRedirect, guardedTarget, popstateRoute, screenForRoute, sidebarProfile, startRoute, type RouteAccess } from "./routes";
import { SettingsStore } from "../services/settings-store";
import { useShellAnalytics } from "./shell-analytics";
import { AppSidebar } from "./sidebar";
import { initialCollapsed, storeCollapsed } from "./sidebar-rules";
import { windowControl } from "./window-chrome";

// The screens beyond the first show the English texts left out of it: each loads with them.
const MediaPlayerPage = lazy(withLaterEnglish(() => import("../player/media-player-page").then((m) => ({ default: m.MediaPlayerPage }))));
// The settings page and the jobs list are not part of the first screen: each comes in a chunk of its
// own, fetched once the first screen has been drawn (or at once when the start route shows it).
const loadSettingsPage = withLaterEnglish(() => import("./settings/settings-page"));
const loadJobsScreen = withLaterEnglish(() => import("../jobs/jobs-screen"));
const SettingsPage = lazy(() => loadSettingsPage().then((m) => ({ default: m.SettingsPage })));
const JobsScreen = lazy(() => loadJobsScreen().then((m) => ({ default: m.JobsScreen })));

/** How long after the first drawn frame the screens left out of the first screen are fetched. */
const LATE_SCREENS_DELAY_MS = 1000;

/** Fetches the screens left out of the first screen, a while after the first frame is drawn. */
function useLateScreens(): void {
  useEffect(
    () =>
      afterNextFrame(() => {
        for (const load of [loadSettingsPage, loadJobsScreen]) load().catch((error: unknown) => console.warn("[start] a screen's script was not fetched", error));
      }, LATE_SCREENS_DELAY_MS),
    [],
  );
}

/** The product's home page, opened by "Read more" on the card of a switched-off module. */
export const PRODUCT_HOME_URL = "https://vornsuite.app/";

/** The first-launch dialog's quit: the window's close request, which the close guard answers. */
const quitApp = () => windowControl("close");

function currentAccess(): RouteAccess {
  return { watchdogOn: isWatchdogEnabled(), isModuleOn: isProductAvailable };
}

function locationPath(): string {
  return window.location.pathname || "/";
}

let settingsVersion = 0;
const countSettingsChange = () => (settingsVersion += 1);
function subscribeSettingsTick(listener: () => void): () => void {
  return SettingsStore.subscribe(() => {
    countSettingsChange();
    listener();
  });
}

/** A counter that moves on every settings change, so toggles and other settings apply at once. */
function useSettingsTick(): number {
  return useSyncExternalStore(subscribeSettingsTick, () => settingsVersion, () => settingsVersion);
}

/** The title bar's CPU reading: the worker statistics of the first module whose engine reports them. */
const WORKER_STATS = registeredModules.find((m) => m.workerStats)?.workerStats;

/**
 * The worker statistics as the title bar reads them: only their whole CPU percent, so the many records a
 * run writes draw the bar again only when the figure shown changes.
 */
function useCpuStats(store: FlowStore, key: string): { totalCpuPct: number } | null {
  const subscribe = useCallback((listener: () => void) => store.subscribe(key, listener), [store, key]);
  const read = useCallback(() => cpuPercent(store.get(key, null)), [store, key]);
  const percent = useSyncExternalStore(subscribe, read, read);
  return percent === null ? null : { totalCpuPct: percent };
}

/** The title bar with its CPU reading, which it follows itself (the rest of the frame is not drawn again for it). */
const ShellTitleBar = WORKER_STATS
  ? function ShellTitleBar(props: Omit<ChromeProps, "workerStats">) {
      const stats = useCpuStats(useFlowStore(WORKER_STATS.flowId as FlowId), WORKER_STATS.key);
      return <TitleBar {...props} workerStats={{ route: WORKER_STATS.route, stats }} />;
    }
  : TitleBar;

/** Each module's accent variable (`--vorn-accent-<id>`), from its manifest. */
const MODULE_ACCENTS = Object.fromEntries(registeredModules.map((m) => [`--vorn-accent-${m.id}`, m.accentColor]));

const lazyScreens = new WeakMap<LazyComponentLoader<ModuleShellProps>, LazyExoticComponent<ComponentType<ModuleShellProps>>>();

function lazyScreen(loader: LazyComponentLoader<ModuleShellProps>) {
  let screen = lazyScreens.get(loader);
  if (!screen) {
    screen = lazy(loader);
    lazyScreens.set(loader, screen);
  }
  return screen;
}

/** Renders a module route's screen, loaded on demand; every route of a module shares one module shell. */
export function ModuleRouteHost({ route, path, navigate }: { route: ModuleRoute; path: string; navigate: (path: string) => void }) {
  const Screen = lazyScreen(route.component);
  return (
    <Suspense fallback={<div className="route-loading">Loading…</div>}>
      <Screen path={path} navigate={navigate} />
    </Suspense>
  );
}

// The Watchdog screen brings the modules' output cards with it: it is loaded when first shown.
const WatchdogScreen = lazy(withLaterEnglish(() => import("../watchdog/screens/watchdog-screen").then((m) => ({ default: m.WatchdogScreen }))));

export function NotFoundPage({ path }: { path: string }) {
  return (
    <div className="route-page">
      <h1 className="route-page__title">Page not found</h1>
      <p>
        The route <code>{path}</code> isn't part of this build. Use the sidebar to navigate to an active module.
      </p>
    </div>
  );
}

/** The first Tab stop of the window, shown while it has the focus: it moves the focus to the page's heading. */
function SkipToContent({ main }: { main: RefObject<HTMLElement | null> }) {
  const t = useT();
  return (
    <a
      className="skip-link"
      href="#app-main"
      onClick={(event) => {
        event.preventDefault();
        const area = main.current;
        if (!area) return;
        const heading = firstShownHeading(area);
        if (heading) focusHeading(heading);
        else area.focus();
      }}
    >
      {t("nav.skipToContent")}
    </a>
  );
}

/** The update check, once the terms are accepted and the first-launch dialog is done; its code loads when it runs. */
function useStartupUpdateCheck(termsAccepted: boolean, firstLaunchPending: boolean) {
  useEffect(() => {
    // The update check's code loads when it runs, apart from the page's first script; a shell gone
    // (or back at its first-launch dialog) by the time it has loaded checks nothing.
    if (!termsAccepted || firstLaunchPending) return;
    let live = true;
    import("./updates")
      .then((updates) => (live ? updates.runStartupUpdateCheck() : undefined))
      .catch((error: unknown) => console.warn("[start] the update check was not loaded", error));
    return () => {
      live = false;
    };
  }, [termsAccepted, firstLaunchPending]);
}

/**
 * The current route, kept in step with the window's history: a route that is not accessible (its module
 * or the Watchdog switched off) goes to the default route, also when the settings change under it.
 */
function useShellRoute(settingsTick: number) {
  const [route, setRouteState] = useState(() => startRoute(locationPath()));
  const setRoute = useCallback((path: string) => {
    setRouteState(path);
    if (window.location.pathname !== path) window.history.pushState(null, "", path);
  }, []);
  const navigate = useCallback((path: string) => setRoute(guardedTarget(path, currentAccess())), [setRoute]);
  useEffect(() => {
    const redirect = guardRedirect(route, currentAccess());
    if (redirect !== null) setRoute(redirect);
  }, [route, settingsTick, setRoute]);
  useEffect(() => {
    const onPopState = () => setRouteState(popstateRoute(locationPath(), currentAccess()));
    window.addEventListener("popstate", onPopState);
    return () => window.removeEventListener("popstate", onPopState);
  }, []);
  return { route, setRoute, navigate };
}

/** The sidebar's collapsed state, stored; opening a module from the launcher unfolds it. */
function useSidebarCollapse(moduleCount: number, navigate: (path: string) => void) {
  const [collapsed, setCollapsed] = useState(() => initialCollapsed(moduleCount));
  const toggleCollapsed = useCallback(() => {
    setCollapsed((was) => {
      storeCollapsed(!was);
      return !was;
    });
  }, []);
  const openModule = useCallback(
    (id: string) => {
      const module = moduleById(id);
      if (!module) return;
      if (collapsed) {
        setCollapsed(false);
        storeCollapsed(false);
      }
      navigate(module.defaultRoute);
    },
    [collapsed, navigate],
  );
  return { collapsed, toggleCollapsed, openModule };
}

const loading = <div className="route-loading">Loading…</div>;

/** The screen of the route: the launcher, settings, jobs, the Watchdog, a module's screen, or not found. */
function ShellScreen({ route, enabled, access, navigate, setRoute, openModule }: { route: string; enabled: ReturnType<typeof useEnabledModules>; access: RouteAccess; navigate: (path: string) => void; setRoute: (path: string) => void; openModule: (id: string) => void }) {
  const screen = screenForRoute(route, enabled, access);
  switch (screen.kind) {
    case "launcher":
      return <SuiteLauncher modules={registeredModules} productName={suiteProfile.productName} isAvailable={isProductAvailable} onOpenModule={openModule} onReadMore={readMore} />;
    case "settings":
      return (
        <Suspense fallback={loading}>
          <SettingsPage />
        </Suspense>
      );
    case "jobs":
      return (
        <Suspense fallback={loading}>
          <JobsScreen modules={enabled} onNavigate={navigate} />
        </Suspense>
      );
    case "watchdog":
      return (
        <Suspense fallback={loading}>
          <WatchdogScreen modules={enabled} />
        </Suspense>
      );
    case "module":
      return <ModuleRouteHost route={screen.route} path={route} navigate={setRoute} />;
    case "not-found":
      return <NotFoundPage path={route} />;
    default:
      return null;
  }
}

const readMore = (_id: string) => void openExternalUrl(PRODUCT_HOME_URL);

export function AppShell() {
  const enabled = useEnabledModules();
  const settingsTick = useSettingsTick();
  const { route, setRoute, navigate } = useShellRoute(settingsTick);
  const { collapsed, toggleCollapsed, openModule } = useSidebarCollapse(enabled.length, navigate);
  const access = currentAccess();
  // A new route puts the keyboard focus on its heading, out of the sidebar that chose it.
  const mainRef = useRef<HTMLElement>(null);
  useFocusHeadingOnChange(route, mainRef);
  useLateScreens();
  const analytics = useAnalyticsSettings();
  const { accepted: termsAccepted } = useTermsAcceptance();
  // The first-launch dialog shows until the terms are accepted and the analytics choice is settled.
  const firstLaunchPending = firstLaunchStep(termsAccepted, analytics) !== null;
  useStartupUpdateCheck(termsAccepted, firstLaunchPending);
  const openSettings = useCallback(() => setRoute("/settings"), [setRoute]);
  const openLauncher = useCallback(() => navigate("/"), [navigate]);
  const profileForSidebar = useMemo(
    () => sidebarProfile(enabled, showsWindowsOnlyRoutes({ isDesktop: isDesktopRuntime(), isWindows: detectPlatform().isWindows, isLinux: detectPlatform().isLinux })),
    [enabled],
  );
  const activeJobRoutes = useActiveJobRoutes();
  useShellAnalytics(route, enabled.length, activeJobRoutes);
  const profileAccent = suiteProfile.accentColor;

  return (
    <div
      className={collapsed ? "app-shell app-shell--sidebar-collapsed" : "app-shell"}
      style={{ ...MODULE_ACCENTS, ...(profileAccent ? { "--profile-accent": profileAccent } : {}) } as CSSProperties}
    >
      <SkipToContent main={mainRef} />
      <ShellTitleBar
        route={route}
        productName={suiteProfile.productName}
        modules={enabled}
        hasDefaultModule={hasDefaultModule()}
        activeJobRoutes={activeJobRoutes}
      />
      <div className="app-workspace">
        <AppSidebar
          profile={profileForSidebar}
          activePath={route}
          isCollapsed={collapsed}
          onNavigate={navigate}
          onToggleCollapsed={toggleCollapsed}
          onOpenSettings={openSettings}
          onOpenLauncher={hasDefaultModule() ? undefined : openLauncher}
          showWatchdog={access.watchdogOn}
          activeJobRoutes={activeJobRoutes}
        />
        <main ref={mainRef} id="app-main" tabIndex={-1} className="app-main" data-route={route}>
          <ShellErrorBoundary routePath={route}>
            <BlockingThrobberProvider>
              <ExclusiveMediaPlayback />
              {firstLaunchPending ? <FirstLaunchModal analytics={analytics} onQuit={quitApp} /> : null}
              <MediaScanThrobber />
              <KeepMountedPanel active={route === "/player"} className="media-player-route">
                <Suspense fallback={null}>
                  <MediaPlayerPage />
                </Suspense>
              </KeepMountedPanel>
              {route === "/player" || firstLaunchPending ? null : <ShellScreen route={route} enabled={enabled} access={access} navigate={navigate} setRoute={setRoute} openModule={openModule} />}
            </BlockingThrobberProvider>
          </ShellErrorBoundary>
        </main>
      </div>
      <StatusBar route={route} modules={enabled} hasDefaultModule={hasDefaultModule()} activeJobRoutes={activeJobRoutes} />
      <FatalToastStack />
      {isDesktopRuntime() ? <ExplorerRequestIntake termsAccepted={termsAccepted} convertReady={!firstLaunchPending} onNavigate={navigate} /> : null}
    </div>
  );
}
