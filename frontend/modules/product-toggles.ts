// The user's on/off switch of each module and of the Watchdog (product-switch.ts), and the switched-on
// modules in registry order. A change takes effect at once for every subscriber.
import { useSyncExternalStore } from "react";
import { SettingsStore } from "../services/settings-store";
import { declareToggleDefaults, isProductAvailable } from "./product-switch";
import { registeredModules, type ModuleManifest } from "./registry";

export * from "./product-switch";

declareToggleDefaults(registeredModules);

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
