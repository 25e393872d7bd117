// The shell's own routing rules: which paths exist, which are reachable with the current product
// toggles, where a start, a guarded navigation or a history step lands, and what the main area shows.
// Pure functions over the registry; the toggles come in as an access record so tests can set them.
import {
  hasDefaultModule,
  moduleForRoute,
  registeredModules,
  suiteProfile,
  type ModuleManifest,
  type ModuleRoute,
  type SuiteProfile,
} from "../modules/registry";
import { isWindowsOnlyRoute } from "../services/errors";

export const SHELL_PATHS = ["/", "/settings", "/jobs", "/watchdog", "/player"] as const;

/** The product toggles as routing sees them. */
export interface RouteAccess {
  watchdogOn: boolean;
  isModuleOn: (id: string) => boolean;
}

/** One of the five shell paths, or the path of a route of any registered module (on or off). */
export function isKnownRoute(path: string): boolean {
  if ((SHELL_PATHS as readonly string[]).includes(path)) return true;
  return registeredModules.some((m) => m.routes.some((r) => r.path === path));
}

/** The default module's default route when the profile names one that exists, else "/". */
export function defaultRoutePath(profile: SuiteProfile = suiteProfile): string {
  const module = profile.defaultModule ? profile.modules.find((m) => m.id === profile.defaultModule) : undefined;
  return module ? module.defaultRoute : "/";
}

export function canAccessRoute(path: string, access: RouteAccess): boolean {
  if (path === "/watchdog") return access.watchdogOn;
  const module = moduleForRoute(path);
  return module ? access.isModuleOn(module.id) : true;
}

/** The route the shell starts on: the location's path when it is a known route, else the default one. */
export function startRoute(locationPath: string): string {
  const path = locationPath || "/";
  return isKnownRoute(path) ? path : defaultRoutePath();
}

/** Where a guarded navigation goes: switched-off targets lead to the default route. */
export function guardedTarget(path: string, access: RouteAccess): string {
  if (path === "/watchdog" && !access.watchdogOn) return defaultRoutePath();
  const module = moduleForRoute(path);
  if (module && !access.isModuleOn(module.id)) return defaultRoutePath();
  return path;
}

/** Where a back or forward step lands: unknown paths on the default route, unreachable ones on settings. */
export function popstateRoute(locationPath: string, access: RouteAccess): string {
  const path = isKnownRoute(locationPath || "/") ? locationPath || "/" : defaultRoutePath();
  return canAccessRoute(path, access) ? path : "/settings";
}

/** The route the guard replaces `route` with after a render, or null when it may stay. */
export function guardRedirect(route: string, access: RouteAccess): string | null {
  if (route === "/settings" || canAccessRoute(route, access)) return null;
  return defaultRoutePath();
}

export type RouteScreen =
  | { kind: "settings" | "jobs" | "watchdog" | "player" | "launcher" }
  | { kind: "module"; module: ModuleManifest; route: ModuleRoute }
  | { kind: "not-found" };

/** What the main area shows for `route`, given the enabled modules. */
export function screenForRoute(route: string, enabled: readonly ModuleManifest[], access: RouteAccess): RouteScreen {
  if (route === "/settings") return { kind: "settings" };
  if (route === "/jobs") return { kind: "jobs" };
  if (route === "/watchdog" && access.watchdogOn) return { kind: "watchdog" };
  if (route === "/player") return { kind: "player" };
  if (route === "/" && !hasDefaultModule()) return { kind: "launcher" };
  for (const module of enabled) {
    const match = module.routes.find((r) => r.path === route);
    if (match) return { kind: "module", module, route: match };
  }
  return { kind: "not-found" };
}

/**
 * The profile the sidebar shows: only the enabled modules, and off Windows inside the desktop host the
 * Windows-only routes hidden from the sidebar (they stay routable).
 */
export function sidebarProfile(enabled: readonly ModuleManifest[], showsWindowsOnly: boolean, profile: SuiteProfile = suiteProfile): SuiteProfile {
  const modules = showsWindowsOnly
    ? enabled
    : enabled.map((m) => ({
        ...m,
        routes: m.routes.map((r) => (isWindowsOnlyRoute(r.path) ? { ...r, hiddenFromSidebar: true } : r)),
      }));
  return { ...profile, modules };
}

