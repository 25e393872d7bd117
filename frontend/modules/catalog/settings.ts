// The catalog's stored defaults: one record in the page's local storage, read afresh by every caller
// and repaired field by field; a save tells every open screen through a window event.
import type { Translator } from "../../services/i18n";
import { publishNotification } from "../../services/notifications";
import { PageStorage } from "../../services/settings-store";
import { hasStorage } from "../../kit/stored-record";
import type { OrganizeRequest } from "./catalog-engine";
import type { CatalogTextKey } from "./texts/index";
import type { RenameTemplate, ScanCategories } from "./types";

// Stored under the module id "cleanup", like the module's routes and flow records.
export const CATALOG_SETTINGS_KEY = "vorn-cleanup:settings:v1";
export const CATALOG_SETTINGS_EVENT = "vorn-cleanup:settings-changed";

export type LoudnessTargetId = "streaming" | "album" | "voice";
export type DestructiveAction = "recycle" | "move" | "delete";

export const LOUDNESS_TARGET_DEFAULTS: Readonly<Record<LoudnessTargetId, number>> = { streaming: -14, album: -16, voice: -16 };
export const LOUDNESS_LABELS: Readonly<Record<LoudnessTargetId, CatalogTextKey>> = { streaming: "catalog.loudness.streaming", album: "catalog.loudness.album", voice: "catalog.loudness.voice" };
export const LOUDNESS_TARGETS = Object.keys(LOUDNESS_TARGET_DEFAULTS) as LoudnessTargetId[];

export interface PersonRoot {
  rootPath: string;
  personLabel: string;
}
export interface OrganizeArchiveSettings {
  archiveRoot: string;
  archiveTemplate: string;
  outlierRoot: string;
  personRoots: PersonRoot[];
}

export interface CatalogSettings {
  defaultCategories: ScanCategories;
  loudnessTarget: LoudnessTargetId;
  loudnessTargetLufs: number;
  preferReplayGain: boolean;
  destructiveAction: DestructiveAction;
  holdingFolder: string;
  renameTemplate: Omit<RenameTemplate, "outputRoot"> & Required<Pick<RenameTemplate, "folderTemplate" | "asciiOnly" | "underscoreSpaces" | "lowercase">>;
  undoJournalDir: string;
  theme: "system" | "light" | "dark";
  offlineOnly: boolean;
  skipJunkDirectories: boolean;
  organize: OrganizeArchiveSettings;
}

export function catalogSettingsDefaults(): CatalogSettings {
  return {
    defaultCategories: { dedupe: true, metadata: true, loudness: true, trimSilence: false, rename: true, junk: true },
    loudnessTarget: "streaming",
    loudnessTargetLufs: -14,
    preferReplayGain: true,
    destructiveAction: "recycle",
    holdingFolder: "",
    renameTemplate: { filenameTemplate: "{originalName}.{ext}", folderTemplate: "", asciiOnly: false, underscoreSpaces: false, lowercase: false },
    undoJournalDir: "",
    theme: "dark",
    offlineOnly: true,
    skipJunkDirectories: true,
    organize: { archiveRoot: "", archiveTemplate: "{person}/{mediaKind}/{year}/{name}.{ext}", outlierRoot: "", personRoots: [] },
  };
}

const isTargetId = (v: unknown): v is LoudnessTargetId => typeof v === "string" && v in LOUDNESS_TARGET_DEFAULTS;
const isValidLufs = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && v >= -70 && v <= -5;

/** The value when it is a usable loudness target (-70 to -5 LUFS), else the fallback. */
export function lufsOrFallback(value: unknown, fallback: number): number {
  return isValidLufs(value) ? value : fallback;
}

/** "Streaming (-14 LUFS)": the preset's name and the target, or the preset's default when the target is unusable. */
export function formatLoudnessTarget(target: LoudnessTargetId, lufs: unknown, t: Translator): string {
  return `${t(LOUDNESS_LABELS[target])} (${lufsOrFallback(lufs, LOUDNESS_TARGET_DEFAULTS[target])} LUFS)`;
}

type Raw = Record<string, unknown>;
const isObject = (v: unknown): v is Raw => typeof v === "object" && v !== null && !Array.isArray(v);
const pick = <T>(v: unknown, ok: (x: unknown) => x is T, fallback: T): T => (ok(v) ? v : fallback);
const isBool = (v: unknown): v is boolean => typeof v === "boolean";
const isText = (v: unknown): v is string => typeof v === "string";

export function sanitizeCatalogSettings(stored: unknown): CatalogSettings {
  const s = catalogSettingsDefaults();
  if (!isObject(stored)) return s;
  if (isObject(stored.defaultCategories)) {
    const c = stored.defaultCategories;
    for (const key of Object.keys(s.defaultCategories) as (keyof ScanCategories)[]) s.defaultCategories[key] = pick(c[key], isBool, s.defaultCategories[key]);
  }
  if (isTargetId(stored.loudnessTarget)) s.loudnessTarget = stored.loudnessTarget;
  const targetDefault = LOUDNESS_TARGET_DEFAULTS[s.loudnessTarget];
  if (typeof stored.loudnessTargetLufs === "number") s.loudnessTargetLufs = lufsOrFallback(stored.loudnessTargetLufs, targetDefault);
  else if (isTargetId(stored.loudnessTarget)) s.loudnessTargetLufs = targetDefault;
  s.preferReplayGain = pick(stored.preferReplayGain, isBool, s.preferReplayGain);
  if (stored.destructiveAction === "recycle" || stored.destructiveAction === "move" || stored.destructiveAction === "delete") s.destructiveAction = stored.destructiveAction;
  s.holdingFolder = pick(stored.holdingFolder, isText, s.holdingFolder);
  s.undoJournalDir = pick(stored.undoJournalDir, isText, s.undoJournalDir);
  if (isObject(stored.renameTemplate)) {
    const r = stored.renameTemplate;
    s.renameTemplate = {
      filenameTemplate: pick(r.filenameTemplate, isText, s.renameTemplate.filenameTemplate),
      folderTemplate: pick(r.folderTemplate, isText, s.renameTemplate.folderTemplate),
      asciiOnly: pick(r.asciiOnly, isBool, s.renameTemplate.asciiOnly),
      underscoreSpaces: pick(r.underscoreSpaces, isBool, s.renameTemplate.underscoreSpaces),
      lowercase: pick(r.lowercase, isBool, s.renameTemplate.lowercase),
    };
  }
  if (stored.theme === "system" || stored.theme === "light" || stored.theme === "dark") s.theme = stored.theme;
  s.offlineOnly = pick(stored.offlineOnly, isBool, s.offlineOnly);
  s.skipJunkDirectories = pick(stored.skipJunkDirectories, isBool, s.skipJunkDirectories);
  if (isObject(stored.organize)) {
    const o = stored.organize;
    s.organize = {
      archiveRoot: pick(o.archiveRoot, isText, s.organize.archiveRoot),
      archiveTemplate: pick(o.archiveTemplate, isText, s.organize.archiveTemplate),
      outlierRoot: pick(o.outlierRoot, isText, s.organize.outlierRoot),
      personRoots: Array.isArray(o.personRoots)
        ? o.personRoots.filter((p): p is PersonRoot => isObject(p) && isText(p.rootPath) && isText(p.personLabel)).map((p) => ({ rootPath: p.rootPath, personLabel: p.personLabel }))
        : [],
    };
  }
  return s;
}

/** The stored settings, repaired; a fresh copy of the defaults when nothing usable is stored. */
export function loadCatalogSettings(): CatalogSettings {
  if (!hasStorage()) return catalogSettingsDefaults();
  let text: string | null;
  try {
    text = PageStorage.get(CATALOG_SETTINGS_KEY);
  } catch {
    return catalogSettingsDefaults();
  }
  if (!text) return catalogSettingsDefaults();
  try {
    return sanitizeCatalogSettings(JSON.parse(text));
  } catch {
    return catalogSettingsDefaults();
  }
}

/** Writes the whole record and tells open screens; false (with a warning) when storage refuses. */
export function saveCatalogSettings(settings: CatalogSettings, t: Translator): boolean {
  try {
    PageStorage.set(CATALOG_SETTINGS_KEY, JSON.stringify(settings));
  } catch (error) {
    console.error("[settings] save failed", error);
    publishNotification({
      level: "warning",
      source: "cleanup-settings",
      message: t("catalog.settings.saveFailed"),
      detail: error instanceof Error ? error.message : String(error),
    });
    return false;
  }
  dispatchCatalogSettingsChanged();
  return true;
}

export function dispatchCatalogSettingsChanged(): void {
  if (typeof window !== "undefined") window.dispatchEvent(new Event(CATALOG_SETTINGS_EVENT));
}

export const getCatalogDefaultCategories = (): ScanCategories => ({ ...loadCatalogSettings().defaultCategories });

export function getCatalogDestructiveAction(): DestructiveAction {
  const action = loadCatalogSettings().destructiveAction;
  return action === "delete" || action === "move" ? action : "recycle";
}

/** The organize part of a plan request: trimmed texts, and each non-empty root's person (the later row wins). */
export function organizeRequestFromSettings(o: OrganizeArchiveSettings): OrganizeRequest {
  const personMap: Record<string, string> = {};
  for (const row of o.personRoots) {
    const root = row.rootPath.trim();
    if (root) personMap[root] = row.personLabel.trim();
  }
  return { archiveRoot: o.archiveRoot.trim(), archiveTemplate: o.archiveTemplate.trim(), outlierRoot: o.outlierRoot.trim(), personMap };
}

/** The `journalBaseDir` key of an apply: the trimmed journal folder, left out when empty. */
export function journalBase(settings: CatalogSettings = loadCatalogSettings()): { journalBaseDir?: string } {
  const dir = settings.undoJournalDir.trim();
  return dir ? { journalBaseDir: dir } : {};
}

export const holdingFolderOf = (settings: CatalogSettings = loadCatalogSettings()) => settings.holdingFolder.trim();
