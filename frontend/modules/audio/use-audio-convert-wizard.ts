// What the audio convert wizard does beside the shared flow: it takes files handed over by another
// module, scans again when junk folders are skipped or not, keeps Compress on every format, asks about
// loop tags for a row's sample, and remembers the folders a run used.
import { useEffect, useMemo, useRef } from "react";
import { CLEARED_RUN_STATE } from "../../flows/run-state";
import type { Translator } from "../../services/i18n";
import type { ConvertFlow } from "../../wizard/convert-flow/use-convert-flow";
import type { ConvertQualityControl } from "../../wizard/mode";
import { takeConvertSourceHandoff, type ConvertSourceHandoff } from "../../wizard/overrides";
import type { ReviewRow } from "../../wizard/records";
import { sourceEntry } from "../../wizard/sources";
import { COMPRESS_OUTPUT_FORMATS } from "./convert-config";
import type { AudioEngineApi } from "./audio-engine";
import { applyLoopTagAnswer, probeLoopTagsForReviewRow } from "./loop-tags";
import { useAudioConvertSettings, useAudioRecentItems } from "./settings/hooks";
import { convertSourcePath } from "./source-panels";

export type AudioOperation = "convert" | "compress";

/**
 * Files handed over by another module become the wizard's sources (replacing them when the hand-off
 * says so) and the wizard opens on its source step with the hand-off's note.
 */
export function receiveSourceHandoff(handoff: ConvertSourceHandoff | null, flow: Pick<ConvertFlow, "addSources" | "state">): void {
  if (!handoff || handoff.paths.length === 0) return;
  if (handoff.replace) flow.state.setMany({ ...CLEARED_RUN_STATE, sourceEntries: [], folderScans: {}, excludedSourceFilePaths: [], refusedInputs: [] });
  flow.addSources(
    handoff.paths.map((path) => sourceEntry("file", path)),
    handoff.replace ? { handedOver: true } : {},
  );
  const n = handoff.paths.length;
  flow.state.setMany({ step: "setup-source", sourcePickerNote: handoff.note ?? `${n.toLocaleString()} ${n === 1 ? "file" : "files"} loaded for convert.` });
}

/** The wizard's own effects on its flow; answers the convert settings they read. */
export function useAudioFlowEffects(operation: AudioOperation, client: AudioEngineApi, flow: ConvertFlow) {
  // Files another module handed over ("Send keepers to Audio Convert") arrive once, as the sources.
  const { addSources, state: flowStore } = flow;
  useEffect(() => {
    if (operation !== "convert") return;
    receiveSourceHandoff(takeConvertSourceHandoff(), { addSources, state: flowStore });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Whether junk folders are skipped changes what a folder holds: every source folder is scanned again.
  const convertSettings = useAudioConvertSettings();
  const skipJunk = convertSettings.settings.skipJunkDirectories;
  const scannedWithSkipJunk = useRef(skipJunk);
  useEffect(() => {
    if (scannedWithSkipJunk.current === skipJunk) return;
    scannedWithSkipJunk.current = skipJunk;
    flowStore.setMany({ folderScans: {} });
  }, [skipJunk, flowStore]);

  // Compress writes each file in its own format: the batch offers every format and the engine picks.
  const { outputFormats, setOutputFormats } = flow;
  useEffect(() => {
    if (operation === "compress" && outputFormats.join() !== COMPRESS_OUTPUT_FORMATS.join()) setOutputFormats(COMPRESS_OUTPUT_FORMATS);
  }, [operation, outputFormats, setOutputFormats]);

  // Opening a row's sample asks whether its source carries loop tags its format would lose.
  const { sampleRow, state: flowState, setReviewRows } = flow;
  useEffect(() => {
    if (!sampleRow || sampleRow.decision === "skip") return;
    let live = true;
    void probeLoopTagsForReviewRow(client, sampleRow).then((has) => {
      if (!live || has === null) return;
      const findings = flowState.get("prepareFindings") as unknown;
      const applied = applyLoopTagAnswer(sampleRow.inputFile, has, flowState.get("reviewRows") as ReviewRow[], Array.isArray(findings) ? findings : []);
      setReviewRows(applied.rows);
      flowState.setMany({ prepareFindings: applied.findings });
    });
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sampleRow?.id]);

  return convertSettings;
}

/** The folders a run reads from and writes to are remembered once it starts, and offered again. */
export function useRememberedRunFolders(flow: ConvertFlow) {
  const recent = useAudioRecentItems();
  const remember = useRef(recent.remember);
  remember.current = recent.remember;
  const ran = flow.step === "progress" || flow.step === "results";
  const ranFrom = convertSourcePath(flow.sourceEntries);
  const ranTo = flow.outputPath.trim();
  useEffect(() => {
    if (!ran) return;
    if (ranFrom) remember.current("convert-input", ranFrom);
    if (ranTo) remember.current("convert-output", ranTo);
  }, [ran, ranFrom, ranTo]);
  return recent;
}

/** Compress's one quality for the whole batch (none for Convert). */
export function useCompressQuality(operation: AudioOperation, level: number, setPresetExtras: ConvertFlow["setPresetExtras"], t: Translator) {
  return useMemo<ConvertQualityControl | undefined>(
    () =>
      operation === "compress"
        ? {
            value: level,
            min: 1,
            max: 10,
            step: 1,
            suffix: "/10",
            description: t("audio.compressQualityHelp"),
            onChange: (value) => setPresetExtras((current) => ({ ...current, outputQuality: value })),
          }
        : undefined,
    [operation, level, setPresetExtras, t],
  );
}
