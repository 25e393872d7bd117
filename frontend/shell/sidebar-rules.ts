// The sidebar's rules apart from its drawing: which entry is active, which shows a job dot, which groups
// start expanded, whether the sidebar starts collapsed, and the peek panel's timing.
import type { ModuleManifest, ModuleRoute } from "../modules/registry";
import { SHELL_NAMESPACE, SettingsStore } from "../services/settings-store";

export const SIDEBAR_COLLAPSED_KEY = "sidebarCollapsed";
export const PEEK_DURATION_MS = 150;
export const PEEK_CLOSE_DELAY_MS = 350;
export const PEEK_SUPPRESS_MS = 400;

type EntryRoute = Pick<ModuleRoute, "path" | "activePrefixes">;

/** Active: on one of the route's prefixes or below one, else on the route's own path. */
export function isEntryActive(route: EntryRoute, path: string): boolean {
  const prefixes = route.activePrefixes;
  if (prefixes && prefixes.length > 0) return prefixes.some((p) => path === p || path.startsWith(`${p}/`));
  return path === route.path;
}

/** A job dot: a running job on the route's path or on one of its prefixes. */
export function entryHasDot(route: EntryRoute, activeJobRoutes: ReadonlySet<string>): boolean {
  return activeJobRoutes.has(route.path) || (route.activePrefixes ?? []).some((p) => activeJobRoutes.has(p));
}

/** Whether a path lies inside a module ("/<id>/…"). */
export function isInModule(module: Pick<ModuleManifest, "id">, path: string): boolean {
  return path.startsWith(`/${module.id}/`);
}

export function visibleRoutes(module: Pick<ModuleManifest, "routes">): ModuleRoute[] {
  return module.routes.filter((r) => !r.hiddenFromSidebar);
}

/** A module shows a dot when any of its routes does (collapsed groups and rail buttons). */
export function moduleHasDot(module: Pick<ModuleManifest, "routes">, activeJobRoutes: ReadonlySet<string>): boolean {
  return module.routes.some((r) => entryHasDot(r, activeJobRoutes));
}

/** The groups expanded for `path`, added to `current`; nothing is ever removed here. */
export function withPathGroup(current: ReadonlySet<string>, modules: readonly Pick<ModuleManifest, "id">[], path: string): ReadonlySet<string> {
  const owner = modules.find((m) => isInModule(m, path));
  if (!owner || current.has(owner.id)) return current;
  return new Set([...current, owner.id]);
}

/** The stored collapse choice, else collapsed exactly when one module is switched on. */
export function initialCollapsed(enabledCount: number): boolean {
  const stored = SettingsStore.get<unknown>(SHELL_NAMESPACE, SIDEBAR_COLLAPSED_KEY, null);
  return typeof stored === "boolean" ? stored : enabledCount === 1;
}

export function storeCollapsed(collapsed: boolean): void {
  SettingsStore.set(SHELL_NAMESPACE, SIDEBAR_COLLAPSED_KEY, collapsed);
}

export type PeekState = "hidden" | "shown" | "closing";

/**
 * The peek panel of the collapsed sidebar: shows on enter, hides a close delay after leave (at once
 * with reduced motion), and ignores enters for a while after the user collapsed the sidebar.
 */
export class PeekController {
  #state: PeekState = "hidden";
  #closeTimer: ReturnType<typeof setTimeout> | null = null;
  #suppressedUntil = 0;
  #onChange: (state: PeekState) => void;
  reducedMotion = false;

  constructor(onChange: (state: PeekState) => void, now: () => number = Date.now) {
    this.#onChange = onChange;
    this.#now = now;
  }

  #now: () => number;

  get state(): PeekState {
    return this.#state;
  }

  #set(state: PeekState): void {
    if (state === this.#state) return;
    this.#state = state;
    this.#onChange(state);
  }

  #cancelClose(): void {
    if (this.#closeTimer !== null) clearTimeout(this.#closeTimer);
    this.#closeTimer = null;
  }

  enter(): void {
    if (this.#now() < this.#suppressedUntil) return;
    this.#cancelClose();
    this.#set("shown");
  }

  leave(): void {
    this.#cancelClose();
    if (this.#state === "hidden") return;
    const delay = this.reducedMotion ? 0 : PEEK_CLOSE_DELAY_MS;
    this.#set("closing");
    this.#closeTimer = setTimeout(() => {
      this.#closeTimer = null;
      this.#set("hidden");
    }, delay);
  }

  /** The user collapsed the sidebar: no peek for a while, and none showing now. */
  suppress(): void {
    this.#suppressedUntil = this.#now() + PEEK_SUPPRESS_MS;
    this.reset();
  }

  reset(): void {
    this.#cancelClose();
    this.#set("hidden");
  }
}
