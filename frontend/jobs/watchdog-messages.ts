// The Watchdog's own sentences (validation, loading, engine refusals and run summaries) are English
// records; its screens and the Jobs page show them in the user's language. A text this table does not
// know is shown as it stands (a cause from the file system, a sidecar's own error). Here, below the
// Watchdog, so that the Jobs page says its runs' ends the same way; the modules' names are here too.
import { FORMAT_MODULES, type FormatModule } from "../formats/formats.generated";
import { moduleById } from "../modules/registry";
import { translateEn, type TranslationKey, type Translator } from "../services/i18n";

/** The modules a watch may use: those of the formats vocabulary whose manifest declares conversions. */
export const WATCH_MODULES: readonly FormatModule[] = FORMAT_MODULES.filter((m) => moduleById(m)?.convert !== undefined);

/** The module's name in the Watchdog's list and picker: the Watchdog's own label ("watchdog.module.<id>") where it has one, else the module's name. */
export function moduleLabel(t: Translator, module: string): string {
  const own = `watchdog.module.${module}` as TranslationKey;
  const text = t(own);
  if (text !== own) return text;
  const nameKey = moduleById(module)?.nameKey;
  return nameKey ? t(nameKey) : module;
}

const WHOLE: Readonly<Record<string, TranslationKey>> = {
  "Name a watch so you can find it later.": "watchdog.msg.name",
  "Pick at least one folder to watch.": "watchdog.msg.folders",
  "Pick an output folder.": "watchdog.msg.output",
  "Choose at least one output format.": "watchdog.msg.formats",
  "Pick a processed folder for files after a successful convert.": "watchdog.msg.processed",
  "Confirm that successful converts may delete the source files.": "watchdog.msg.deleteConfirm",
  "Output folder matches a watch folder.": "watchdog.msg.outputSame",
  "Output folder is inside a watch folder.": "watchdog.msg.outputInside",
  "Processed folder is inside a watch folder.": "watchdog.msg.processedInside",
  "Turn on folder watching or an interval before enabling.": "watchdog.msg.trigger",
  "Quiet hours must use HH:mm local time.": "watchdog.msg.quietHours",
  "Interval must be at least 1 minute.": "watchdog.msg.interval",
  "Watchdog watches file is not valid JSON.": "watchdog.msg.watchesJson",
  "Watchdog watches file does not contain a watch list.": "watchdog.msg.watchesList",
  "Watchdog ledger file is not valid JSON.": "watchdog.msg.ledgerJson",
  "Watchdog ledger file is not a ledger object.": "watchdog.msg.ledgerObject",
  "Watchdog run history file is not valid JSON.": "watchdog.msg.runsJson",
  "Watchdog run history file is not a run list.": "watchdog.msg.runsList",
  "Watchdog could not load saved watches.": "watchdog.msg.loadFailed",
  "Watch not found.": "watchdog.msg.notFound",
  "Watch is being deleted.": "watchdog.msg.deleting",
  "This watch is not ready to enable.": "watchdog.msg.notReady",
  "Watch was deleted.": "watchdog.msg.deleted",
  "Cancelled before conversion started.": "watchdog.msg.cancelledBefore",
  "Watch settings changed while waiting. Review again.": "watchdog.msg.changedWhileWaiting",
  "Prepare left unresolved conflicts.": "watchdog.msg.conflicts",
  "No files were ready to convert.": "watchdog.msg.noneReady",
  "Prepare did not return a plan id.": "watchdog.msg.noPlan",
  "Conversion cancelled.": "watchdog.msg.cancelled",
  "Run interrupted when the app closed.": "watchdog.msg.interrupted",
  "Skipped: no new files": "watchdog.msg.skippedEmpty",
};

/** Sentences that end in a cause of their own, which stays as it is. */
const PREFIXED: readonly [string, TranslationKey][] = [
  ["Watchdog could not open its saved files: ", "watchdog.msg.openFailed"],
  ["Watch deleted, but its saved activity could not be removed: ", "watchdog.msg.deletedKeptActivity"],
  ["Waiting: ", "watchdog.msg.waiting"],
];

/** A module's engine that is not there, the module named by its English label (older records: "<label> sidecar"). */
const NO_ENGINE = /^(?:The (.+) engine|(.+) sidecar) is not available\.$/;
const FAILED_FILES = /^(\d+) files? failed conversion\.$/;
const CLEANUP_FAILED = /^(\d+) successful conversions? could not complete the source cleanup action\.$/;
const CLASHES = /^(\d+) files? clashed with another source's output\.$/;

function one(t: Translator, text: string): string | null {
  const key = WHOLE[text];
  if (key) return t(key);
  for (const [prefix, prefixKey] of PREFIXED) if (text.startsWith(prefix)) return t(prefixKey, { cause: text.slice(prefix.length) });
  const noEngine = NO_ENGINE.exec(text);
  if (noEngine) {
    const label = noEngine[1] ?? noEngine[2];
    const module = WATCH_MODULES.find((m) => moduleLabel(translateEn, m) === label);
    if (module) return t("watchdog.msg.noEngine", { module: moduleLabel(t, module) });
  }
  return null;
}

/** A Watchdog sentence in the user's language; a run summary may hold two sentences joined by a space. */
export function watchdogMessage(t: Translator, text: string): string {
  const whole = one(t, text);
  if (whole !== null) return whole;
  const sentences = text.split(/(?<=\.) (?=\d)/);
  const parts = sentences.map((s) => {
    const failed = FAILED_FILES.exec(s);
    if (failed) return t("watchdog.msg.filesFailed", { count: Number(failed[1]) });
    const cleanup = CLEANUP_FAILED.exec(s);
    if (cleanup) return t("watchdog.msg.cleanupFailed", { count: Number(cleanup[1]) });
    const clashes = CLASHES.exec(s);
    if (clashes) return t("watchdog.msg.clashes", { count: Number(clashes[1]) });
    return one(t, s);
  });
  return parts.every((p) => p !== null) ? parts.join(" ") : text;
}

/** The message of a failure, in the user's language. */
export function errorMessage(t: Translator, error: unknown, fallback: string): string {
  const text = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return text.trim() ? watchdogMessage(t, text) : fallback;
}
