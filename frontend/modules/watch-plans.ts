// What the converting modules' watch parts share: the clamps a watch's stored plan passes, and the
// reading of an engine's plan answer in the one shape watch runs read. Kept apart from the registry,
// which loads the modules that use them.
import { displayPath, normalizeFolderKey } from "../services/paths";
import type { WatchBatchPlan, WatchConversion, WatchPlanRow, WatchResultRow } from "./module-manifest";

/**
 * The extensions a module's chosen formats bring by its formats table: a format brings every extension it
 * is read from ("ts" brings .ts, .m2ts and .mts); an extension named itself brings itself when some
 * format reads it.
 */
export function formatTableExtensions(table: Readonly<Record<string, readonly string[]>>, formats: readonly string[]): Set<string> {
  const out = new Set<string>();
  const wanted = new Set(formats.map((f) => f.toLowerCase().replace(/^\./, "")));
  for (const [format, extensions] of Object.entries(table)) for (const ext of extensions) if (wanted.has(format) || wanted.has(ext)) out.add(`.${ext}`);
  return out;
}

/** A text of an engine's answer; anything else reads as "". */
export const answerText = (value: unknown): string => (typeof value === "string" ? value : "");

/** An output conflict policy of a watch's plan; anything else overwrites. */
export const watchConflictPolicy = (value: unknown): "overwrite" | "rename" | "skip" =>
  value === "overwrite" || value === "rename" || value === "skip" ? value : "overwrite";
/** What a watch does with a source already in the output format; anything else skips. */
export const watchSelfConvertPolicy = (value: unknown): "rename" | "skip" => (value === "rename" || value === "skip" ? value : "skip");
/** The texts of a stored list, anything else dropped. */
export const watchTextList = (value: unknown): string[] => (Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : []);
/** The clamps of a plan that lists its output formats under one conflict policy. */
export const normalizeFormatListPlan = (plan: Record<string, unknown>): Record<string, unknown> => ({
  ...plan,
  onConflict: watchConflictPolicy(plan.onConflict),
  onSelfConvert: watchSelfConvertPolicy(plan.onSelfConvert),
  outputFormats: watchTextList(plan.outputFormats),
});
/** The one conflict policy of a plan that lists its output formats (overwrite when it has none). */
export const formatListConflictPolicies = (plan: unknown): string[] => [answerText((plan as { onConflict?: unknown } | null)?.onConflict) || "overwrite"];
export const withFormatListConflictPolicy = (plan: Record<string, unknown>, policy: string): Record<string, unknown> => ({ ...plan, onConflict: policy });
/** Whether a plan that lists its output formats names any. */
export const formatListPlanHasOutputs = (plan: unknown): boolean => watchTextList((plan as { outputFormats?: unknown } | null)?.outputFormats).length > 0;

const count = (value: unknown): number => {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
};
const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);

/** An engine's plan answer as a watch run reads it: its counts, and its rows in the module's own shape read by `row`. */
export function watchBatchPlan(answer: unknown, row: (raw: Record<string, unknown>) => WatchPlanRow, droppedSources: string[] = []): WatchBatchPlan {
  const a = isRecord(answer) ? answer : {};
  return {
    planId: answerText(a.planId) || null,
    rowCount: count(a.rowCount),
    readyRowCount: count(a.readyRowCount),
    pendingConflictCount: count(a.pendingConflictCount),
    droppedSources,
    rows: (Array.isArray(a.rows) ? a.rows : []).filter(isRecord).map(row),
  };
}

/** The rows of a result list in the one shape, each read by `row` from the module's own. */
export const watchResultRows = (rows: unknown, row: (raw: Record<string, unknown>) => WatchResultRow): WatchResultRow[] =>
  (Array.isArray(rows) ? rows : []).filter(isRecord).map(row);

/** A watched folder's own name as a folder of the output ("D:\\" gives "D"; the root "/" gives "root"). */
function folderBranchName(folder: string): string {
  const segments = displayPath(folder).split(/[\\/]+/).filter((s) => s.length > 0);
  const name = (segments.pop() ?? "").replace(/:$/, "").trim();
  return name && name !== "." && name !== ".." ? name : "root";
}

/**
 * The folder of the output each watched folder's outputs keep their places in, when a watch keeps the
 * structure of several folders: the watched folder's own name, and after a name an earlier folder has
 * already taken (names compared without case, as Windows does) the name with " (2)", " (3)" and so
 * on. Each watched folder so has a branch of its own, and the same place below two of them never
 * names one output. Null for a watch of one folder, whose outputs keep their places in the output
 * folder itself. Keyed by the folder as the watch lists it; the same folder listed twice shares one.
 */
export function watchedFolderBranches(folders: readonly string[]): Map<string, string> | null {
  const byKey = new Map<string, string>();
  const taken = new Set<string>();
  const out = new Map<string, string>();
  for (const folder of folders) {
    if (!folder.trim()) continue;
    const key = normalizeFolderKey(folder);
    let branch = byKey.get(key);
    if (branch === undefined) {
      const name = folderBranchName(folder);
      branch = name;
      for (let n = 2; taken.has(branch.toLowerCase()); n++) branch = `${name} (${n})`;
      taken.add(branch.toLowerCase());
      byKey.set(key, branch);
    }
    out.set(folder, branch);
  }
  return byKey.size > 1 ? out : null;
}

/**
 * The source roots a picture or video watch's outputs keep their places below ("Preserve folder
 * structure"), with each root's branch when the watch has several folders. The deepest root that
 * holds a file is its own, so deeper roots come first.
 */
export function watchSourceRoots(watch: Pick<WatchConversion, "input" | "output">): { sourceRoots: string[]; sourceBranches?: string[] } {
  if (!watch.output.preserveStructure) return { sourceRoots: [] };
  const roots = watch.input.folders.filter((f) => f.trim());
  const branches = watchedFolderBranches(roots);
  if (!branches) return { sourceRoots: roots };
  const ordered = [...roots].sort((a, b) => normalizeFolderKey(b).length - normalizeFolderKey(a).length);
  return { sourceRoots: ordered, sourceBranches: ordered.map((root) => branches.get(root)!) };
}
