// The rules of the Watchdog screen that hold no React state: which modules a watch may use, what the
// list shows, the labels of the enable button and the footer hint, and how one edit of the editor
// changes the working copy. Every function returns a new watch; none touches the one it is given.
import type { Translator } from "../../services/i18n";
export { moduleLabel } from "../model";
import { watchRequests } from "../conversions";
import { allIncludeFormats, DEFAULT_MAX_FILES_PER_RUN, defaultWatchPlan, WATCH_MODULES, type ConflictPolicy, type Watch, type WatchModule } from "../model";

/** The modules a watch may use: audio, pictures and video, in this order, those switched on. */
export function offeredWatchModules(enabledIds: readonly string[]): WatchModule[] {
  return WATCH_MODULES.filter((m) => enabledIds.includes(m));
}

export const watchFolders = (watch: Watch): string[] => watch.input.folders.filter((f) => f.trim() !== "");

export interface WatchListEntry {
  watch: Watch;
  unsaved: boolean;
}

/** The list: the unsaved working copy first (when it is not a saved watch), then the saved watches. */
export function watchListEntries(saved: readonly Watch[], working: Watch | null): WatchListEntry[] {
  const entries = saved.map((watch) => ({ watch, unsaved: false }));
  return working && !saved.some((w) => w.id === working.id) ? [{ watch: working, unsaved: true }, ...entries] : entries;
}

/** The watch on screen: the working copy when it carries the selected id, else the saved one. */
export function shownWatch(selectedId: string | null, working: Watch | null, saved: readonly Watch[]): Watch | null {
  if (selectedId === null) return null;
  if (working?.id === selectedId) return working;
  return saved.find((w) => w.id === selectedId) ?? null;
}

/** The selected id: the chosen one, else the unsaved working copy's, else the first saved watch's. */
export function effectiveSelectedId(chosen: string | null, working: Watch | null, saved: readonly Watch[]): string | null {
  if (chosen !== null) return chosen;
  if (working && !saved.some((w) => w.id === working.id)) return working.id;
  return saved[0]?.id ?? null;
}


const hasInterval = (watch: Watch) => (watch.triggers.intervalMs ?? 0) > 0;

/** "folder", "interval", both joined by " + ", or "no trigger". */
export function triggerSummary(t: Translator, watch: Watch): string {
  const parts = [watch.triggers.onNewFiles ? t("watchdog.trigger.folder") : null, hasInterval(watch) ? t("watchdog.trigger.interval") : null].filter((p): p is string => p !== null);
  return parts.length ? parts.join(" + ") : t("watchdog.trigger.none");
}

export function enableButtonLabel(t: Translator, watch: Watch, ready: boolean, count: number | null): string {
  if (watch.enabled) return t("watchdog.enable.stop");
  if (!ready) return t("watchdog.enable.start");
  const folders = watchFolders(watch).length;
  if (watch.existingFilesPolicy !== "convert-existing") return t("watchdog.enable.newOnly", { count: folders });
  if (count === null) return t("watchdog.enable.existingOnce", { count: folders });
  return t("watchdog.enable.existingCount", { count: folders, files: t("watchdog.enable.files", { count }) });
}

/** The status line under the editor, or null when there is nothing to say. */
export function footerHint(t: Translator, watch: Watch, enableErrors: readonly string[], count: number | null, message: (text: string) => string): string | null {
  if (watch.enabled) return null;
  if (enableErrors.length > 0) return message(enableErrors[0]);
  if (watch.existingFilesPolicy === "convert-existing" && count !== null) return t("watchdog.hint.existing", { count, limit: DEFAULT_MAX_FILES_PER_RUN });
  return null;
}

/** Another module takes its full list of input formats and its default plan; the same module changes nothing. */
export function withModule(watch: Watch, module: WatchModule): Watch {
  if (watch.module === module) return watch;
  return {
    ...watch,
    module,
    input: { ...watch.input, includeFormats: [...allIncludeFormats(module)] },
    output: { ...watch.output, plan: defaultWatchPlan(module) },
  } as Watch;
}

/** Folders picked in the dialog appended after the current ones, exact duplicates dropped. */
export function withAddedFolders(watch: Watch, picked: readonly string[]): Watch {
  const folders = [...watch.input.folders];
  for (const folder of picked) if (folder && !folders.includes(folder)) folders.push(folder);
  return { ...watch, input: { ...watch.input, folders } };
}

export function withoutFolder(watch: Watch, index: number): Watch {
  return { ...watch, input: { ...watch.input, folders: watch.input.folders.filter((_, i) => i !== index) } };
}

export const DEFAULT_INTERVAL_MS = 15 * 60_000;

export function withInterval(watch: Watch, on: boolean): Watch {
  return { ...watch, triggers: { ...watch.triggers, intervalMs: on ? DEFAULT_INTERVAL_MS : null } };
}

/** The minutes the interval field shows. */
export const intervalMinutes = (intervalMs: number | null | undefined) => Math.round((intervalMs ?? 0) / 60_000);

/** What an entry of the minutes field stores: at least one minute; an empty or unreadable entry is one. */
export function intervalMsFromEntry(entry: number | string | null): number {
  const n = typeof entry === "number" ? entry : Number.parseFloat(entry ?? "");
  return Number.isFinite(n) ? Math.max(1, n) * 60_000 : 60_000;
}

export function withQuietHours(watch: Watch, on: boolean): Watch {
  const { quietHours: _dropped, ...triggers } = watch.triggers;
  return { ...watch, triggers: on ? { ...triggers, quietHours: { start: "22:00", end: "07:00" } } : triggers };
}

/** What "If an output already exists" shows: the plan's first policy, as the module's watch part reads it. */
export function conflictOf(watch: Watch): string {
  return watchRequests(watch.module).conflictPolicies(watch.output.plan)[0] ?? "overwrite";
}

/** The watch with every conflict policy of its plan set to `conflict` (on each target of a video watch). */
export function withConflict(watch: Watch, conflict: ConflictPolicy): Watch {
  const plan = watchRequests(watch.module).withConflictPolicy(watch.output.plan as unknown as Record<string, unknown>, conflict);
  return { ...watch, output: { ...watch.output, plan } } as unknown as Watch;
}
