// The top of the page: AppRoot with its page-wide guards, and ShellProviders, the fixed stack of
// providers around the application shell. Providers mount once per page; no route reaches them.
import { createContext, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { AiConnectionProvider } from "../automation/ai-connection-provider";
import { engineLessWatchdogHandler } from "../automation/watchdog-bridge";
import { createWatchdogApiHandler } from "../watchdog/api";
import { registeredModules } from "../modules/registry";
import { useAnalyticsRoot } from "../analytics/analytics";
import { JobsProvider } from "../jobs/jobs-provider";
import { ConvertModeSidebarProvider } from "../wizard/mode";
import { EngineHostProvider } from "../sidecar/sidecar-host";
import { AppShell } from "./app-shell";
import { ShellErrorBoundary } from "./error-boundary";
import { I18nProvider } from "../services/i18n-provider";
import { ThemeProvider, setWindowIconTint } from "./theme-provider";
import { WatchdogProvider, useWatchdogController } from "../watchdog/provider";
import { syncWindowBackground, syncWindowIconTint } from "./window-chrome";

// After every colour-mode or palette change the theme provider redraws the window icon and gives the
// window the page's background (kept by the host for the next start's first frame).
setWindowIconTint(() => Promise.all([syncWindowIconTint(), syncWindowBackground()]).then(() => undefined));

const EDITABLE = 'input, textarea, [contenteditable="true"], [contenteditable="plaintext-only"]';

/** Whether a right-click on `target` keeps the browser's menu (text fields and editable text only). */
export function allowsContextMenu(target: EventTarget | null): boolean {
  const element = target instanceof Element ? target : target instanceof Node ? target.parentElement : null;
  return element !== null && element.closest(EDITABLE) !== null;
}

function useNoContextMenu(): void {
  useEffect(() => {
    const onContextMenu = (event: Event) => {
      if (!allowsContextMenu(event.target)) event.preventDefault();
    };
    document.addEventListener("contextmenu", onContextMenu);
    return () => document.removeEventListener("contextmenu", onContextMenu);
  }, []);
}

export interface PreflightValue {
  issues: unknown[];
  setIssues: (issues: unknown[]) => void;
  refresh: (() => void) | null;
  setRefresh: (refresh: (() => void) | null) => void;
}

const PreflightContext = createContext<PreflightValue | null>(null);

export function PreflightProvider({ children }: { children?: ReactNode }) {
  const [issues, setIssues] = useState<unknown[]>([]);
  const [refresh, setRefreshState] = useState<(() => void) | null>(null);
  const value = useMemo<PreflightValue>(
    () => ({ issues, setIssues, refresh, setRefresh: (next) => setRefreshState(() => next) }),
    [issues, refresh],
  );
  return <PreflightContext.Provider value={value}>{children}</PreflightContext.Provider>;
}

export function usePreflight(): PreflightValue {
  const value = useContext(PreflightContext);
  if (!value) throw new Error("usePreflight: missing PreflightProvider");
  return value;
}

/**
 * The providers, outermost first, with the application shell innermost. The Watchdog's provider sits
 * directly below the jobs provider (its engine writes the flow store "watchdog"); the AI connection's
 * provider belongs beside it once it is part of the page.
 */
/** The AI connection, answering Watchdog requests through the running Watchdog once it has loaded. */
function AiConnectionOverWatchdog({ children }: { children: ReactNode }) {
  const watchdog = useWatchdogController();
  const handler = useMemo(() => (watchdog ? createWatchdogApiHandler(watchdog) : engineLessWatchdogHandler), [watchdog]);
  return <AiConnectionProvider watchdog={handler}>{children}</AiConnectionProvider>;
}

export function ShellProviders() {
  return (
    <I18nProvider>
      <ThemeProvider defaultColorMode="dark">
        <EngineHostProvider modules={registeredModules}>
          <JobsProvider>
            <WatchdogProvider>
              <AiConnectionOverWatchdog>
                <ConvertModeSidebarProvider>
                  <PreflightProvider>
                    <AppShell />
                  </PreflightProvider>
                </ConvertModeSidebarProvider>
              </AiConnectionOverWatchdog>
            </WatchdogProvider>
          </JobsProvider>
        </EngineHostProvider>
      </ThemeProvider>
    </I18nProvider>
  );
}

export function AppRoot() {
  useNoContextMenu();
  // Global error capture for the page's life, and the analytics client following the settings.
  useAnalyticsRoot();
  return (
    <ShellErrorBoundary>
      <ShellProviders />
    </ShellErrorBoundary>
  );
}
