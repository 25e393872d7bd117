// The review's sample of one planned video: about four seconds of the source encoded with the row's
// target, beside the same stretch of the source; the scrubber over the source picks where the sample
// starts. A newer sample supersedes (and cancels) the one being encoded.
import { useEffect, useMemo, useRef, useState } from "react";
import { Button } from "../../kit/button";
import { Spinner } from "../../kit/controls";
import { Dialog, DialogDescription, DialogFooter, DialogHeader, DialogPanel, DialogPopup, DialogTitle } from "../../kit/dialog";
import { PathLink } from "../../kit/page-components";
import { toUserErrorMessage } from "../../services/errors";
import { useT } from "../../services/i18n-provider";
import { base64ToBlob } from "../../services/native";
import type { SampleDialogProps } from "../../wizard/convert-flow/config";
import type { VideoScreenClient } from "./client";
import type { VideoInput, VideoPlanRow } from "./answers";
import { codecsForContainer, isVideoContainer, type VideoCodec, type VideoTarget } from "./formats";
import { formatSampleBytes } from "./humanize";
import { VideoScrubber, type ReadThumbnail } from "./scrubber";

export interface VideoPreviewVariant {
  status?: string;
  label?: string;
  detail?: string;
  thumbBase64?: string;
  thumbMimeType?: string;
  playbackBase64?: string;
  playbackMimeType?: string;
  bytes?: number;
  estimatedFullBytes?: number;
  width?: number;
  height?: number;
  bitrateKbps?: number;
  encodeMs?: number;
  encoderUsed?: string;
  warnings?: string[];
  encodedPath?: string;
}
export interface VideoPreviewResult {
  sourceAtSeconds?: number;
  sourceThumbBase64?: string;
  sourceThumbMimeType?: string;
  sourcePlaybackBase64?: string;
  sourcePlaybackMimeType?: string;
  warnings?: string[];
  variants?: VideoPreviewVariant[];
}

/** The preview request of a row's sample; compress encodes into the source's own container. */
export function videoPreviewRequest(input: VideoInput, target: VideoTarget, outputDir: string, atSeconds: number, mode: "convert" | "compress") {
  let variant = { id: target.id, label: target.label, outputContainer: target.outputContainer, videoCodec: target.videoCodec, resize: target.resize, audio: target.audio, subtitles: target.subtitles, metadata: target.metadata, webOptimize: target.webOptimize };
  const own = String(input.container ?? "");
  if (mode === "compress" && isVideoContainer(own) && codecsForContainer(own).length > 0) {
    const codecs = codecsForContainer(own);
    const codec = codecs.includes(target.videoCodec.codec as VideoCodec) ? target.videoCodec.codec : codecs[0];
    variant = { ...variant, outputContainer: own, videoCodec: { ...target.videoCodec, codec } };
  }
  return { plan: { input, outputDir, atSeconds, previewSeconds: 4, mode: "clip", conflict: "overwrite", variants: [variant] } };
}

/** A still of the file's first frame from the engine, for a player that cannot decode the file. */
export function videoStillFallback(send: VideoScreenClient["send"]) {
  return async (path: string, signal: AbortSignal): Promise<{ base64: string; mimeType: string }> => {
    if (signal.aborted) throw Object.assign(new Error("aborted"), { name: "AbortError" });
    const frame = await send("read_thumbnail", { path, atSeconds: 0, maxSize: 480 });
    return { base64: frame.base64 ?? "", mimeType: frame.mimeType ?? "image/jpeg" };
  };
}

const dataUrl = (base64?: string, mime?: string) => (base64 && mime ? `data:${mime};base64,${base64}` : null);

/** An object address for a clip, released when the clip changes or the dialog goes. */
function useClipUrl(base64?: string, mime?: string): string | null {
  const url = useMemo(() => (base64 && mime ? URL.createObjectURL(base64ToBlob(base64, mime)) : null), [base64, mime]);
  useEffect(() => () => void (url && URL.revokeObjectURL(url)), [url]);
  return url;
}

export interface VideoReviewSampleProps extends SampleDialogProps {
  send: VideoScreenClient["send"];
  outputPath: string;
  mode: "convert" | "compress";
}

export function VideoReviewSample({ row, onClose, send, outputPath, mode }: VideoReviewSampleProps) {
  const t = useT();
  const [result, setResult] = useState<VideoPreviewResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [at, setAt] = useState(0);
  const token = useRef(0);
  // Whether an encode of this dialog is in flight: only then is there anything to cancel (a cancel sent
  // without one could reach the engine after the next sample has started and stop that one instead).
  const running = useRef(false);
  const planned = row?.videoRow as VideoPlanRow | undefined;
  const target = row?.videoTarget as VideoTarget | undefined;
  const readThumbnail = useMemo<ReadThumbnail>(() => (r) => send("read_thumbnail", r), [send]);

  const encode = async (seconds: number) => {
    if (!planned || !target) return;
    const mine = ++token.current;
    setAt(seconds);
    setBusy(true);
    setError(null);
    // The superseded encode is stopped first: a cancel that reached the engine later would stop this one.
    if (running.current) await send("cancel_preview", {}).catch(() => undefined);
    if (mine !== token.current) return;
    running.current = true;
    try {
      const answer = await send("preview_encode", videoPreviewRequest(planned.input, target, outputPath, seconds, mode));
      if (mine === token.current) setResult(answer);
    } catch (e) {
      if (mine === token.current) setError(toUserErrorMessage(e));
    } finally {
      if (mine === token.current) {
        running.current = false;
        setBusy(false);
      }
    }
  };
  const rowId = row?.id ?? null;
  useEffect(() => {
    setResult(null);
    setError(null);
    if (rowId) void encode(0);
    return () => {
      token.current += 1;
      if (running.current) void send("cancel_preview", {}).catch(() => undefined);
      running.current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rowId]);

  const variants = result?.variants ?? [];
  const shown = variants.find((v) => v.status === "completed") ?? variants[0] ?? null;
  const sourceClip = useClipUrl(result?.sourcePlaybackBase64, result?.sourcePlaybackMimeType);
  const variantClip = useClipUrl(shown?.playbackBase64, shown?.playbackMimeType);
  if (!row) return null;
  const sourceStill = dataUrl(result?.sourceThumbBase64, result?.sourceThumbMimeType);
  const variantStill = dataUrl(shown?.thumbBase64, shown?.thumbMimeType);
  const duration = Number(planned?.input.durationSeconds) || 0;
  const facts: [string, React.ReactNode][] = [];
  if (shown) {
    if (shown.bytes !== undefined) facts.push([t("video.sample.snippetSize"), `${formatSampleBytes(shown.bytes)}${shown.estimatedFullBytes !== undefined ? ` · ${t("video.sample.fullFile", { size: formatSampleBytes(shown.estimatedFullBytes) })}` : ""}`]);
    if (shown.width && shown.height) facts.push([t("video.sample.dimensions"), `${shown.width}×${shown.height}px`]);
    if (shown.bitrateKbps !== undefined) facts.push([t("video.sample.bitrate"), `${Math.round(shown.bitrateKbps)} kbps`]);
    if (shown.encodeMs !== undefined) facts.push([t("video.sample.encodeTime"), t("video.sample.encodeTimeValue", { ms: shown.encodeMs })]);
    if (shown.encoderUsed) facts.push([t("video.sample.encoder"), shown.encoderUsed]);
    if (shown.warnings?.length) facts.push([t("video.sample.warnings"), shown.warnings.join(" · ")]);
    if (result?.warnings?.length) facts.push([t("video.sample.planWarnings"), result.warnings.join(" · ")]);
    if (shown.encodedPath) facts.push([t("video.sample.file"), <PathLink key="p" path={shown.encodedPath} />]);
  }
  return (
    <Dialog open onOpenChange={(open) => !open && onClose()}>
      <DialogPopup className="max-w-4xl">
        <DialogHeader>
          <DialogTitle>{t("video.sample.title")}</DialogTitle>
          <DialogDescription>{t("video.sample.description")}</DialogDescription>
        </DialogHeader>
        <DialogPanel>
          <div className="grid gap-3">
            {duration > 0 ? (
              <VideoScrubber
                inputPath={row.inputFile}
                durationSeconds={duration}
                initialSeconds={at}
                disabled={busy}
                readThumbnail={readThumbnail}
                container={planned?.input.container}
                codec={(planned?.input.videoStreams?.[0] as { codec?: string } | undefined)?.codec}
                actions={[{ id: "re-encode", label: busy ? t("video.sample.encoding") : t("video.sample.update"), title: t("video.sample.updateTitle"), variant: "primary", onClick: (seconds) => void encode(seconds) }]}
              />
            ) : null}
            {busy || result ? (
              <p className="video-note flex items-center gap-2" role="status" aria-hidden={!busy}>
                {busy ? <Spinner /> : null}
                {busy ? t(result ? "video.sample.updatingSample" : "video.sample.encodingSample") : null}
              </p>
            ) : null}
            {error ? (
              <p className="video-error" role="alert">
                {error}
              </p>
            ) : null}
            {result ? (
              <div className="grid gap-3 md:grid-cols-2">
                <section aria-label={t("video.sample.original")}>
                  <h3 className="text-sm font-medium">{t("video.sample.original")}</h3>
                  {sourceClip ? <video src={sourceClip} controls playsInline preload="auto" poster={sourceStill ?? undefined} className="w-full" /> : sourceStill ? <img src={sourceStill} alt={t("video.sample.originalAlt")} className="w-full" /> : <p className="video-note">{t("video.sample.rendering")}</p>}
                </section>
                <section aria-label={t("video.sample.withSettings")}>
                  <h3 className="text-sm font-medium">{t("video.sample.withSettings")} {shown?.label ? <span className="video-note">({shown.label})</span> : null}</h3>
                  {variantClip ? (
                    <>
                      <video src={variantClip} controls playsInline preload="auto" autoPlay poster={variantStill ?? undefined} className="w-full" />
                      <p className="video-note">{t("video.sample.remuxNote")}</p>
                    </>
                  ) : variantStill ? (
                    <img src={variantStill} alt={t("video.sample.encodedAlt")} className="w-full" />
                  ) : (
                    <p className="video-note">{shown?.status === "failed" ? (shown.detail ?? t("video.sample.failed")) : t("video.sample.noImage")}</p>
                  )}
                </section>
              </div>
            ) : null}
            {facts.length > 0 ? (
              <dl className="grid grid-cols-[auto_1fr] gap-x-4 gap-y-1 text-sm ph-no-capture">
                {facts.map(([k, v]) => (
                  <div key={k} className="contents">
                    <dt className="text-muted-foreground">{k}</dt>
                    <dd>{v}</dd>
                  </div>
                ))}
              </dl>
            ) : null}
          </div>
        </DialogPanel>
        <DialogFooter>
          <Button variant="outline" onClick={onClose}>
            {t("video.sample.close")}
          </Button>
        </DialogFooter>
      </DialogPopup>
    </Dialog>
  );
}
