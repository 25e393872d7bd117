// The texts of the title bar and the status bar, derived from the route, the enabled modules and the
// running jobs. Manifest names and labels are shown as they are (not translated).

export interface ChromeModule {
  id: string;
  displayName: string;
  shortName: string;
  routes: readonly { path: string; label: string }[];
}

export interface ChromeInput {
  route: string;
  modules: readonly ChromeModule[];
  hasDefaultModule: boolean;
}

const SHELL_TITLES: Readonly<Record<string, string>> = {
  "/settings": "Settings",
  "/jobs": "Jobs",
  "/watchdog": "Watchdog",
  "/player": "Media Player",
};

function moduleRoute(route: string, modules: readonly ChromeModule[]) {
  for (const module of modules) {
    const entry = module.routes.find((r) => r.path === route);
    if (entry) return { module, entry };
  }
  return null;
}

/** The page title of the title bar ("Not found" for a path that is no page). */
export function pageTitle({ route, modules, hasDefaultModule }: ChromeInput): string {
  if (Object.prototype.hasOwnProperty.call(SHELL_TITLES, route)) return SHELL_TITLES[route];
  if (route === "/" && !hasDefaultModule) return "Home";
  const found = moduleRoute(route, modules);
  return found ? `${found.module.shortName} · ${found.entry.label}` : "Not found";
}

/** The status bar's location label. */
export function locationLabel(input: ChromeInput): string {
  const { route, modules, hasDefaultModule } = input;
  if (route === "/jobs" || route === "/watchdog" || route === "/player") return SHELL_TITLES[route];
  if (route === "/" && !hasDefaultModule) return `${modules.length} tools installed`;
  const found = moduleRoute(route, modules);
  return found ? `${found.module.displayName} · ${found.entry.label}` : pageTitle(input);
}

/** The status bar's job detail: which modules work, "Jobs running" for work of no module. */
export function jobDetail(activeRoutes: ReadonlySet<string>, modules: readonly ChromeModule[]): string {
  if (activeRoutes.size === 0) return "No active jobs";
  const working = modules.filter((m) => m.routes.some((r) => activeRoutes.has(r.path))).map((m) => m.shortName);
  return working.length > 0 ? `${working.join(" · ")} working` : "Jobs running";
}

/** An engine's worker statistics and the route whose job they describe. */
export interface WorkerStatsReading {
  route: string;
  stats: unknown;
}

/** "CPU n%" while the reading's job runs and its worker stats carry a CPU figure, else null. */
export function cpuReading(activeRoutes: ReadonlySet<string>, reading: WorkerStatsReading | undefined): string | null {
  if (!reading || !activeRoutes.has(reading.route)) return null;
  const workerStats = reading.stats;
  if (typeof workerStats !== "object" || workerStats === null) return null;
  const value = (workerStats as { totalCpuPct?: unknown }).totalCpuPct;
  if (typeof value !== "number" || !Number.isFinite(value)) return null;
  return `CPU ${Math.min(100, Math.max(0, Math.round(value)))}%`;
}
