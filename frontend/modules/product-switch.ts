// The user's on/off switch of one module or of the Watchdog, kept in the settings store
// ("__shell" / "product-enabled.<id>"), with the default the module's manifest gives. Apart from the
// list of switched-on modules (product-toggles.ts) so that a module's own screens can ask about another
// module without importing the registry, which imports their manifest.
import { SettingsStore, SHELL_NAMESPACE } from "../services/settings-store";

export const WATCHDOG_PRODUCT_ID = "watchdog";

function toggleKey(id: string): string {
  return `product-enabled.${id}`;
}

let manifestDefaults = new Map<string, boolean>();

/** Takes each module's default from its manifest: the toggles' file does, as it loads the registry. */
export function declareToggleDefaults(modules: readonly { id: string; enabledByDefault: boolean }[]): void {
  manifestDefaults = new Map(modules.map((m) => [m.id, m.enabledByDefault]));
}

/** The default of a toggle: what the module's manifest says; the Watchdog and unknown ids are on. */
export function productEnabledByDefault(id: string): boolean {
  return manifestDefaults.get(id) ?? true;
}

/** The stored toggle, else the default. Outside a page it answers the default without reading storage. */
export function isProductEnabled(id: string): boolean {
  const fallback = productEnabledByDefault(id);
  if (typeof window === "undefined") return fallback;
  const value = SettingsStore.get<unknown>(SHELL_NAMESPACE, toggleKey(id), fallback);
  return typeof value === "boolean" ? value : fallback;
}

export function setProductEnabled(id: string, on: boolean): void {
  SettingsStore.set(SHELL_NAMESPACE, toggleKey(id), on);
}

export function isWatchdogEnabled(): boolean {
  return isProductEnabled(WATCHDOG_PRODUCT_ID);
}

export function setWatchdogEnabled(on: boolean): void {
  setProductEnabled(WATCHDOG_PRODUCT_ID, on);
}

/** Whether a module is usable in the shell (the launcher, the shell and the settings page ask this). */
export function isProductAvailable(id: string): boolean {
  return isProductEnabled(id);
}
