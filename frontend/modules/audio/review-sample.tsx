// The review's sample of one planned output: the sample dialog of the audio controls over a review row.
// A quality change renders a new sample; once it plays, its encoding goes to the outputs the user chose
// (this file, its folder, every output of the format, or files left out of the batch for later).
import { useT } from "../../services/i18n-provider";
import { useEffect, useState } from "react";
import { useLatestSampleRequest } from "../../wizard/sample-request";
import { AUDIO_OUTPUT_FORMAT_LABELS } from "../../formats/formats.generated";
import { useAudioEngine } from "./audio-engine";
import type { SampleDialogProps } from "../../wizard/convert-flow/config";
import { applySampleEncoding, encodingScopeCounts, type EncodingApplyScope } from "../../wizard/overrides";
import type { ReviewRow } from "../../wizard/records";
import { SamplePreviewDialog, samplePreviewItem, samplePreviewRequest, type AudioEncodingSettings, type SamplePreviewAnswer } from "./controls";

/** A row with this encoding, or without one of its own for null. */
export function withEncoding(row: ReviewRow, encoding: unknown): ReviewRow {
  const { outputEncoding: _previous, ...rest } = row;
  return (encoding && typeof encoding === "object" ? { ...rest, outputEncoding: encoding } : rest) as ReviewRow;
}

export function AudioReviewSample(props: SampleDialogProps & { compress: boolean; fallbackQuality: number }) {
  const { row, rows, excludedPaths, overrides, onClose, onApply, compress, fallbackQuality } = props;
  const t = useT();
  const { client } = useAudioEngine(compress ? "compress" : "convert");
  const sample = useLatestSampleRequest<SamplePreviewAnswer>();
  const { answer: preview, isPreviewing, error } = sample;
  const [scope, setScope] = useState<EncodingApplyScope>("this-file");
  const [encoding, setEncoding] = useState<AudioEncodingSettings | null>(null);

  const request = async (target: ReviewRow, next: AudioEncodingSettings | null): Promise<SamplePreviewAnswer | null> => {
    if (!client) return null;
    const item = { ...samplePreviewItem(target.inputFile, target.outputFormat), outputQuality: fallbackQuality, ...(next ? { outputEncoding: next } : {}) };
    return sample.run(
      async () => await client.previewConversion(samplePreviewRequest(item)),
      (answer) => (answer?.result?.status === "failed" ? (answer.result.detail ?? t("audio.sample.notMade")) : null),
    );
  };

  // Each opened row starts with its own encoding and a first sample.
  const rowId = row?.id ?? null;
  useEffect(() => {
    sample.dismiss();
    setScope("this-file");
    if (!row) return;
    const own = (row.outputEncoding ?? null) as AudioEncodingSettings | null;
    setEncoding(own);
    void request(row, own);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rowId]);

  if (!row) return null;
  const commit = (next: AudioEncodingSettings | null) => {
    setEncoding(next);
    const applied = applySampleEncoding(rows, overrides, { row, scope, excludedPaths, encoding: next, patch: (r) => withEncoding(r, next) });
    onApply(applied.rows, applied.overrides);
  };
  const counts = encodingScopeCounts({ targetInputFile: row.inputFile, outputFormat: row.outputFormat, planRows: rows, excludedPaths });
  return (
    <SamplePreviewDialog
      open
      onClose={onClose}
      compress={compress}
      isPreviewing={isPreviewing}
      preview={preview}
      error={error}
      outputFormat={row.outputFormat}
      formatLabel={(AUDIO_OUTPUT_FORMAT_LABELS as Record<string, string>)[row.outputFormat] ?? row.outputFormat}
      encoding={encoding}
      fallbackQuality={fallbackQuality}
      applyScope={scope}
      applyScopeCounts={counts}
      hasOverride={encoding !== null}
      onApplyScopeChange={setScope}
      onEncodingChange={setEncoding}
      onRequestPreviewEncoding={(next) => request(row, next)}
      onCommitEncoding={commit}
      onUseSetupDefault={() => {
        commit(null);
        void request(row, null);
      }}
    />
  );
}
