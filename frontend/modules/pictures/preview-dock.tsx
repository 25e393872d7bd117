// Source previews for the pictures screens: a Preview button beside each source file shows it in one dock
// below the list (one picture at a time). Where the web view cannot show the file (a RAW photo, a PSD),
// the dock shows the engine's rendition of it instead.
import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";
import { Button } from "../../kit/button";
import { MediaPreview, type PreviewFallbackLoader } from "../../preview";
import { useT } from "../../services/i18n-provider";

interface PicturePreviewValue {
  /** The one picture shown in the dock, or null. */
  path: string | null;
  play: (path: string) => void;
  stop: () => void;
}

const PicturePreviewContext = createContext<PicturePreviewValue | null>(null);

export function usePicturePreview(): PicturePreviewValue {
  const value = useContext(PicturePreviewContext);
  if (!value) throw new Error("PicturePreviewProvider required");
  return value;
}

type ThumbnailSend = (command: "read_thumbnail", payload: { path: string; maxSize: number }) => Promise<{ mimeType: string; base64: string }>;

/** The engine's rendition of a picture the web view cannot show, at most `maxSize` pixels on its long edge. */
export function pictureThumbnailFallback(send: ThumbnailSend, maxSize = 480): PreviewFallbackLoader {
  return async (path, signal) => {
    if (signal.aborted) throw Object.assign(new Error("aborted"), { name: "AbortError" });
    const thumb = await send("read_thumbnail", { path, maxSize });
    return { mimeType: thumb.mimeType, base64: thumb.base64 };
  };
}

export function PicturePreviewDock({ path, compact = true, onStop, fallback }: { path: string; compact?: boolean; onStop: () => void; fallback: PreviewFallbackLoader }) {
  return <MediaPreview path={path} kind="image" compact={compact} autoPlay onStop={onStop} engineFallback={fallback} />;
}

/** Holds the dock: what it wraps may show one picture in it at a time. */
export function PicturePreviewProvider({ children, fallback }: { children: ReactNode; fallback: PreviewFallbackLoader }) {
  const [path, setPath] = useState<string | null>(null);
  const play = useCallback((next: string) => setPath(next), []);
  const stop = useCallback(() => setPath(null), []);
  const value = useMemo(() => ({ path, play, stop }), [path, play, stop]);
  return (
    <PicturePreviewContext.Provider value={value}>
      {children}
      {path ? (
        <div className="preview-dock" role="region" aria-label="Picture preview">
          <PicturePreviewDock key={path} path={path} onStop={stop} fallback={fallback} />
        </div>
      ) : null}
    </PicturePreviewContext.Provider>
  );
}

/** Shows this file in the dock ("Preview"), or takes it away while it is the one shown ("Stop"). */
export function PicturePreviewToggle({ path, onOpen }: { path: string; onOpen?: () => void }) {
  const preview = usePicturePreview();
  const t = useT();
  const shown = preview.path === path;
  return (
    <Button
      size="xs"
      variant={shown ? "secondary" : "ghost"}
      aria-label={t(shown ? "pictures.preview.stopFile" : "pictures.preview.showFile", { path })}
      onClick={() => {
        if (shown) preview.stop();
        else {
          onOpen?.();
          preview.play(path);
        }
      }}
    >
      {t(shown ? "pictures.preview.stop" : "pictures.preview.show")}
    </Button>
  );
}

/** A result's output in its own row: "Preview" opens it there, and stopping it closes it again. */
export function PictureRowPreview({ path, fallback }: { path: string; fallback: PreviewFallbackLoader }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  if (open) return <PicturePreviewDock path={path} onStop={() => setOpen(false)} fallback={fallback} />;
  return (
    <Button size="xs" variant="ghost" aria-label={t("pictures.preview.showFile", { path })} onClick={() => setOpen(true)}>
      {t("pictures.preview.show")}
    </Button>
  );
}
