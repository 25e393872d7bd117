// The texts of the title bar and the status bar, derived from the route, the enabled modules and the
// running jobs, in the user's language: a module's short name and its routes' labels by their keys, the
// product names (displayName) as they are.
import { translateEn, type TranslationKey, type Translator } from "../services/i18n";

export interface ChromeModule {
  id: string;
  displayName: string;
  shortName: string;
  nameKey?: TranslationKey;
  routes: readonly { path: string; label: string; labelKey?: TranslationKey }[];
}

export interface ChromeInput {
  route: string;
  modules: readonly ChromeModule[];
  hasDefaultModule: boolean;
  t?: Translator;
}

const SHELL_TITLES: Readonly<Record<string, TranslationKey>> = {
  "/settings": "nav.settings",
  "/jobs": "nav.jobs",
  "/watchdog": "nav.watchdog",
  "/player": "player.heading",
};

const shortNameOf = (module: ChromeModule, t: Translator) => (module.nameKey ? t(module.nameKey) : module.shortName);
const labelOf = (entry: ChromeModule["routes"][number], t: Translator) => (entry.labelKey ? t(entry.labelKey) : entry.label);

function moduleRoute(route: string, modules: readonly ChromeModule[]) {
  for (const module of modules) {
    const entry = module.routes.find((r) => r.path === route);
    if (entry) return { module, entry };
  }
  return null;
}

/** The page title of the title bar ("Not found" for a path that is no page). */
export function pageTitle({ route, modules, hasDefaultModule, t = translateEn }: ChromeInput): string {
  if (Object.prototype.hasOwnProperty.call(SHELL_TITLES, route)) return t(SHELL_TITLES[route]);
  if (route === "/" && !hasDefaultModule) return t("common.home");
  const found = moduleRoute(route, modules);
  return found ? `${shortNameOf(found.module, t)} · ${labelOf(found.entry, t)}` : t("chrome.notFound");
}

/** The status bar's location label. */
export function locationLabel(input: ChromeInput): string {
  const { route, modules, hasDefaultModule, t = translateEn } = input;
  if (route === "/jobs" || route === "/watchdog" || route === "/player") return t(SHELL_TITLES[route]);
  if (route === "/" && !hasDefaultModule) return t("chrome.toolsInstalled", { count: modules.length });
  const found = moduleRoute(route, modules);
  return found ? `${found.module.displayName} · ${labelOf(found.entry, t)}` : pageTitle(input);
}

/** The status bar's job detail: which modules work, "Jobs running" for work of no module. */
export function jobDetail(activeRoutes: ReadonlySet<string>, modules: readonly ChromeModule[], t: Translator = translateEn): string {
  if (activeRoutes.size === 0) return t("chrome.noActiveJobs");
  const working = modules.filter((m) => m.routes.some((r) => activeRoutes.has(r.path))).map((m) => shortNameOf(m, t));
  return working.length > 0 ? t("chrome.modulesWorking", { modules: working.join(" · ") }) : t("chrome.jobsRunning");
}

/** An engine's worker statistics and the route whose job they describe. */
export interface WorkerStatsReading {
  route: string;
  stats: unknown;
}

/** The whole CPU percent worker statistics carry (0 to 100), or null when they carry none. */
export function cpuPercent(workerStats: unknown): number | null {
  if (typeof workerStats !== "object" || workerStats === null) return null;
  const value = (workerStats as { totalCpuPct?: unknown }).totalCpuPct;
  if (typeof value !== "number" || !Number.isFinite(value)) return null;
  return Math.min(100, Math.max(0, Math.round(value)));
}

/** "CPU n%" while the reading's job runs and its worker stats carry a CPU figure, else null. */
export function cpuReading(activeRoutes: ReadonlySet<string>, reading: WorkerStatsReading | undefined): string | null {
  if (!reading || !activeRoutes.has(reading.route)) return null;
  const percent = cpuPercent(reading.stats);
  return percent === null ? null : `CPU ${percent}%`;
}
