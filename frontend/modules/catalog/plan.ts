// The dry-run plan: which rows are staged, the sentence that sums them up, and applying it in three
// steps (match volume, trim silence, moves), each with its journal. Also the hand-off of files to the
// audio converter. The catalog proposes a row for every open finding; match volume and trim silence
// rows are in the plan only once the user staged them (moves follow the Organize settings).
import { runHistory } from "../../flows/run-history";
import { formatCount } from "../../services/format";
import type { Translator } from "../../services/i18n";
import { writeConvertSourceHandoff } from "../../wizard/overrides";
import { onCatalogEngineEvent, catalogEngineApi, type CatalogEngineApi } from "./catalog-engine";
import { formatLoudnessTarget, journalBase, loadCatalogSettings } from "./settings";
import { catalogErrorText } from "./catalog-messages";
import { markCatalogApplied } from "./tools";
import type { CatalogPlanRow } from "./types";

export interface PlanStaging {
  moves: CatalogPlanRow[];
  normalize: CatalogPlanRow[];
  trim: CatalogPlanRow[];
  keepers: CatalogPlanRow[];
  staged: number;
}

/** A row the user stages one by one: match volume or trim silence on a file. */
export const isStageable = (r: Pick<CatalogPlanRow, "action">) => r.action === "normalize" || r.action === "trim_silence";
/** What a stageable row is staged under: its action and its file (row ids change when the plan is built again). */
export const stageKey = (action: string, path: string) => `${action}\n${path}`;

export function planStaging(rows: readonly CatalogPlanRow[], staged: ReadonlySet<string>): PlanStaging {
  const moves = rows.filter((r) => r.destinationPath && (r.action === "move" || r.action === "review"));
  const normalize = rows.filter((r) => r.action === "normalize" && staged.has(stageKey(r.action, r.sourcePath)));
  const trim = rows.filter((r) => r.action === "trim_silence" && staged.has(stageKey(r.action, r.sourcePath)));
  const keepers = rows.filter((r) => r.kind === "keeper" || r.action === "keep");
  return { moves, normalize, trim, keepers, staged: moves.length + normalize.length + trim.length };
}

const counted = (n: number) => ({ count: n, n: formatCount(n) });

/** "a, b, and c": one part alone, else all but the last joined by ", " and ", and " before the last. */
function joinParts(parts: string[], t: Translator): string {
  if (parts.length <= 1) return parts.join("");
  return t("catalog.plan.joinLast", { first: parts.slice(0, -1).join(t("catalog.plan.joinSeparator")), last: parts[parts.length - 1] });
}

function parts(st: PlanStaging, t: Translator, details?: { volume: string; trim: string }): string[] {
  const out: string[] = [];
  if (st.moves.length > 0) out.push(t("catalog.plan.moves", counted(st.moves.length)));
  if (st.normalize.length > 0) out.push(`${t("catalog.plan.matchVolume", counted(st.normalize.length))}${details ? details.volume : ""}`);
  if (st.trim.length > 0) out.push(`${t("catalog.plan.trimSilence", counted(st.trim.length))}${details ? details.trim : ""}`);
  return out;
}

export function stagedSummary(st: PlanStaging, t: Translator): string {
  return st.staged === 0 ? t("catalog.plan.nothingStaged") : t("catalog.plan.staged", { parts: joinParts(parts(st, t), t) });
}

export function planConfirmation(st: PlanStaging, t: Translator, settings = loadCatalogSettings()): string {
  const how = t(settings.preferReplayGain ? "catalog.plan.replayGainTags" : "catalog.plan.reencodeDestructive");
  const volume = ` (${how}, ${formatLoudnessTarget(settings.loudnessTarget, settings.loudnessTargetLufs, t)})`;
  const lines = [t("catalog.plan.confirm", { parts: joinParts(parts(st, t, { volume, trim: ` (${t("catalog.plan.trimSiblings")})` }), t) }), t("catalog.plan.changesDisk")];
  if (st.normalize.length > 0) lines.push(t(settings.preferReplayGain ? "catalog.plan.volumeTags" : "catalog.plan.volumeReencode"));
  return lines.join("\n");
}

export interface PlanApplyOutcome {
  applied: number;
  failed: number;
  skipped: number;
  journals: string[];
  recoveryErrors: string[];
  error: string | null;
}

/**
 * Runs the staged steps one after another (each only when staged), marking what each did before the
 * next; a failed step ends the run and the outcome keeps what the steps before it did. Null when the
 * user did not confirm or nothing is staged.
 */
export async function applyPlan(
  st: PlanStaging,
  { t, ask, onStep, organize = catalogEngineApi, listen = onCatalogEngineEvent }: { t: Translator; ask: (q: string) => Promise<boolean>; onStep: (text: string) => void; organize?: CatalogEngineApi; listen?: typeof onCatalogEngineEvent },
): Promise<PlanApplyOutcome | null> {
  if (st.staged === 0) return null;
  const settings = loadCatalogSettings();
  if (!(await ask(planConfirmation(st, t, settings)))) return null;
  const out: PlanApplyOutcome = { applied: 0, failed: 0, skipped: 0, journals: [], recoveryErrors: [], error: null };
  const run = runHistory.start({ moduleId: "cleanup", route: "/cleanup/cleanup" });
  const base = journalBase(settings);
  const step = (label: string, completed: number, total: number) => onStep(`${label} ${formatCount(completed)}/${formatCount(total)}`);
  const progress = (event: string, label: string) =>
    listen(event, (p) => {
      const e = p as { completed?: number; total?: number };
      step(label, e.completed ?? 0, e.total ?? 0);
    });
  const batch = async (run: () => Promise<{ ok: number; failed: number; skipped: number; undoJournalPath?: string; recoveryErrors?: string[]; results?: { path?: string; ok: boolean }[] }>) => {
    const r = await run();
    out.applied += r.ok ?? 0;
    out.failed += r.failed ?? 0;
    out.skipped += r.skipped ?? 0;
    if (r.undoJournalPath) out.journals.push(r.undoJournalPath);
    out.recoveryErrors.push(...(r.recoveryErrors ?? []));
    await markCatalogApplied({ appliedPaths: (r.results ?? []).filter((x) => x.ok && x.path).map((x) => x.path!) }, organize).catch(() => {});
  };
  try {
    if (st.normalize.length > 0) {
      step(t("catalog.plan.matchingVolume"), 0, st.normalize.length);
      const stop = progress("loudness-progress", t("catalog.plan.matchingVolume"));
      try {
        await batch(() =>
          organize.applyLoudness({
            plan: { reencode: !settings.preferReplayGain, writeReplayGain: settings.preferReplayGain, target: settings.loudnessTarget, targetLufs: settings.loudnessTargetLufs, paths: st.normalize.map((r) => r.sourcePath) },
            ...base,
          }),
        );
      } finally {
        stop();
      }
    }
    if (st.trim.length > 0) {
      step(t("catalog.plan.trimmingSilence"), 0, st.trim.length);
      const stop = progress("trim-silence-progress", t("catalog.plan.trimmingSilence"));
      try {
        await batch(() => organize.applyTrimSilence({ plan: { paths: st.trim.map((r) => r.sourcePath) }, ...base }));
      } finally {
        stop();
      }
    }
    if (st.moves.length > 0) {
      onStep(t("catalog.plan.moving", counted(st.moves.length)));
      const moves = st.moves.map((r) => ({ sourcePath: r.sourcePath, destinationPath: r.destinationPath!, ...(r.id.startsWith("keeper:") ? {} : { itemId: r.id }) }));
      const r = await organize.catalogApplyPlan({ moves, ...base });
      out.applied += r.applied ?? 0;
      out.failed += r.failed ?? 0;
      out.skipped += r.skipped ?? 0;
      if (r.undoJournalPath) out.journals.push(r.undoJournalPath);
      out.recoveryErrors.push(...(r.errors ?? []).slice(0, 3));
      await markCatalogApplied({ itemIds: st.moves.filter((m) => !m.id.startsWith("keeper:")).map((m) => m.id) }, organize).catch(() => {});
    }
  } catch (e) {
    out.error = catalogErrorText(e, "cleanup-apply-plan", t);
  }
  runHistory.end(run, { counts: { done: out.applied, failed: out.failed, skipped: out.skipped }, error: out.error });
  return out;
}

/** Hands files to the audio converter: empty paths and repeats dropped; nothing happens without any. */
export function sendToAudioConvert(paths: readonly string[], navigate: ((path: string) => void) | undefined, note: string): void {
  const kept = [...new Set(paths.filter((p) => p.trim() !== ""))];
  if (kept.length === 0 || !navigate) return;
  writeConvertSourceHandoff({ paths: kept, replace: true, note });
  navigate("/audio/convert");
}
