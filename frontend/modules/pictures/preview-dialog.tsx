// The review's sample of one planned picture: the original beside a sample encode with linked zoom and
// pan, its size and encode time, and the quality of the sample's format. A released slider asks for a
// new sample; only one request runs at a time and only the newest waiting quality is asked next, and a
// quality becomes the setting of the outputs the user chose only once its sample came back and no newer
// one waits.
import { useEffect, useRef, useState } from "react";
import { Button } from "../../kit/button";
import { Dialog, DialogDescription, DialogFooter, DialogHeader, DialogPanel, DialogPopup, DialogTitle } from "../../kit/dialog";
import { FITTED_LINKED_VIEW, PictureZoomPreview, type LinkedZoomView } from "../../preview";
import { toUserErrorMessage } from "../../services/errors";
import { translateEn, type Translator } from "../../services/i18n";
import { useT } from "../../services/i18n-provider";
import { EncodingApplyToSelect } from "../../wizard/apply-to-select";
import type { SampleDialogProps } from "../../wizard/convert-flow/config";
import { applyScopedPatch, deferOverridesForExcluded, encodingFolderKey, encodingScopeAlias, encodingScopeCounts, type EncodingApplyScope } from "../../wizard/overrides";
import { useLatestWinsPreviewRequest } from "../../wizard/preview-queue";
import type { ReviewRow } from "../../wizard/records";
import { withPictureEncoding } from "./convert-config";
import { PictureEncodingRows } from "./encoding-rows";
import { isPictureFormat, pictureFormatLabel, resolvePictureEncoding, type PictureAdvancedSettings, type PictureEncoding } from "./formats";

export interface PicturePreviewAnswer {
  mimeType: string;
  base64: string;
  outputWidth: number;
  outputHeight: number;
  inputBytes: number;
  outputBytes: number;
  durationMs: number;
  warnings?: string[];
}

/** The engine commands the dialog uses. */
export interface PicturePreviewClient {
  send(command: string, payload: unknown): Promise<unknown>;
}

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

export interface PicturePreviewDialogProps extends SampleDialogProps {
  client: PicturePreviewClient;
  advanced: PictureAdvancedSettings;
}

export function PicturePreviewDialog({ row, rows, excludedPaths, overrides, onClose, onApply, client, advanced }: PicturePreviewDialogProps) {
  const t = useT();
  const format = row && isPictureFormat(row.outputFormat) ? row.outputFormat : "jpeg";
  const setupDefault = resolvePictureEncoding(format, advanced.qualityByFormat);
  const [quality, setQuality] = useState<PictureEncoding>(setupDefault);
  const [hasOverride, setHasOverride] = useState(false);
  const [scope, setScope] = useState<EncodingApplyScope>("this-file");
  const [preview, setPreview] = useState<PicturePreviewAnswer | null>(null);
  const [isPreviewing, setPreviewing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [original, setOriginal] = useState<{ src: string; width: number; height: number } | null>(null);
  const [originalError, setOriginalError] = useState(false);
  const [view, setView] = useState<LinkedZoomView>(FITTED_LINKED_VIEW);
  const generation = useRef(0);
  // The rows as they are when a quality lands (the review may have moved on while a sample was made).
  const latest = useRef({ rows, overrides, scope });
  latest.current = { rows, overrides, scope };

  const request = async (target: ReviewRow, encoding: PictureEncoding): Promise<PicturePreviewAnswer | null> => {
    const mine = ++generation.current;
    setPreviewing(true);
    setError(null);
    try {
      const answer = (await client.send("preview_conversion", {
        input: (target.input as object | undefined) ?? { path: target.inputFile },
        outputFormat: format,
        resize: advanced.resize,
        quality: encoding,
        metadata: advanced.metadata,
        watermark: advanced.watermark,
        color: advanced.color,
        autoRotate: advanced.autoRotate,
        previewMaxPx: 1600,
      })) as PicturePreviewAnswer;
      if (mine !== generation.current) return null;
      setPreview(answer);
      return answer;
    } catch (e) {
      if (mine === generation.current) setError(toUserErrorMessage(e));
      return null;
    } finally {
      if (mine === generation.current) setPreviewing(false);
    }
  };

  const apply = (encoding: PictureEncoding | null) => {
    if (!row) return;
    const { rows: current, overrides: parked, scope: chosen } = latest.current;
    const folderKey = encodingFolderKey(row.inputFile);
    const patched = applyScopedPatch(current, { scope: encodingScopeAlias(chosen), rowId: row.id, outputFormat: row.outputFormat, folderKey, patch: (r) => withPictureEncoding(r, encoding) });
    const deferred = deferOverridesForExcluded(parked, { scope: chosen, targetInputFile: row.inputFile, excludedPaths, outputFormat: row.outputFormat, encoding, folderKey });
    onApply(patched, deferred);
    setHasOverride(encoding !== null);
  };

  const queue = useLatestWinsPreviewRequest<PictureEncoding>({
    request: async (encoding) => (row ? (await request(row, encoding)) !== null : false),
    onCommitted: (encoding) => apply(encoding),
  });

  // Each opened row starts with its own quality (else the setup's), a first sample and the fitted view.
  const rowId = row?.id ?? null;
  useEffect(() => {
    setPreview(null);
    setError(null);
    setScope("this-file");
    setView(FITTED_LINKED_VIEW);
    queue.cancelQueued();
    if (!row) {
      generation.current += 1;
      return;
    }
    const own = (row.quality as PictureEncoding | undefined) ?? null;
    const start = own ?? setupDefault;
    setQuality(start);
    setHasOverride(own !== null);
    void request(row, start);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rowId]);

  // The original, read once per source.
  const sourcePath = row?.inputFile ?? null;
  useEffect(() => {
    setOriginal(null);
    setOriginalError(false);
    if (!sourcePath) return;
    let live = true;
    client
      .send("read_thumbnail", { path: sourcePath, maxSize: 1600 })
      .then((t) => {
        const thumb = t as { mimeType: string; base64: string; width: number; height: number };
        if (live) setOriginal({ src: dataUrl(thumb.mimeType, thumb.base64), width: thumb.width, height: thumb.height });
      })
      .catch(() => {
        if (live) setOriginalError(true);
      });
    return () => {
      live = false;
    };
  }, [sourcePath, client]);

  if (!row) return null;
  const busy = isPreviewing || queue.isQueuedPreviewing;
  const close = () => {
    queue.cancelQueued();
    generation.current += 1;
    onClose();
  };
  const counts = encodingScopeCounts({ targetInputFile: row.inputFile, outputFormat: row.outputFormat, planRows: rows, excludedPaths });
  const label = pictureFormatLabel(format);
  const inputInfo = row.input as { width?: number; height?: number } | undefined;
  const natural = original && original.width > 0 && original.height > 0 ? original : inputInfo?.width && inputInfo?.height ? { width: inputInfo.width, height: inputInfo.height } : null;
  const encodingBlock = (
    <div className="pictures-preview__encoding">
      <div className="pictures-preview__encoding-head">
        <span className="text-sm font-medium">{t("pictures.encoding")}</span>
        <Button
          size="xs"
          variant="outline"
          disabled={!hasOverride || busy}
          onClick={() => {
            queue.cancelQueued();
            setQuality(setupDefault);
            void request(row, setupDefault);
            apply(null);
          }}
        >
          {t("pictures.preview.useDefault")}
        </Button>
      </div>
      <PictureEncodingRows
        outputFormats={[format]}
        singleFormat={format}
        idPrefix="preview-pictures-quality"
        qualityByFormat={{ [format]: quality }}
        onFormatEncodingChange={(_f, e) => setQuality(e)}
        onFormatEncodingCommit={(_f, e) => {
          setQuality(e);
          queue.enqueue(e);
        }}
      />
      <EncodingApplyToSelect value={scope} counts={counts} formatLabel={label} onValueChange={setScope} />
      <p className="text-xs text-muted-foreground" aria-live="polite" hidden={!busy}>
        {t("pictures.preview.reencoding")}
      </p>
    </div>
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
            {preview ? (
              <>
                <div className="pictures-preview__panes">
                  <figure className="pictures-preview__pane">
                    <figcaption>{t("pictures.preview.original")}</figcaption>
                    {original ? (
                      <PictureZoomPreview src={original.src} alt={t("pictures.preview.originalAlt")} linkedView={view} onLinkedViewChange={setView} />
                    ) : (
                      <p className="text-sm text-muted-foreground">{t(originalError ? "pictures.preview.originalFailed" : "pictures.preview.rendering")}</p>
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
                <dl className="pictures-preview__stats">
                  {previewStats(preview, natural, t).map((s) => (
                    <div key={s.label}>
                      <dt>{s.label}</dt>
                      <dd>{s.value}</dd>
                    </div>
                  ))}
                </dl>
              </>
            ) : null}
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
