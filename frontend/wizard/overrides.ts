// Per-file encoding overrides applied within a scope (and parked for unticked files), the source
// hand-off between modules through session storage, and the skip-junk-folders scan fragment.
import { detectPlatform } from "../services/errors";
import { translateEn, type Translator } from "../services/i18n";
import { normalizePathKey, parentDir } from "../services/paths";

export type EncodingApplyScope = "this-file" | "folder" | "selected" | "unselected" | "all";
export type EncodingScope = "row" | "folder" | "selected" | "unselected" | "all";
export interface EncodingApplyCounts {
  folder: number;
  selected: number;
  unselected: number;
  all: number;
}

export type OverrideMap = ReadonlyMap<string, unknown>;

export function encodingScopeAlias(scope: EncodingApplyScope | EncodingScope): EncodingScope {
  return scope === "this-file" ? "row" : scope;
}

export function encodingFolderKey(path: string): string {
  return parentDir(path).replace(/\\/g, "/").toLowerCase();
}

export function encodingOverrideKey(path: string, outputFormat: string): string {
  return `${normalizePathKey(path)}::${outputFormat}`;
}

interface PlanRow {
  id: string;
  outputFormat: string;
  inputFile?: string;
  input?: { path?: string };
}

function rowInput(row: PlanRow): string | undefined {
  return row.inputFile ?? row.input?.path;
}

function rowMatches(row: PlanRow, scope: string, rowId: string | undefined, outputFormat: string, folderKey: string | undefined): boolean {
  if (scope === "row") return row.id === rowId;
  if (scope !== "folder" && scope !== "selected" && scope !== "all") return false;
  if (row.outputFormat !== outputFormat) return false;
  if (scope !== "folder") return true;
  const input = rowInput(row);
  return !!folderKey && !!input && encodingFolderKey(input) === folderKey;
}

export function applyScopedPatch<R extends PlanRow>(
  rows: readonly R[],
  options: { scope: string; rowId?: string; outputFormat: string; folderKey?: string; patch: (row: R) => R },
): R[] {
  return rows.map((row) => (rowMatches(row, options.scope, options.rowId, options.outputFormat, options.folderKey) ? options.patch(row) : row));
}

/**
 * A sample's encoding applied to the outputs its scope covers: the plan's rows in the scope take it (by
 * `patch`), and the unticked files the scope covers keep it in the parked overrides for when they come back.
 */
export function applySampleEncoding<R extends PlanRow & { inputFile: string }>(
  rows: readonly R[],
  overrides: OverrideMap,
  options: { row: R; scope: EncodingApplyScope; excludedPaths: readonly string[]; encoding: unknown; patch: (row: R) => R },
): { rows: R[]; overrides: Map<string, unknown> } {
  const { row, scope, excludedPaths, encoding, patch } = options;
  const folderKey = encodingFolderKey(row.inputFile);
  return {
    rows: applyScopedPatch(rows, { scope: encodingScopeAlias(scope), rowId: row.id, outputFormat: row.outputFormat, folderKey, patch }),
    overrides: deferOverridesForExcluded(overrides, { scope, targetInputFile: row.inputFile, excludedPaths, outputFormat: row.outputFormat, encoding, folderKey }),
  };
}

export function encodingScopeCounts(options: {
  targetInputFile: string;
  outputFormat: string;
  planRows: readonly PlanRow[];
  excludedPaths: readonly string[];
}): EncodingApplyCounts & { row: 1 } {
  const folderKey = encodingFolderKey(options.targetInputFile);
  const ofFormat = options.planRows.filter((r) => r.outputFormat === options.outputFormat);
  const inFolder = ofFormat.filter((r) => {
    const input = rowInput(r);
    return input !== undefined && encodingFolderKey(input) === folderKey;
  }).length;
  const excludedInFolder = options.excludedPaths.filter((p) => encodingFolderKey(p) === folderKey).length;
  const selected = ofFormat.length;
  const unselected = options.excludedPaths.length;
  return { row: 1, folder: inFolder + excludedInFolder, selected, unselected, all: selected + unselected };
}

export function setOverridesForPaths(map: OverrideMap, options: { paths: readonly string[]; outputFormat: string; encoding: unknown }): Map<string, unknown> {
  const next = new Map(map);
  for (const path of options.paths) {
    const key = encodingOverrideKey(path, options.outputFormat);
    if (options.encoding === null || options.encoding === undefined) next.delete(key);
    else next.set(key, options.encoding);
  }
  return next;
}

export function removeOverridesForFormat(map: OverrideMap, outputFormat: string): Map<string, unknown> {
  const suffix = `::${outputFormat}`;
  return new Map([...map].filter(([key]) => !key.endsWith(suffix)));
}

/**
 * The per-file encodings left once a batch's shared encodings went from `before` to `after`: a format
 * whose shared encoding changed loses its single files' encodings, so they take the new one (the map is
 * returned as it is when nothing changed).
 */
export function withoutOverridesOfChangedQualities(map: OverrideMap, before: { qualityByFormat: Record<string, unknown> }, after: { qualityByFormat: Record<string, unknown> }): OverrideMap {
  const formats = new Set([...Object.keys(before.qualityByFormat), ...Object.keys(after.qualityByFormat)]);
  const changed = [...formats].filter((f) => JSON.stringify(before.qualityByFormat[f]) !== JSON.stringify(after.qualityByFormat[f]));
  return changed.length === 0 ? map : changed.reduce<OverrideMap>((m, f) => removeOverridesForFormat(m, f), map);
}

export function deferOverridesForExcluded(
  map: OverrideMap,
  options: { scope: string; targetInputFile: string; excludedPaths: readonly string[]; outputFormat: string; encoding: unknown; folderKey?: string },
): Map<string, unknown> {
  const scope = encodingScopeAlias(options.scope as EncodingApplyScope);
  let covered: readonly string[] = [];
  if (scope === "unselected" || scope === "all") covered = options.excludedPaths;
  else if (scope === "folder") {
    const folderKey = options.folderKey ?? encodingFolderKey(options.targetInputFile);
    covered = options.excludedPaths.filter((p) => encodingFolderKey(p) === folderKey);
  }
  return setOverridesForPaths(map, { paths: covered, outputFormat: options.outputFormat, encoding: options.encoding });
}

export function applyOverridesToRows<R extends PlanRow>(rows: readonly R[], map: OverrideMap, apply: (row: R, encoding: unknown) => R): R[] {
  if (map.size === 0) return [...rows];
  return rows.map((row) => {
    const input = rowInput(row);
    if (!input) return row;
    const key = encodingOverrideKey(input, row.outputFormat);
    return map.has(key) ? apply(row, map.get(key) ?? null) : row;
  });
}

// ---- source hand-off ----

export const CONVERT_SOURCE_HANDOFF_KEY = "vorn-convert-source-handoff";

export interface ConvertSourceHandoff {
  paths: string[];
  replace: boolean;
  note?: string;
}

/** The page's session storage, or null where there is none. */
export function sessionStore(): Storage | null {
  try {
    return typeof window !== "undefined" && window.sessionStorage ? window.sessionStorage : null;
  } catch {
    return null;
  }
}

export function writeConvertSourceHandoff(record: ConvertSourceHandoff): void {
  const storage = sessionStore();
  if (!storage) return;
  storage.setItem(CONVERT_SOURCE_HANDOFF_KEY, JSON.stringify(record));
}

/** A hand-off kept in session storage under `key`, removed as it is read; undefined when absent or not JSON. */
export function takeSessionJson(key: string): unknown {
  const storage = sessionStore();
  const raw = storage?.getItem(key);
  if (!storage || !raw) return undefined;
  storage.removeItem(key);
  try {
    return JSON.parse(raw);
  } catch {
    return undefined;
  }
}

export function takeConvertSourceHandoff(): ConvertSourceHandoff | null {
  const parsed = takeSessionJson(CONVERT_SOURCE_HANDOFF_KEY);
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return null;
  const record = parsed as Record<string, unknown>;
  if (!Array.isArray(record.paths)) return null;
  const out: ConvertSourceHandoff = {
    paths: record.paths.filter((p): p is string => typeof p === "string" && p.length > 0),
    replace: record.replace === true,
  };
  if (typeof record.note === "string") out.note = record.note;
  return out;
}

// ---- skip junk folders ----

/** The folders a scan leaves out, as this platform names them. */
export function skipJunkDirectoriesText(t: Translator = translateEn): string {
  return t(detectPlatform().isLinux ? "junk.foldersLinux" : "junk.foldersWindows");
}

export function skipJunkDirectoriesRequest(flag: boolean | undefined): { skipJunkDirectories?: false } {
  return flag === false ? { skipJunkDirectories: false } : {};
}
