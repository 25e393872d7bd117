// The settings page's names of the modules and the reset of one module's stored preferences.
import { moduleById, type ModuleManifest } from "../../modules/registry";
import type { Translator } from "../../services/i18n";
import { PageStorage, SettingsStore } from "../../services/settings-store";

/** Clears one module's stored preferences: its settings-store namespace and the storage entries its manifest names. */
/** Clears a module's stored preferences; answers how many stored entries it removed. */
export function resetModuleSettings(moduleId: string): number {
  const keys = SettingsStore.keysFor(moduleId);
  for (const key of keys) SettingsStore.remove(moduleId, key);
  let removed = keys.length;
  for (const key of moduleById(moduleId)?.resetStorageKeys ?? []) {
    try {
      if (PageStorage.get(key) === null) continue;
      PageStorage.remove(key);
      removed += 1;
    } catch {
      // storage errors are ignored here
    }
  }
  return removed;
}

export function moduleLabel(t: Translator, manifest: ModuleManifest): string {
  return t(manifest.nameKey);
}
