// What the audio engine found while planning a batch, as the review shows it: the shared "Before you
// convert" notice, with the findings of the run's own processing settings first.
import { translateEn, type TranslationKey, type Translator } from "../../services/i18n";
import { useT } from "../../services/i18n-provider";
import type { FindingsNoticeProps } from "../../wizard/convert-flow/config";
import { FindingsPanel, readFindings, visibleFindings, type PlanFinding } from "../../wizard/findings-panel";
import type { ReviewRow } from "../../wizard/records";

export type AudioFinding = PlanFinding;

/** The loudness profiles as the processing notice names them: the texts `audio.findings.profile.<profile>`. */
const LOUDNESS_PROFILES: readonly string[] = ["streaming", "album", "voice"];

export interface ProcessingSettings {
  loudnessNormalize?: unknown;
  loudnessTargetLufs?: unknown;
  trimSilence?: unknown;
  /** Some planned row's source carries loop tags. */
  anySourceHasLoopTags: boolean;
}

/** What the run's processing settings will do to every output, as findings of the review (never stored). */
export function processingFindings({ loudnessNormalize, loudnessTargetLufs, trimSilence, anySourceHasLoopTags }: ProcessingSettings, t: Translator = translateEn): AudioFinding[] {
  const out: AudioFinding[] = [];
  const loudness = typeof loudnessNormalize === "string" && loudnessNormalize !== "off";
  const trimming = trimSilence === "edges";
  if (loudness) {
    const profile = LOUDNESS_PROFILES.includes(loudnessNormalize) ? t(`audio.findings.profile.${loudnessNormalize}` as TranslationKey) : loudnessNormalize;
    out.push({ severity: "info", code: "loudness-normalize-enabled", message: t("audio.findings.loudness", { profile, target: String(loudnessTargetLufs) }) });
  }
  if (trimming) out.push({ severity: "info", code: "trim-silence-enabled", message: t("audio.findings.trim") });
  if ((loudness || trimming) && anySourceHasLoopTags) out.push({ severity: "warning", code: "audio-process-loop-best-effort", message: t("audio.findings.loopTags") });
  return out;
}

export const anySourceHasLoopTags = (rows: readonly ReviewRow[]) => rows.some((r) => (r as { sourceHasLoopTags?: unknown }).sourceHasLoopTags === true);

/**
 * The review's notice: the processing findings first, then the engine's findings that are shown; the
 * conflict actions while outputs wait on a conflict, the folder action, and the answers to files that
 * will fail.
 */
export function AudioFindingsNotice({ findings, rows, mode, settings, pendingConflictCount, onDecideAllPending, onChangeOutputFolder, failuresAcknowledged, onAcknowledge, onDrop }: FindingsNoticeProps) {
  const t = useT();
  const processing = processingFindings({ ...settings, anySourceHasLoopTags: anySourceHasLoopTags(rows) }, t);
  const conflicts =
    pendingConflictCount > 0
      ? { onRenameAllConflicts: () => onDecideAllPending("rename"), onSkipAllConflicts: () => onDecideAllPending("skip"), onOverwriteAllConflicts: () => onDecideAllPending("overwrite") }
      : {};
  return (
    <FindingsPanel
      findings={[...processing, ...visibleFindings(readFindings(findings), rows, mode)]}
      rows={rows}
      pendingConflictCount={pendingConflictCount}
      {...conflicts}
      onChangeOutputFolder={onChangeOutputFolder}
      rowFailuresAcknowledged={failuresAcknowledged}
      onAcknowledgeRowFailures={onAcknowledge}
      onDropRowFailures={onDrop}
    />
  );
}
