// What the audio engine found while planning a batch, as the review shows it: the shared "Before you
// convert" notice, with the findings of the run's own processing settings first.
import type { FindingsNoticeProps } from "../../wizard/convert-flow/config";
import { FindingsPanel, readFindings, visibleFindings, type PlanFinding } from "../../wizard/findings-panel";
import type { ReviewRow } from "../../wizard/records";

export type AudioFinding = PlanFinding;

/** The loudness profiles as the processing notice names them. */
export const LOUDNESS_PROFILE_LABELS: Readonly<Record<string, string>> = {
  streaming: "Streaming (\u221214 LUFS)",
  album: "Album (\u221216 LUFS)",
  voice: "Voice (\u221216 LUFS)",
};

export interface ProcessingSettings {
  loudnessNormalize?: unknown;
  loudnessTargetLufs?: unknown;
  trimSilence?: unknown;
  /** Some planned row's source carries loop tags. */
  anySourceHasLoopTags: boolean;
}

/** What the run's processing settings will do to every output, as findings of the review (never stored). */
export function processingFindings({ loudnessNormalize, loudnessTargetLufs, trimSilence, anySourceHasLoopTags }: ProcessingSettings): AudioFinding[] {
  const out: AudioFinding[] = [];
  const loudness = typeof loudnessNormalize === "string" && loudnessNormalize !== "off";
  const trimming = trimSilence === "edges";
  if (loudness) {
    const label = LOUDNESS_PROFILE_LABELS[loudnessNormalize] ?? loudnessNormalize;
    out.push({ severity: "info", code: "loudness-normalize-enabled", message: `Make levels consistent is on (${label}, ${String(loudnessTargetLufs)} LUFS). Audio will be re-encoded to that target.` });
  }
  if (trimming) out.push({ severity: "info", code: "trim-silence-enabled", message: "Cut quiet starts and ends is on. Leading and trailing silence will be removed." });
  if ((loudness || trimming) && anySourceHasLoopTags)
    out.push({ severity: "warning", code: "audio-process-loop-best-effort", message: "Loop tags will be preserved when possible, but sample-accurate loops after re-encode are best-effort." });
  return out;
}

export const anySourceHasLoopTags = (rows: readonly ReviewRow[]) => rows.some((r) => (r as { sourceHasLoopTags?: unknown }).sourceHasLoopTags === true);

/**
 * The review's notice: the processing findings first, then the engine's findings that are shown; the
 * conflict actions while outputs wait on a conflict, the folder action, and the answers to files that
 * will fail.
 */
export function AudioFindingsNotice({ findings, rows, mode, settings, pendingConflictCount, onDecideAllPending, onChangeOutputFolder, failuresAcknowledged, onAcknowledge, onDrop }: FindingsNoticeProps) {
  const processing = processingFindings({ ...settings, anySourceHasLoopTags: anySourceHasLoopTags(rows) });
  const conflicts =
    pendingConflictCount > 0
      ? { onRenameAllConflicts: () => onDecideAllPending("rename"), onSkipAllConflicts: () => onDecideAllPending("skip"), onOverwriteAllConflicts: () => onDecideAllPending("overwrite") }
      : {};
  return (
    <FindingsPanel
      findings={[...processing, ...visibleFindings(readFindings(findings), rows, mode)]}
      pendingConflictCount={pendingConflictCount}
      {...conflicts}
      onChangeOutputFolder={onChangeOutputFolder}
      rowFailuresAcknowledged={failuresAcknowledged}
      onAcknowledgeRowFailures={onAcknowledge}
      onDropRowFailures={onDrop}
    />
  );
}
