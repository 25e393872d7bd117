// The sample preview: a few seconds of one file encoded with the current output settings, a quality
// slider that re-encodes the sample (the newest change wins) and the source-against-sample compare.
// Two variants: a dialog (the review step's sample of one planned output) and an inline section of the
// output step, which picks the file to preview itself.
//
// A sample never touches the real output or the source: the engine renders it into a private
// temporary folder, and the item this page sends names no output path at all.
import { useEffect, useId, useRef, useState } from "react";
import { Alert, AlertDescription } from "../../../kit/alert";
import { Badge } from "../../../kit/badge";
import { Button } from "../../../kit/button";
import { Dialog, DialogDescription, DialogFooter, DialogHeader, DialogPanel, DialogPopup, DialogTitle } from "../../../kit/dialog";
import { Slider } from "../../../kit/slider";
import { useT } from "../../../services/i18n-provider";
import { useAudioEngine } from "../audio-engine";
import { compressFormatForInput } from "../output-formats";
import { EncodingApplyToSelect } from "../../../wizard/apply-to-select";
import type { EncodingApplyCounts, EncodingApplyScope } from "../../../wizard/overrides";
import { PreviewFilePicker } from "../../../wizard/preview-file-picker";
import { useLatestWinsPreviewRequest } from "../../../wizard/preview-queue";
import type { SamplePreviewAnswer } from "./compare";
import {
  clampQualityLevel,
  directValueDomain,
  effectiveQualityValue,
  formatQualityLevel,
  defaultAudioEncoding,
  encodingCapabilityFor,
  isQualityLevelOnStep,
  isValueInDomain,
  qualitySliderRange,
  qualityStepFor,
  snapToDomain,
  usesVorbisQualityScale,
  type AudioEncodingSettings,
} from "./encoding";
import { PreviewComparePanel } from "./preview-compare";

/** The sample item of one file: its input and the format to hear; never an output path. */
export function samplePreviewItem(inputFile: string, outputFormat: string): { inputFile: string; outputFormat: string } {
  return { inputFile, outputFormat };
}

/** The engine request of a sample: three seconds, with the encoded audio in the answer. */
export function samplePreviewRequest<I extends { inputFile: string; outputFormat: string }>(item: I) {
  return { item, includeAudio: true, audioDurationSeconds: 3 };
}

const succeeded = (answer: SamplePreviewAnswer | null | undefined) => !!answer && answer.result?.status !== "failed";

/** The inline variant's file list and the flow operations it uses. */
export interface SamplePreviewFilePicker {
  /** The files that may be previewed, in source order (included, passing the MIDI filter). */
  files: readonly string[];
  /** Changes whenever an output or processing setting that the sample depends on changes. */
  settingsKey: string;
  previewItem(item: { inputFile: string; outputFormat: string }): Promise<SamplePreviewAnswer | null>;
  dismissPreview(): void;
}

export interface SamplePreviewDialogProps {
  variant?: "dialog" | "inline";
  open?: boolean;
  onClose?: () => void;
  filePicker?: SamplePreviewFilePicker;
  compress?: boolean;
  isPreviewing: boolean;
  preview: SamplePreviewAnswer | null;
  error?: string | null;
  outputFormat: string;
  formatLabel: string;
  encoding?: AudioEncodingSettings | null;
  fallbackQuality: number;
  applyScope: EncodingApplyScope;
  applyScopeCounts: EncodingApplyCounts;
  hasOverride: boolean;
  onApplyScopeChange(scope: EncodingApplyScope): void;
  onEncodingChange(encoding: AudioEncodingSettings): void;
  onRequestPreviewEncoding(encoding: AudioEncodingSettings): Promise<SamplePreviewAnswer | null>;
  onCommitEncoding(encoding: AudioEncodingSettings): void;
  onUseSetupDefault(): void;
}

function baseEncoding(format: string, encoding: AudioEncodingSettings | null | undefined, fallbackQuality: number): AudioEncodingSettings {
  return encoding ?? defaultAudioEncoding(format, fallbackQuality);
}

function QualityBlock(props: SamplePreviewDialogProps & { format: string; previewing: boolean; enqueue(e: AudioEncodingSettings): void; cancelQueued(): void }) {
  const { format, encoding, fallbackQuality, previewing } = props;
  const t = useT();
  const committed = effectiveQualityValue(format, encoding, fallbackQuality);
  const [dragging, setDragging] = useState<number | null>(null);
  useEffect(() => setDragging(null), [committed]);
  const labelId = useId();
  if (!encodingCapabilityFor(format)) return null;
  const range = qualitySliderRange(format);
  const shown = dragging ?? committed;

  /** The change a slider value stands for, or null when the value is not one the format takes. */
  const changeFor = (value: number): { shown: number; encoding: AudioEncodingSettings } | null => {
    const base = baseEncoding(format, encoding, fallbackQuality);
    if (usesVorbisQualityScale(format)) {
      const domain = directValueDomain(format, base.rateControl);
      if (!domain) return null;
      const snapped = snapToDomain(domain, value);
      if (!isValueInDomain(domain, snapped)) return null;
      return { shown: snapped, encoding: { ...base, useDirectValue: true, directValue: snapped } };
    }
    const step = qualityStepFor(format);
    if (!isQualityLevelOnStep(value, step)) return null;
    const level = clampQualityLevel(value, step);
    return { shown: level, encoding: { ...base, useDirectValue: false, qualityLevel: level } };
  };
  const commit = (value: number) => {
    const change = changeFor(value);
    if (!change) return;
    setDragging(null);
    props.onEncodingChange(change.encoding);
    const e = change.encoding;
    const domain = directValueDomain(format, e.rateControl);
    const valid = !e.useDirectValue || (domain !== null && isValueInDomain(domain, e.directValue));
    if (valid && (props.variant ?? "dialog") === "dialog") props.enqueue(e);
  };
  const first = (v: number | readonly number[]) => (Array.isArray(v) ? (v as number[])[0] : (v as number));

  return (
    <div className="audio-sample__quality">
      <div className="flex items-center gap-2">
        <span id={labelId} className="text-sm font-medium">
          {t("audio.sample.quality")}
        </span>
        <Badge variant="secondary">{formatQualityLevel(shown)}</Badge>
        <Button
          size="sm"
          variant="ghost"
          className="ms-auto"
          disabled={!props.hasOverride || previewing}
          onClick={() => {
            setDragging(null);
            props.cancelQueued();
            props.onUseSetupDefault();
          }}
        >
          {t("audio.sample.useDefault")}
        </Button>
      </div>
      <Slider
        aria-label={t("audio.sample.qualityLabel")}
        min={range.min}
        max={range.max}
        step={range.step}
        value={shown}
        onValueChange={(v: number | readonly number[]) => {
          const change = changeFor(first(v));
          if (change) setDragging(change.shown);
        }}
        onValueCommitted={(v: number | readonly number[]) => commit(first(v))}
      />
      <EncodingApplyToSelect value={props.applyScope} counts={props.applyScopeCounts} formatLabel={props.formatLabel} onValueChange={props.onApplyScopeChange} />
      <p role="status" className="text-xs text-muted-foreground" data-active={previewing ? "true" : undefined}>
        {previewing ? t("audio.sample.reencoding") : ""}
      </p>
    </div>
  );
}

export function SamplePreviewDialog(props: SamplePreviewDialogProps) {
  const { variant = "dialog", open = false, onClose, filePicker, compress = false, outputFormat, preview, error } = props;
  const t = useT();
  const { client } = useAudioEngine();
  const queue = useLatestWinsPreviewRequest<AudioEncodingSettings>({
    request: async (encoding) => succeeded(await props.onRequestPreviewEncoding(encoding)),
    onCommitted: (encoding) => props.onCommitEncoding(encoding),
  });
  const previewing = props.isPreviewing || queue.isQueuedPreviewing;

  const files = filePicker?.files ?? [];
  const [picked, setPicked] = useState<string | null>(null);
  const chosen = picked !== null && files.includes(picked) ? picked : (files[0] ?? null);
  const format = compress && chosen ? (compressFormatForInput(chosen) ?? outputFormat) : outputFormat;

  // Inline: a new file, format or setting renders a new sample.
  const picker = useRef(filePicker);
  picker.current = filePicker;
  useEffect(() => {
    if (variant !== "inline" || !chosen || !client || !picker.current) return;
    void picker.current.previewItem(samplePreviewItem(chosen, format));
  }, [variant, chosen, client, format, filePicker?.settingsKey]);
  useEffect(() => (variant === "inline" ? () => picker.current?.dismissPreview() : undefined), [variant]);

  const source = variant === "inline" ? chosen : (preview?.result?.inputFile ?? null);
  const body = (
    <>
      <QualityBlock {...props} format={format} previewing={previewing} enqueue={queue.enqueue} cancelQueued={queue.cancelQueued} />
      {error ? (
        <Alert variant="error" role="alert">
          <AlertDescription>{error}</AlertDescription>
        </Alert>
      ) : null}
      <PreviewComparePanel sourcePath={source} preview={preview} isPreviewing={previewing} />
    </>
  );

  if (variant === "inline") {
    return (
      <section aria-label={t("audio.sample.preview")} className="audio-sample audio-sample--inline preview-dialog">
        <h3 className="font-semibold">{t("audio.sample.preview")}</h3>
        {files.length === 0 ? (
          <p className="text-sm text-muted-foreground">{t("audio.sample.noFiles")}</p>
        ) : (
          <>
            <p className="text-sm text-muted-foreground">
              {t(compress ? "audio.sample.hintCompress" : "audio.sample.hintConvert")}
            </p>
            <label className="flex flex-col gap-1 text-sm">
              {t("audio.sample.file")}
              <PreviewFilePicker files={files} value={chosen} onValueChange={setPicked} />
            </label>
            {body}
          </>
        )}
      </section>
    );
  }

  const close = () => {
    queue.cancelQueued();
    onClose?.();
  };
  return (
    <Dialog open={open} onOpenChange={(next: boolean) => (next ? undefined : close())}>
      <DialogPopup className="audio-sample preview-dialog">
        <DialogHeader>
          <DialogTitle>Sample preview</DialogTitle>
          <DialogDescription>Original file and encoded sample with your current settings, aligned for comparison.</DialogDescription>
        </DialogHeader>
        <DialogPanel>
          <div className="flex flex-col gap-4">{body}</div>
        </DialogPanel>
        <DialogFooter>
          <Button variant="outline" onClick={close}>
            Close
          </Button>
        </DialogFooter>
      </DialogPopup>
    </Dialog>
  );
}

