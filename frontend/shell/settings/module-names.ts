// The settings page's names of the modules and the reset of one module's stored preferences.
import { moduleById, type ModuleManifest } from "../../modules/registry";
import type { Translator } from "../../services/i18n";
import { PageStorage, SettingsStore } from "../../services/settings-store";

/** Clears one module's stored preferences: its settings-store namespace and the storage entries its manifest names. */
export function resetModuleSettings(moduleId: string): void {
  for (const key of SettingsStore.keysFor(moduleId)) SettingsStore.remove(moduleId, key);
  for (const key of moduleById(moduleId)?.resetStorageKeys ?? []) {
    try {
      PageStorage.remove(key);
    } catch {
      // storage errors are ignored here
    }
  }
}

export function moduleLabel(t: Translator, manifest: ModuleManifest): string {
  return t(manifest.nameKey);
}
