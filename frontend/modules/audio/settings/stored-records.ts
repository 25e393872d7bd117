// The audio module's own records in the page's local storage: the convert defaults, the CD ripping
// defaults, the tag editor's defaults and the recent folders, kept as stored records (see
// kit/stored-record.ts): each is repaired field by field when read, and a change is a patch.
//
// The two credentials of the module (the record database's token and the fingerprint service's key)
// live in the desktop's credential store (see secrets.ts). Records written by earlier builds may still
// hold them in the clear; the repair keeps such a value (so no screen drops it by writing its copy back)
// until secrets.ts has moved it to the store and removed it here.
import { moveLegacyStorageKey, readStoredJson, type RecordSpec } from "../../../kit/stored-record";

export type StoredConflictPolicy = "prompt" | "overwrite" | "rename" | "skip";
export type StoredSelfConvertPolicy = "prompt" | "rename" | "skip";

export const CONFLICT_POLICIES: readonly StoredConflictPolicy[] = ["prompt", "overwrite", "rename", "skip"];
export const SELF_CONVERT_POLICIES: readonly StoredSelfConvertPolicy[] = ["prompt", "rename", "skip"];

export interface AudioConvertSettings {
  dedupeInputs: boolean;
  defaultConflictPolicy: StoredConflictPolicy;
  defaultSelfConvertPolicy: StoredSelfConvertPolicy;
  convertWorkerCpuPercent: number;
  savePlayableValidationFailures: boolean;
  skipJunkDirectories: boolean;
  defaultOutputDir?: string;
}

export const COVER_ART_SIZES = ["small", "large", "original"] as const;
export type CoverArtSize = (typeof COVER_ART_SIZES)[number];

export interface CdSettings {
  /** Only in a record of an earlier build, until moved to the credential store. */
  discogsToken?: string;
  preferredArtSize: CoverArtSize;
  secureRipMode: boolean;
  defaultFolderTemplate: string;
  defaultFileTemplate: string;
  embedArtByDefault: boolean;
}

export interface MetadataEditorSettings {
  /** Only in a record of an earlier build, until moved to the credential store. */
  acoustIdApiKey?: string;
  musicBrainzUserAgent?: string;
  defaultBackupOnInPlaceWrites: boolean;
}

export const CD_TEMPLATE_TOKENS = [
  "albumArtist", "album", "year", "artist", "title", "trackNumber", "discNumber", "genre", "bitrate", "ext", "originalName", "date", "parentDir",
] as const;

/** The tokens in braces, joined for the help line under a template field. */
export function templateTokensHint(tokens: readonly string[] = CD_TEMPLATE_TOKENS): string {
  return tokens.map((t) => `{${t}}`).join(", ");
}

type Raw = Record<string, unknown>;


const isObject = (v: unknown): v is Raw => typeof v === "object" && v !== null && !Array.isArray(v);
const bool = (v: unknown, fallback: boolean) => (typeof v === "boolean" ? v : fallback);
const oneOf = <T extends string>(v: unknown, allowed: readonly T[], fallback: T): T => (allowed.includes(v as T) ? (v as T) : fallback);
const textWithin = (v: unknown, max: number): string | undefined => (typeof v === "string" && v.length >= 1 && v.length <= max ? v : undefined);

/** Rounded and held to 10..100. */
export const clampCpuPercent = (n: number) => Math.min(100, Math.max(10, Math.round(n)));

/** A finite number rounded and clamped, else undefined. */
export function cpuPercentOf(v: unknown): number | undefined {
  return typeof v === "number" && Number.isFinite(v) ? clampCpuPercent(v) : undefined;
}

/** A folder text trimmed; blank or not text gives undefined. */
export function folderOf(v: unknown): string | undefined {
  if (typeof v !== "string") return undefined;
  const trimmed = v.trim();
  return trimmed ? trimmed : undefined;
}

export const AUDIO_CONVERT_SETTINGS_DEFAULTS: Readonly<AudioConvertSettings> = Object.freeze({
  dedupeInputs: true,
  defaultConflictPolicy: "prompt",
  defaultSelfConvertPolicy: "prompt",
  convertWorkerCpuPercent: 100,
  savePlayableValidationFailures: true,
  skipJunkDirectories: true,
});

export const audioConvertSettingsSpec: RecordSpec<AudioConvertSettings> = {
  key: "vorn-audio.convert-settings.v1",
  legacyKey: "vorn-game-audio.convert-settings.v1",
  defaults: () => ({ ...AUDIO_CONVERT_SETTINGS_DEFAULTS }),
  repair(s) {
    const d = AUDIO_CONVERT_SETTINGS_DEFAULTS;
    const out: AudioConvertSettings = {
      dedupeInputs: bool(s.dedupeInputs, d.dedupeInputs),
      defaultConflictPolicy: oneOf(s.defaultConflictPolicy, CONFLICT_POLICIES, d.defaultConflictPolicy),
      defaultSelfConvertPolicy: oneOf(s.defaultSelfConvertPolicy, SELF_CONVERT_POLICIES, d.defaultSelfConvertPolicy),
      convertWorkerCpuPercent: cpuPercentOf(s.convertWorkerCpuPercent) ?? d.convertWorkerCpuPercent,
      savePlayableValidationFailures: bool(s.savePlayableValidationFailures, d.savePlayableValidationFailures),
      skipJunkDirectories: bool(s.skipJunkDirectories, d.skipJunkDirectories),
    };
    const folder = folderOf(s.defaultOutputDir);
    if (folder !== undefined) out.defaultOutputDir = folder;
    return out;
  },
};

export const CD_SETTINGS_DEFAULTS: Readonly<CdSettings> = Object.freeze({
  preferredArtSize: "large",
  secureRipMode: true,
  defaultFolderTemplate: "{albumArtist}/{album} ({year})",
  defaultFileTemplate: "{trackNumber} - {title}",
  embedArtByDefault: true,
});

export const cdSettingsSpec: RecordSpec<CdSettings> = {
  key: "vorn-audio.cd-settings.v1",
  legacyKey: "vorn-game-audio.cd-settings.v1",
  defaults: () => ({ ...CD_SETTINGS_DEFAULTS }),
  repair(s) {
    const d = CD_SETTINGS_DEFAULTS;
    const out: CdSettings = {
      preferredArtSize: oneOf(s.preferredArtSize, COVER_ART_SIZES, d.preferredArtSize),
      secureRipMode: bool(s.secureRipMode, d.secureRipMode),
      defaultFolderTemplate: textWithin(s.defaultFolderTemplate, 512) ?? d.defaultFolderTemplate,
      defaultFileTemplate: textWithin(s.defaultFileTemplate, 512) ?? d.defaultFileTemplate,
      embedArtByDefault: bool(s.embedArtByDefault, d.embedArtByDefault),
    };
    const token = textWithin(s.discogsToken, 200);
    if (token !== undefined) out.discogsToken = token;
    return out;
  },
};

export const metadataEditorSettingsSpec: RecordSpec<MetadataEditorSettings> = {
  key: "vorn-audio.metadata-editor-settings.v1",
  legacyKey: "vorn-game-audio.metadata-editor-settings.v1",
  defaults: () => ({ defaultBackupOnInPlaceWrites: false }),
  repair(s) {
    const out: MetadataEditorSettings = { defaultBackupOnInPlaceWrites: bool(s.defaultBackupOnInPlaceWrites, false) };
    const key = textWithin(s.acoustIdApiKey, 200);
    if (key !== undefined) out.acoustIdApiKey = key;
    const agent = textWithin(s.musicBrainzUserAgent, 256);
    if (agent !== undefined) out.musicBrainzUserAgent = agent;
    return out;
  },
};

// ---- recent folders ----

export interface AudioRecentItem {
  path: string;
  label: string;
  kind: string;
  lastUsedAt: number;
}

export const RECENT_ITEMS_KEY = "vorn-audio.recent-items.v1";
export const RECENT_ITEMS_LEGACY_KEY = "vorn-game-audio.recent-items.v1";
export const RECENT_ITEMS_PER_KIND = 8;

export function loadRecentItems(): AudioRecentItem[] {
  moveLegacyStorageKey(RECENT_ITEMS_KEY, RECENT_ITEMS_LEGACY_KEY);
  const stored = readStoredJson(RECENT_ITEMS_KEY);
  if (!Array.isArray(stored)) return [];
  return stored.filter(
    (e): e is AudioRecentItem =>
      isObject(e) && typeof e.path === "string" && typeof e.label === "string" && typeof e.kind === "string" && typeof e.lastUsedAt === "number",
  );
}

/** The last component of a path, trailing separators ignored; a path without one is its own label. */
export function pathLabel(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, "");
  const cut = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  return cut >= 0 ? trimmed.slice(cut + 1) : trimmed;
}

/** The list after remembering a path: it moves first, each kind keeps its newest 8, grouped by kind. */
export function rememberRecent(items: readonly AudioRecentItem[], kind: string, path: string, label?: string, now = Date.now()): AudioRecentItem[] {
  if (!path) return [...items];
  const walked = [{ path, label: label ?? pathLabel(path), kind, lastUsedAt: now }, ...items.filter((e) => !(e.kind === kind && e.path === path))];
  const groups = new Map<string, AudioRecentItem[]>();
  for (const entry of walked) {
    const group = groups.get(entry.kind) ?? [];
    if (group.length < RECENT_ITEMS_PER_KIND) group.push(entry);
    groups.set(entry.kind, group);
  }
  return [...groups.values()].flatMap((group) => [...group].sort((a, b) => b.lastUsedAt - a.lastUsedAt));
}
