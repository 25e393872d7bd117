// The user's on/off switch of each module and of the Watchdog, kept in the settings store
// ("__shell" / "product-enabled.<id>"). A change takes effect at once for every subscriber.
import { useSyncExternalStore } from "react";
import { SettingsStore, SHELL_NAMESPACE } from "../services/settings-store";
import { moduleById, registeredModules, type ModuleManifest } from "./registry";

export const WATCHDOG_PRODUCT_ID = "watchdog";

function toggleKey(id: string): string {
  return `product-enabled.${id}`;
}

/** The default of a toggle: what the module's manifest says; the Watchdog and unknown ids are on. */
export function productEnabledByDefault(id: string): boolean {
  return moduleById(id)?.enabledByDefault ?? true;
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

/** The switched-on modules, in registry order (a plain call). */
export function enabledModules(): ModuleManifest[] {
  return registeredModules.filter((m) => isProductAvailable(m.id));
}

let cachedKey = "";
let cachedList: ModuleManifest[] = [];

function enabledSnapshot(): ModuleManifest[] {
  const list = enabledModules();
  const key = list.map((m) => m.id).join(",");
  if (key !== cachedKey) {
    cachedKey = key;
    cachedList = list;
  }
  return cachedList;
}

/** The switched-on modules; re-renders when a toggle changes (the list keeps its identity otherwise). */
export function useEnabledModules(): ModuleManifest[] {
  return useSyncExternalStore(SettingsStore.subscribe, enabledSnapshot, enabledSnapshot);
}
