// A sample of one picture as the settings would encode it: the original beside a sample encode with
// linked zoom and pan, its size and encode time, and the quality of the sample's format. Two forms:
// - the review's dialog over one planned row: a released slider asks for a new sample; only one request
//   runs at a time and only the newest waiting quality is asked next, and a quality becomes the setting
//   of the outputs the user chose only once its sample came back and no newer one waits;
// - the output step's inline panel: the user picks the file and the format to sample (Compress: among
//   the types in the batch, each sampled on a file of its type; Convert: among the output formats, on
//   any file); the sample follows every change of the settings, a moment after it.
import { useEffect, useMemo, useRef, useState } from "react";
import { Button } from "../../kit/button";
import { Dialog, DialogDescription, DialogFooter, DialogHeader, DialogPanel, DialogPopup, DialogTitle } from "../../kit/dialog";
import { FITTED_LINKED_VIEW, PictureZoomPreview, type LinkedZoomView } from "../../preview";
import { translateEn, type Translator } from "../../services/i18n";
import { useT } from "../../services/i18n-provider";
import { EncodingApplyToSelect } from "../../wizard/apply-to-select";
import type { SampleDialogProps } from "../../wizard/convert-flow/config";
import {
  applySampleEncoding,
  encodingFolderKey,
  encodingOverrideKey,
  encodingScopeCounts,
  removeOverridesForFormat,
  setOverridesForPaths,
  type EncodingApplyCounts,
  type EncodingApplyScope,
  type OverrideMap,
} from "../../wizard/overrides";
import { PreviewFilePicker } from "../../wizard/preview-file-picker";
import { useLatestWinsPreviewRequest } from "../../wizard/preview-queue";
import { useLatestSampleRequest } from "../../wizard/sample-request";
import type { ReviewRow } from "../../wizard/records";
import { withPictureEncoding } from "./convert-config";
import type { PicturePreviewAnswer } from "./answers";
import type { PictureEngineClient } from "./convert-engine";
import { PictureEncodingRows } from "./encoding-rows";
import {
  formatsWithQualityControl,
  isPictureFormat,
  normalizePictureEncoding,
  PICTURE_EXTENSION_FORMATS,
  pictureFormatLabel,
  resolvePictureEncoding,
  type PictureAdvancedSettings,
  type PictureEncoding,
} from "./formats";

/** The engine commands the dialog uses. */
export type PicturePreviewClient = Pick<PictureEngineClient, "send">;

const dataUrl = (mime: string, base64: string) => `data:${mime};base64,${base64}`;

/** The statistics under the compare panes. */
export function previewStats(answer: PicturePreviewAnswer, natural: { width: number; height: number } | null, t: Translator = translateEn): { label: string; value: string }[] {
  const out = `${answer.outputWidth}×${answer.outputHeight}px`;
  const stats = [
    { label: t("pictures.preview.dimensions"), value: natural ? `${natural.width}×${natural.height}px → ${out}` : out },
    { label: t("pictures.preview.size"), value: `${Math.round(answer.inputBytes / 1024)} KB → ${Math.round(answer.outputBytes / 1024)} KB` },
    { label: t("pictures.preview.time"), value: t("pictures.preview.timeValue", { ms: answer.durationMs }) },
  ];
  if (answer.warnings && answer.warnings.length > 0) stats.push({ label: t("pictures.preview.warnings"), value: answer.warnings.join(" · ") });
  return stats;
}

/** What a sample of `path` as `format` asks the engine, with the settings of the setup. */
function sampleRequest(input: { path: string }, format: string, encoding: PictureEncoding, advanced: PictureAdvancedSettings) {
  return {
    input,
    outputFormat: format,
    resize: advanced.resize,
    quality: encoding,
    metadata: advanced.metadata,
    watermark: advanced.watermark,
    color: advanced.color,
    autoRotate: advanced.autoRotate,
    previewMaxPx: 1600,
  };
}

/** The original picture of a source, read once per path; a read for a path left behind is dropped. */
function useOriginal(client: PicturePreviewClient, sourcePath: string | null) {
  const [original, setOriginal] = useState<{ src: string; width: number; height: number } | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    setOriginal(null);
    setFailed(false);
    if (!sourcePath) return;
    let live = true;
    client
      .send("read_thumbnail", { path: sourcePath, maxSize: 1600 })
      .then((thumb) => {
        if (live) setOriginal({ src: dataUrl(thumb.mimeType, thumb.base64), width: thumb.width, height: thumb.height });
      })
      .catch(() => {
        if (live) setFailed(true);
      });
    return () => {
      live = false;
    };
  }, [sourcePath, client]);
  return { original, failed };
}

/** The two panes (original and sample) with their shared zoom, and the sample's statistics. */
function ComparePanes({ preview, original, originalFailed, natural, label, statsFirst }: {
  preview: PicturePreviewAnswer;
  original: { src: string } | null;
  originalFailed: boolean;
  natural: { width: number; height: number } | null;
  label: string;
  statsFirst: boolean;
}) {
  const t = useT();
  const [view, setView] = useState<LinkedZoomView>(FITTED_LINKED_VIEW);
  const stats = (
    <dl className="pictures-preview__stats">
      {previewStats(preview, natural, t).map((s) => (
        <div key={s.label}>
          <dt>{s.label}</dt>
          <dd>{s.value}</dd>
        </div>
      ))}
    </dl>
  );
  return (
    <>
      {statsFirst ? stats : null}
      <div className="pictures-preview__panes">
        <figure className="pictures-preview__pane">
          <figcaption>{t("pictures.preview.original")}</figcaption>
          {original ? (
            <PictureZoomPreview src={original.src} alt={t("pictures.preview.originalAlt")} linkedView={view} onLinkedViewChange={setView} />
          ) : (
            <p className="text-sm text-muted-foreground">{t(originalFailed ? "pictures.preview.originalFailed" : "pictures.preview.rendering")}</p>
          )}
        </figure>
        <figure className="pictures-preview__pane">
          <figcaption>{t("pictures.preview.as", { format: label })}</figcaption>
          <PictureZoomPreview src={dataUrl(preview.mimeType, preview.base64)} alt={t("pictures.preview.sampleAs", { format: label })} linkedView={view} onLinkedViewChange={setView} />
        </figure>
      </div>
      <div className="pictures-preview__zoom text-xs text-muted-foreground">
        <span>{t("pictures.preview.zoomHint")}</span>
        <span>{Math.round(view.scale * 100)}%</span>
        <Button size="xs" variant="outline" disabled={view.scale <= 1} onClick={() => setView(FITTED_LINKED_VIEW)}>
          {t("pictures.preview.resetView")}
        </Button>
      </div>
      {statsFirst ? null : stats}
    </>
  );
}

const naturalSize = (original: { width: number; height: number } | null, info: { width?: number; height?: number } | undefined) =>
  original && original.width > 0 && original.height > 0 ? original : info?.width && info?.height ? { width: info.width, height: info.height } : null;

export interface PicturePreviewDialogProps extends SampleDialogProps {
  client: PicturePreviewClient;
  advanced: PictureAdvancedSettings;
}

/**
 * The sample's encoding: the quality of its one format, the way back to the setup's default, the outputs
 * a quality applies to, and a note while a new sample is made. `onChange` follows the slider, `onCommit`
 * takes a released quality.
 */
function SampleEncoding({ heading, format, quality, busy, useDefault, onChange, onCommit, scope, counts, formatLabel, onScopeChange, surface }: {
  heading: string;
  format: string;
  quality: PictureEncoding;
  busy: boolean;
  useDefault: { shown: boolean; disabled: boolean; onClick: () => void };
  onChange: (encoding: PictureEncoding) => void;
  onCommit: (encoding: PictureEncoding) => void;
  scope: EncodingApplyScope;
  counts: EncodingApplyCounts;
  formatLabel: string;
  onScopeChange: (scope: EncodingApplyScope) => void;
  surface?: "review" | "setup";
}) {
  const t = useT();
  return (
    <div className="pictures-preview__encoding">
      <div className="pictures-preview__encoding-head">
        <span className="text-sm font-medium">{heading}</span>
        {useDefault.shown ? (
          <Button size="xs" variant="outline" disabled={useDefault.disabled} onClick={useDefault.onClick}>
            {t("pictures.preview.useDefault")}
          </Button>
        ) : null}
      </div>
      <PictureEncodingRows
        outputFormats={[format]}
        singleFormat={format}
        idPrefix="preview-pictures-quality"
        qualityByFormat={{ [format]: quality }}
        onFormatEncodingChange={(_f, e) => onChange(e)}
        onFormatEncodingCommit={(_f, e) => onCommit(e)}
      />
      <EncodingApplyToSelect value={scope} counts={counts} formatLabel={formatLabel} onValueChange={onScopeChange} surface={surface} />
      <p className="text-xs text-muted-foreground" aria-live="polite" hidden={!busy}>
        {t("pictures.preview.reencoding")}
      </p>
    </div>
  );
}

export function PicturePreviewDialog({ row, rows, excludedPaths, overrides, onClose, onApply, client, advanced }: PicturePreviewDialogProps) {
  const t = useT();
  // A row of a format the picture engine does not write has no sample: it is never made as a JPEG instead.
  const unsupported = !!row && !isPictureFormat(row.outputFormat);
  const format = row && isPictureFormat(row.outputFormat) ? row.outputFormat : "jpeg";
  const setupDefault = resolvePictureEncoding(format, advanced.qualityByFormat);
  const [quality, setQuality] = useState<PictureEncoding>(setupDefault);
  const [hasOverride, setHasOverride] = useState(false);
  const [scope, setScope] = useState<EncodingApplyScope>("this-file");
  const sample = useLatestSampleRequest<PicturePreviewAnswer>();
  const { answer: preview, isPreviewing, error } = sample;
  // The rows as they are when a quality lands (the review may have moved on while a sample was made).
  const latest = useRef({ rows, overrides, scope });
  latest.current = { rows, overrides, scope };

  const request = (target: ReviewRow, encoding: PictureEncoding) =>
    sample.run(() =>
      unsupported
        ? Promise.reject(new Error("Unsupported output format for preview."))
        : client.send("preview_conversion", sampleRequest((target.input as { path: string } | undefined) ?? { path: target.inputFile }, format, encoding, advanced)),
    );

  const apply = (encoding: PictureEncoding | null) => {
    if (!row) return;
    const { rows: current, overrides: parked, scope: chosen } = latest.current;
    const applied = applySampleEncoding(current, parked, { row, scope: chosen, excludedPaths, encoding, patch: (r) => withPictureEncoding(r, encoding) });
    onApply(applied.rows, applied.overrides);
    setHasOverride(encoding !== null);
  };

  const queue = useLatestWinsPreviewRequest<PictureEncoding>({
    request: async (encoding) => (row ? (await request(row, encoding)) !== null : false),
    onCommitted: (encoding) => apply(encoding),
  });

  // Each opened row starts with its own quality (else the setup's), a first sample and the fitted view.
  const rowId = row?.id ?? null;
  useEffect(() => {
    sample.dismiss();
    setScope("this-file");
    queue.cancelQueued();
    if (!row) return;
    const own = (row.quality as PictureEncoding | undefined) ?? null;
    const start = own ?? setupDefault;
    setQuality(start);
    setHasOverride(own !== null);
    void request(row, start);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rowId]);

  const { original, failed: originalFailed } = useOriginal(client, row?.inputFile ?? null);

  if (!row) return null;
  const busy = isPreviewing || queue.isQueuedPreviewing;
  const close = () => {
    queue.cancelQueued();
    sample.dismiss();
    onClose();
  };
  const counts = encodingScopeCounts({ targetInputFile: row.inputFile, outputFormat: row.outputFormat, planRows: rows, excludedPaths });
  const label = pictureFormatLabel(format);
  const natural = naturalSize(original, row.input as { width?: number; height?: number } | undefined);
  const encodingBlock = (
    <SampleEncoding
      heading={t("pictures.encoding")}
      format={format}
      quality={quality}
      busy={busy}
      useDefault={{
        shown: true,
        disabled: !hasOverride || busy,
        onClick: () => {
          queue.cancelQueued();
          setQuality(setupDefault);
          void request(row, setupDefault);
          apply(null);
        },
      }}
      onChange={setQuality}
      onCommit={(e) => {
        setQuality(e);
        queue.enqueue(e);
      }}
      scope={scope}
      counts={counts}
      formatLabel={label}
      onScopeChange={setScope}
    />
  );
  return (
    <Dialog open onOpenChange={(next: boolean) => (next ? undefined : close())}>
      <DialogPopup className="pictures-preview preview-dialog">
        <DialogHeader>
          <DialogTitle>{t("pictures.preview.title")}</DialogTitle>
          <DialogDescription>
            {t("pictures.preview.description")}
          </DialogDescription>
        </DialogHeader>
        <DialogPanel>
          <div className="flex flex-col gap-4">
            {encodingBlock}
            {isPreviewing && !preview ? <p className="text-sm text-muted-foreground">{t("pictures.preview.encodingSample")}</p> : null}
            {error ? (
              <p role="alert" className="text-sm text-destructive-foreground">
                {error}
              </p>
            ) : null}
            {preview ? <ComparePanes key={row.inputFile} preview={preview} original={original} originalFailed={originalFailed} natural={natural} label={label} statsFirst={false} /> : null}
          </div>
        </DialogPanel>
        <DialogFooter>
          <Button variant="outline" onClick={close}>
            {t("pictures.preview.close")}
          </Button>
        </DialogFooter>
      </DialogPopup>
    </Dialog>
  );
}

// --- The output step's inline sample ------------------------------------------------------------------

/** A file's picture type by its extension, or null for one the module does not read. */
export function pictureTypeOf(path: string): string | null {
  const dot = path.lastIndexOf(".");
  const slash = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  if (dot <= slash) return null;
  const format = (PICTURE_EXTENSION_FORMATS as Readonly<Record<string, string>>)[path.slice(dot + 1).toLowerCase()];
  return format && isPictureFormat(format) ? format : null;
}

/** The types of the batch that have a quality control, in the order their first file comes. */
export function qualityTypesOfFiles(files: readonly string[]): string[] {
  const seen: string[] = [];
  for (const f of files) {
    const type = pictureTypeOf(f);
    if (type && !seen.includes(type)) seen.push(type);
  }
  return formatsWithQualityControl(seen);
}

/** The type a Compress preview samples: the user's choice while the batch has it, else the first. */
export const compressPreviewType = (choices: readonly string[], chosen: string | null) => (chosen && choices.includes(chosen) ? chosen : (choices[0] ?? null));

/** A quality the user settles on in the inline preview, with the file and type it was made on. */
export interface InlineQualityTarget {
  format: string;
  inputFile: string;
}

/**
 * Where a quality settled on in the inline preview goes, before any plan exists: "this file" and "folder"
 * are kept for those files (they reach the planned rows), every wider scope becomes the type's setting.
 */
export function applyInlinePreviewEncoding(
  parked: OverrideMap,
  options: { scope: EncodingApplyScope; inputFile: string; outputFormat: string; matchingInputFiles: readonly string[]; encoding: PictureEncoding | null },
): { parked: Map<string, unknown>; shared: PictureEncoding | null } {
  const { scope, inputFile, outputFormat, matchingInputFiles, encoding } = options;
  if (scope === "this-file") return { parked: setOverridesForPaths(parked, { paths: [inputFile], outputFormat, encoding }), shared: null };
  if (scope === "folder") {
    const folder = encodingFolderKey(inputFile);
    const paths = matchingInputFiles.filter((p) => encodingFolderKey(p) === folder);
    return { parked: setOverridesForPaths(parked, { paths: paths.length ? paths : [inputFile], outputFormat, encoding }), shared: null };
  }
  if (encoding === null) return { parked: setOverridesForPaths(parked, { paths: matchingInputFiles, outputFormat, encoding: null }), shared: null };
  return { parked: removeOverridesForFormat(parked, outputFormat), shared: encoding };
}

export interface PictureInlinePreviewProps {
  client: PicturePreviewClient;
  advanced: PictureAdvancedSettings;
  /** Compress samples each type on files of that type; Convert samples any file as an output format. */
  compress: boolean;
  /** How many output formats the batch writes (Convert's description names the sampled one among them). */
  outputFormatCount?: number;
  /** Whether any source was added (the panel then waits for included files rather than for sources). */
  hasSources: boolean;
  /** The included source files. */
  files: readonly string[];
  /** The formats to sample, and the one sampled. */
  choices: readonly string[];
  format: string;
  onFormatChange: (format: string) => void;
  /** Encodings kept for single files (file and type to encoding). */
  parked: OverrideMap;
  onParkedChange: (parked: Map<string, unknown>) => void;
  /** Makes an encoding the type's setting for the whole batch. */
  onSharedEncoding: (format: string, encoding: PictureEncoding) => void;
}

/** How long the settings must stay still before a new sample is asked for. */
export const INLINE_SAMPLE_DELAY_MS = 320;

/** The inline panel's description: what it samples, and whether its quality may reach other files. */
export function inlinePreviewDescription(options: { compress: boolean; label: string; outputFormatCount: number; withChoice: boolean }, t: Translator = translateEn): string {
  const { compress, label, outputFormatCount, withChoice } = options;
  if (compress) return t(withChoice ? "pictures.preview.inlineCompress" : "pictures.preview.inlineCompressOne");
  if (outputFormatCount > 1) return t(withChoice ? "pictures.preview.inlineMany" : "pictures.preview.inlineManyOne", { label, formats: outputFormatCount });
  return t(withChoice ? "pictures.preview.inlineSingle" : "pictures.preview.inlineSingleOne", { label });
}

export function PictureInlinePreview({ client, advanced, compress, outputFormatCount = 1, hasSources, files, choices, format, onFormatChange, parked, onParkedChange, onSharedEncoding }: PictureInlinePreviewProps) {
  const t = useT();
  const previewFiles = useMemo(() => (compress ? files.filter((f) => pictureTypeOf(f) === format) : [...files]), [files, format, compress]);
  const [chosenFile, setChosenFile] = useState<string | null>(null);
  const file = chosenFile && previewFiles.includes(chosenFile) ? chosenFile : (previewFiles[0] ?? null);
  const [scope, setScope] = useState<EncodingApplyScope>("all");
  const [hasOverride, setHasOverride] = useState(false);
  const [pending, setPending] = useState<PictureEncoding | null>(null);
  const sample = useLatestSampleRequest<PicturePreviewAnswer>();
  const { answer: preview, isPreviewing, error } = sample;

  const own = file ? parked.get(encodingOverrideKey(file, format)) : undefined;
  const settled = own && typeof own === "object" ? normalizePictureEncoding(format, own as PictureEncoding) : resolvePictureEncoding(format, advanced.qualityByFormat);
  const quality = pending ?? settled;
  useEffect(() => setPending(null), [file, format]);
  useEffect(() => setHasOverride(own !== undefined), [own]);

  // A new sample a moment after the file, the type or any setting that shapes it last changed.
  const key = JSON.stringify([file, format, settled, advanced.resize, advanced.metadata, advanced.watermark, advanced.color, advanced.autoRotate]);
  const live = useRef({ settled, advanced });
  live.current = { settled, advanced };
  useEffect(() => {
    if (!file || pending) return;
    const timer = setTimeout(() => {
      const { settled: encoding, advanced: settings } = live.current;
      void sample.run(() => client.send("preview_conversion", sampleRequest({ path: file }, format, encoding, settings)));
    }, INLINE_SAMPLE_DELAY_MS);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, pending === null]);
  // The sample shown belongs to its file and type; a panel that goes away drops what is under way.
  useEffect(() => sample.dismiss(), [file, format, sample.dismiss]);
  useEffect(() => () => sample.dismiss(), [sample.dismiss]);

  const { original, failed: originalFailed } = useOriginal(client, file);

  const counts = file
    ? encodingScopeCounts({ targetInputFile: file, outputFormat: format, planRows: previewFiles.map((p) => ({ id: p, inputFile: p, outputFormat: format })), excludedPaths: [] })
    : { thisFile: 1, folder: 1, selected: 1, unselected: 0, all: 1 };
  const label = pictureFormatLabel(format);
  const settle = (encoding: PictureEncoding | null, target: InlineQualityTarget, chosen: EncodingApplyScope) => {
    const next = applyInlinePreviewEncoding(parked, { scope: chosen, inputFile: target.inputFile, outputFormat: target.format, matchingInputFiles: previewFiles, encoding });
    onParkedChange(next.parked);
    if (next.shared) onSharedEncoding(target.format, next.shared);
  };
  const withChoice = counts.selected > 1 || counts.unselected > 0;
  const busy = isPreviewing || pending !== null;
  return (
    <section className="pictures-preview pictures-preview--inline output-preview-panel" aria-label={t("pictures.preview.heading")}>
      <h3 className="setup-output__label">{t("pictures.preview.heading")}</h3>
      <p className="text-sm text-muted-foreground">{inlinePreviewDescription({ compress, label, outputFormatCount, withChoice }, t)}</p>
      {files.length === 0 ? (
        <p className="text-sm text-muted-foreground">{t(hasSources ? "pictures.preview.notReady" : "pictures.preview.addImages")}</p>
      ) : (
        <div className="flex flex-col gap-4">
          <div className="pictures-preview__toolbar">
            <div className="output-preview-panel__field">
              <label htmlFor="pictures-preview-file">{t("pictures.preview.file")}</label>
              <PreviewFilePicker id="pictures-preview-file" files={previewFiles} value={file} onValueChange={setChosenFile} />
            </div>
            {choices.length > 1 ? (
              <div className="output-preview-panel__field">
                <label htmlFor="pictures-preview-type">{t(compress ? "pictures.preview.type" : "pictures.preview.format")}</label>
                <select
                  id="pictures-preview-type"
                  className="pictures-select"
                  aria-label={t(compress ? "pictures.preview.typeName" : "pictures.preview.formatName")}
                  value={format}
                  onChange={(e) => {
                    if (choices.includes(e.target.value)) onFormatChange(e.target.value);
                  }}
                >
                  {choices.map((c) => (
                    <option key={c} value={c}>
                      {pictureFormatLabel(c)}
                    </option>
                  ))}
                </select>
              </div>
            ) : null}
          </div>
          {!preview ? <p className="text-sm text-muted-foreground">{t(busy ? "pictures.preview.encodingSample" : "pictures.preview.pickFile")}</p> : null}
          <SampleEncoding
            heading={t("pictures.preview.quality")}
            format={format}
            quality={quality}
            busy={busy}
            useDefault={{
              shown: hasOverride && !!file,
              disabled: busy,
              onClick: () => {
                if (!file) return;
                settle(null, { format, inputFile: file }, "this-file");
                setHasOverride(false);
              },
            }}
            onChange={setPending}
            onCommit={(e) => {
              setPending(null);
              if (!file) return;
              settle(e, { format, inputFile: file }, scope);
              setHasOverride(scope === "this-file");
            }}
            scope={scope}
            counts={counts}
            formatLabel={label}
            onScopeChange={setScope}
            surface="setup"
          />
          {error ? (
            <p role="alert" className="text-sm text-destructive-foreground">
              {error}
            </p>
          ) : null}
          {preview && file ? (
            <ComparePanes key={file} preview={preview} original={original} originalFailed={originalFailed} natural={naturalSize(original, undefined)} label={label} statsFirst={true} />
          ) : null}
        </div>
      )}
    </section>
  );
}
