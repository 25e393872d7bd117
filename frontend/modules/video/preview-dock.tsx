// Source playback for the video screens: a Preview button beside each source file plays it in one dock
// below the list (one file at a time). Where the web view cannot decode the file, the dock shows the
// engine's still of its first frame instead.
import { EyeIcon, EyeOffIcon } from "lucide-react";
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Button } from "../../kit/button";
import { MediaPreview, type PreviewFallbackLoader } from "../../preview";
import { useT } from "../../services/i18n-provider";
import "./video.css";

interface VideoPreviewValue {
  /** The one video playing in the dock, or null. */
  path: string | null;
  open: (path: string) => void;
  close: () => void;
}

const VideoPreviewContext = createContext<VideoPreviewValue | null>(null);

export function useVideoPreview(): VideoPreviewValue {
  const value = useContext(VideoPreviewContext);
  if (!value) throw new Error("VideoPreviewProvider required");
  return value;
}

export function VideoPreviewPlayer({ path, compact = true, onClose, fallback }: { path: string; compact?: boolean; onClose: () => void; fallback: PreviewFallbackLoader }) {
  return <MediaPreview path={path} kind="video" compact={compact} autoPlay onStop={onClose} engineFallback={fallback} />;
}

/** Holds the dock: what it wraps may open one video in it at a time. */
export function VideoPreviewProvider({ children, fallback }: { children: ReactNode; fallback: PreviewFallbackLoader }) {
  const [path, setPath] = useState<string | null>(null);
  const dock = useRef<HTMLDivElement>(null);
  const open = useCallback((next: string) => setPath(next), []);
  const close = useCallback(() => setPath(null), []);
  useEffect(() => {
    if (path) dock.current?.scrollIntoView?.({ behavior: "smooth", block: "nearest" });
  }, [path]);
  const value = useMemo(() => ({ path, open, close }), [path, open, close]);
  return (
    <VideoPreviewContext.Provider value={value}>
      {children}
      {path ? (
        <div ref={dock} className="preview-dock" role="region" aria-label="Video preview">
          <VideoPreviewPlayer key={path} path={path} onClose={close} fallback={fallback} />
        </div>
      ) : null}
    </VideoPreviewContext.Provider>
  );
}

/** Opens this file in the dock, or closes it when it is the one open. */
export function VideoPreviewToggle({ path, onOpen }: { path: string; onOpen?: () => void }) {
  const preview = useVideoPreview();
  const t = useT();
  const shown = preview.path === path;
  return (
    <Button
      size="xs"
      variant="ghost"
      aria-label={t(shown ? "video.preview.hideFile" : "video.preview.showFile", { path })}
      onClick={() => {
        if (shown) preview.close();
        else {
          onOpen?.();
          preview.open(path);
        }
      }}
    >
      {shown ? <EyeOffIcon aria-hidden /> : <EyeIcon aria-hidden />} {t(shown ? "video.preview.hide" : "video.preview.show")}
    </Button>
  );
}
