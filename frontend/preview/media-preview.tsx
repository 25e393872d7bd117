// MediaPreview: one local file inside a page. Audio, video and pictures come straight from disk through
// the asset file scheme; formats the web view cannot show (or that fail) go to the caller's sidecar
// fallback; text is read up to a limit; every failure ends in a sentence and, with a reason, a guidance dialog.
import { useCallback, useEffect, useMemo, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { Badge } from "../kit/badge";
import { Button } from "../kit/button";
import { Spinner } from "../kit/controls";
import { mergeClassNames } from "../kit/utils";
import { convertFileSrc, isDesktopRuntime } from "../host/core";
import { base64ToBlob } from "../services/native";
import { detectPlatform, toUserErrorMessage } from "../services/errors";
import type { TranslationKey } from "../services/i18n";
import { useI18n } from "../services/i18n-provider";
import { AudioPlayer } from "./audio-player";
import { PictureZoomPreview } from "./picture-zoom-preview";
import { PreviewErrorRemedyDialog } from "./preview-error-dialog";
import { describePreviewError, type PreviewErrorRemedies } from "./preview-guidance";
import {
  TEXT_PREVIEW_LIMIT_BYTES,
  looksBinary,
  prefersEnginePreview,
  previewBaseName,
  previewExtension,
  resolvePreviewKind,
  type PreviewKind,
  type PreviewKindChoice,
} from "./preview-kind";
import { isAbortError } from "./waveform";

/** Resolves to a rendition of the file made by a sidecar; throws an abort error when the signal fires. */
export type PreviewFallbackLoader = (path: string, signal: AbortSignal) => Promise<{ base64: string; mimeType: string }>;

export type PreviewState = "native" | "loading-fallback" | "fallback" | "error";

export interface MediaPreviewProps {
  path: string;
  kind?: PreviewKindChoice;
  engineFallback?: PreviewFallbackLoader;
  compact?: boolean;
  className?: string;
  style?: CSSProperties;
  ariaLabel?: string;
  autoPlay?: boolean;
  allowSeek?: boolean;
  onStop?: () => void;
  requireModifierAtFit?: boolean;
  errorRemedies?: PreviewErrorRemedies;
  loadingMessage?: string;
}

const TEXT_LIMIT_KIB = TEXT_PREVIEW_LIMIT_BYTES / 1024;

/** The asset address of a local file, or "" where no desktop host can serve it. */
function assetUrlFor(path: string): string {
  if (!path || !isDesktopRuntime()) return "";
  try {
    return convertFileSrc(path, "asset");
  } catch {
    return "";
  }
}

function readFailure(path: string, status: number): Error {
  return new Error(status === 404 ? `File not found: ${path} (status 404)` : `Reading the file failed with status ${status}.`);
}

/** The first `limit` bytes of a response and whether the file went on past them. */
async function readHead(response: Response, limit: number): Promise<{ bytes: Uint8Array; truncated: boolean }> {
  const reader = response.body?.getReader();
  if (!reader) {
    const all = new Uint8Array(await response.arrayBuffer());
    return { bytes: all.subarray(0, limit), truncated: all.length > limit };
  }
  const chunks: Uint8Array[] = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    chunks.push(value);
    total += value.length;
    if (total > limit) {
      await reader.cancel().catch(() => undefined);
      break;
    }
  }
  const bytes = new Uint8Array(Math.min(total, limit));
  let at = 0;
  for (const chunk of chunks) {
    if (at >= bytes.length) break;
    const part = chunk.subarray(0, bytes.length - at);
    bytes.set(part, at);
    at += part.length;
  }
  return { bytes, truncated: total > limit };
}

/** Reads a text preview; errors carry the text the guidance is chosen from. */
export async function loadTextPreview(path: string, url: string, signal: AbortSignal): Promise<{ text: string; truncated: boolean }> {
  if (!url) throw new Error("Cannot read this file in the current environment.");
  const response = await fetch(url, { signal });
  if (!response.ok) throw readFailure(path, response.status);
  const { bytes, truncated } = await readHead(response, TEXT_PREVIEW_LIMIT_BYTES);
  const text = new TextDecoder("utf-8", { fatal: false }).decode(bytes);
  if (looksBinary(text)) throw new Error("This file looks binary; text preview skipped.");
  return { text, truncated };
}

/** After a native failure without a fallback: "File not found" when the file is gone, else no reason. */
async function missingFileText(path: string, url: string): Promise<string | null> {
  if (!url) return null;
  try {
    const response = await fetch(url, { method: "HEAD" });
    return response.status === 404 ? `File not found: ${path}` : null;
  } catch {
    return null;
  }
}

const loaderIds = new WeakMap<PreviewFallbackLoader, number>();
let nextLoaderId = 1;
function loaderKey(loader: PreviewFallbackLoader | undefined): number {
  if (!loader) return 0;
  let id = loaderIds.get(loader);
  if (id === undefined) {
    id = nextLoaderId++;
    loaderIds.set(loader, id);
  }
  return id;
}

/** Whether focus is in a text field, where a dialog opening by itself would take the user's keys. */
function typingInField(): boolean {
  const el = typeof document === "undefined" ? null : document.activeElement;
  if (!(el instanceof HTMLElement)) return false;
  if (el.isContentEditable || el instanceof HTMLTextAreaElement) return true;
  return el instanceof HTMLInputElement && !["button", "checkbox", "color", "file", "image", "radio", "range", "reset", "submit"].includes(el.type);
}

export function MediaPreview(props: MediaPreviewProps) {
  const kind = props.kind ?? "auto";
  // A new path, loader or kind starts from scratch: everything loaded for the old one is dropped.
  return <MediaPreviewBody key={`${loaderKey(props.engineFallback)}\u0000${kind}\u0000${props.path}`} {...props} kind={kind} />;
}

type Translate = ReturnType<typeof useI18n>["t"];

/**
 * What the preview shows and where it came from: the file from disk, a rendition from the fallback or
 * the text read from the file, or an error; a retry starts the chosen way again.
 */
function usePreviewLoad(path: string, kind: ReturnType<typeof resolvePreviewKind>, url: string, loader: PreviewFallbackLoader | undefined) {
  const needsFallback = !!loader && kind !== "text" && prefersEnginePreview(path);
  const startState = (): PreviewState => {
    if (kind === "text") return url ? "loading-fallback" : "error";
    if (needsFallback) return "loading-fallback";
    if (url) return "native";
    return loader ? "loading-fallback" : "error";
  };
  const [state, setState] = useState<PreviewState>(startState);
  const [errorText, setErrorText] = useState<string | null>(null);
  const [text, setText] = useState<{ text: string; truncated: boolean } | null>(null);
  const [rendition, setRendition] = useState<{ url: string; mimeType: string } | null>(null);
  const [attempt, setAttempt] = useState(0);
  const [dialogOpen, setDialogOpen] = useState(false);
  const objectUrl = useRef<string | null>(null);

  const fail = useCallback((message: string | null) => {
    setErrorText(message);
    setState("error");
    // The guidance opens by itself, but never over a field the user is typing into: a preview that
    // loads on its own (the first source of an output step) would take the keys meant for the field.
    if (message && !typingInField()) setDialogOpen(true);
  }, []);

  useEffect(
    () => () => {
      if (objectUrl.current) URL.revokeObjectURL(objectUrl.current);
      objectUrl.current = null;
    },
    [],
  );

  // Loads text or a rendition while the state asks for it; a change of state or a retry aborts it.
  useEffect(() => {
    if (state !== "loading-fallback" || kind === null || kind === "office") return;
    const controller = new AbortController();
    const { signal } = controller;
    const ignored = (error: unknown) => signal.aborted || isAbortError(error);
    if (kind === "text") {
      loadTextPreview(path, url, signal).then(
        (loaded) => {
          if (signal.aborted) return;
          setText(loaded);
          setState("fallback");
        },
        (error: unknown) => {
          if (ignored(error)) return;
          fail(toUserErrorMessage(error, "media-preview-text"));
        },
      );
    } else if (loader) {
      loader(path, signal).then(
        ({ base64, mimeType }) => {
          if (signal.aborted) return;
          // An answer that is no picture (no data, or data that is not base64) fails like any other.
          let made: string;
          try {
            made = URL.createObjectURL(base64ToBlob(base64, mimeType));
          } catch (error) {
            fail(toUserErrorMessage(error, "media-preview-fallback"));
            return;
          }
          if (objectUrl.current) URL.revokeObjectURL(objectUrl.current);
          objectUrl.current = made;
          setRendition({ url: made, mimeType });
          setState("fallback");
        },
        (error: unknown) => {
          if (!ignored(error)) fail(toUserErrorMessage(error, "media-preview-fallback"));
        },
      );
    } else {
      fail(null);
    }
    return () => controller.abort();
  }, [state, attempt, kind, path, url, loader, fail]);

  const nativeFailed = useCallback(() => {
    if (loader) {
      setState("loading-fallback");
      return;
    }
    setState("error");
    void missingFileText(path, url).then((missing) => {
      if (missing) fail(missing);
    });
  }, [loader, path, url, fail]);

  const retry = useCallback(() => {
    setDialogOpen(false);
    setErrorText(null);
    setText(null);
    setAttempt((n) => n + 1);
    // Without a fallback a picture, video or audio file is tried again from disk.
    setState(kind === "text" || loader ? "loading-fallback" : url ? "native" : "error");
  }, [kind, loader, url]);

  return { state, errorText, text, rendition, attempt, dialogOpen, setDialogOpen, fail, nativeFailed, retry };
}

function MediaPreviewBody({
  path,
  kind: kindChoice = "auto",
  engineFallback,
  compact = false,
  className,
  style,
  ariaLabel,
  autoPlay = false,
  allowSeek = true,
  onStop,
  requireModifierAtFit = true,
  errorRemedies,
  loadingMessage,
}: MediaPreviewProps) {
  const { t } = useI18n();
  const kind = resolvePreviewKind(path, kindChoice);
  const url = useMemo(() => assetUrlFor(path), [path]);
  const baseName = previewBaseName(path);
  const loader = engineFallback;
  const { state, errorText, text, rendition, attempt, dialogOpen, setDialogOpen, fail, nativeFailed, retry } = usePreviewLoad(path, kind, url, loader);

  const platform = detectPlatform().kind;
  const guidance = useMemo(() => (errorText !== null ? describePreviewError(errorText, platform, t) : null), [errorText, platform, t]);
  const label = ariaLabel ?? t("preview.ariaLabel", { name: baseName });
  const groupClass = mergeClassNames(
    "media-preview",
    compact && "media-preview--compact",
    kind === "text" && "media-preview--text",
    "ph-no-capture",
    className,
  );

  if (kind === null || kind === "office") {
    return (
      <div role="group" aria-label={label} data-kind={kind ?? "none"} data-state="error" className={groupClass} style={style}>
        <p className="media-preview__notice">{kind === "office" ? t("preview.office") : t("preview.noKind")}</p>
      </div>
    );
  }

  const player = { kind, baseName, compact, allowSeek, autoPlay, onStop, requireModifierAtFit };
  let body: ReactNode = null;
  if (state === "loading-fallback") {
    body = (
      <div className="media-preview__loading" role="status">
        <Spinner aria-hidden="true" aria-label={undefined} />
        <span className="whitespace-pre-line">{loadingMessage ?? (kind === "text" ? t("preview.loadingText") : t("preview.decoding"))}</span>
        {kind === "audio" && onStop ? (
          <Button size="xs" variant="outline" onClick={onStop}>
            {t("preview.stop")}
          </Button>
        ) : null}
      </div>
    );
  } else if (state === "error") {
    const line = guidance ? guidance.title : loader || kind === "text" ? t("preview.failed") : t("preview.unavailableFormat");
    const canRetry = !!loader || kind === "text" || guidance !== null;
    body = (
      <div className="media-preview__error" role="alert">
        <span className="media-preview__error-text" title={errorText ?? undefined}>
          {line}
        </span>
        {guidance ? (
          <Button size="xs" variant="outline" onClick={() => setDialogOpen(true)}>
            {t("preview.whatToDo")}
          </Button>
        ) : null}
        {canRetry ? (
          <Button size="xs" variant="outline" onClick={retry}>
            {t("preview.retry")}
          </Button>
        ) : null}
      </div>
    );
  } else if (state === "fallback" && kind === "text" && text) {
    body = (
      <>
        {text.truncated ? <PreviewBadge compact={compact} t={t} textKey="preview.badge.textLimit" titleKey="preview.badge.textLimitTitle" values={{ size: TEXT_LIMIT_KIB }} /> : null}
        <pre className="media-preview__text" tabIndex={0}>
          {text.text}
        </pre>
      </>
    );
  } else if (state === "fallback" && rendition) {
    body = <PreviewRendition {...player} isMidi={previewExtension(path) === "mid" || previewExtension(path) === "midi"} src={rendition.url} t={t} onError={() => fail(null)} />;
  } else if (state === "native") {
    body = <PreviewFromDisk key={attempt} {...player} src={url} onError={nativeFailed} />;
  }

  return (
    <div role="group" aria-label={label} data-kind={kind} data-state={state} className={groupClass} style={style}>
      {body}
      {guidance ? (
        <PreviewErrorRemedyDialog
          open={dialogOpen}
          onOpenChange={setDialogOpen}
          guidance={guidance}
          fileName={path}
          onRetry={retry}
          remedy={errorRemedies?.[guidance.kind]}
          remedyResetKey={attempt}
        />
      ) : null}
    </div>
  );
}

interface PreviewBadgeProps {
  compact: boolean;
  t: Translate;
  textKey: TranslationKey;
  titleKey: TranslationKey;
  values?: Record<string, number>;
}

/** A note on what is shown (a rendition, a cut text); a compact preview has no room for it. */
function PreviewBadge({ compact, t, textKey, titleKey, values }: PreviewBadgeProps) {
  if (compact) return null;
  return (
    <Badge variant="secondary" className="media-preview__badge" title={t(titleKey)}>
      {t(textKey, values)}
    </Badge>
  );
}

interface PreviewPlayerProps {
  kind: Exclude<PreviewKind, "office">;
  baseName: string;
  src: string;
  compact: boolean;
  allowSeek: boolean;
  autoPlay: boolean;
  onStop?: () => void;
  requireModifierAtFit: boolean;
  onError: () => void;
}

/** The fallback's rendition: the audio played, a video's still, a picture; each says it was made. */
function PreviewRendition({ kind, baseName, src, compact, allowSeek, autoPlay, onStop, requireModifierAtFit, onError, isMidi, t }: PreviewPlayerProps & { isMidi: boolean; t: Translate }) {
  if (kind === "audio") {
    return (
      <>
        <AudioPlayer src={src} allowSeek={allowSeek} autoPlay={autoPlay} compact={compact} onStop={onStop} onError={onError} />
        {isMidi ? (
          <PreviewBadge compact={compact} t={t} textKey="preview.badge.midi" titleKey="preview.badge.midiTitle" />
        ) : (
          <PreviewBadge compact={compact} t={t} textKey="preview.badge.generated" titleKey="preview.badge.generatedPlayTitle" />
        )}
      </>
    );
  }
  if (kind === "video") {
    return (
      <>
        <img className="media-preview__still" src={src} alt={baseName} onError={onError} />
        <PreviewBadge compact={compact} t={t} textKey="preview.badge.generated" titleKey="preview.badge.generatedPlayTitle" />
      </>
    );
  }
  return (
    <>
      <PictureZoomPreview src={src} alt={baseName} requireModifierAtFit={requireModifierAtFit} onError={onError} />
      <PreviewBadge compact={compact} t={t} textKey="preview.badge.generated" titleKey="preview.badge.generatedShowTitle" />
    </>
  );
}

/** The file itself from disk; each retry makes the player anew. */
function PreviewFromDisk({ kind, baseName, src, compact, allowSeek, autoPlay, onStop, requireModifierAtFit, onError }: PreviewPlayerProps) {
  if (kind === "audio") return <AudioPlayer src={src} allowSeek={allowSeek} autoPlay={autoPlay} compact={compact} onStop={onStop} onError={onError} />;
  if (kind === "video") {
    return <video className="media-preview__video" src={src} controls playsInline preload={autoPlay ? "auto" : "metadata"} autoPlay={autoPlay} onError={onError} />;
  }
  return <PictureZoomPreview src={src} alt={baseName} requireModifierAtFit={requireModifierAtFit} onError={onError} />;
}
