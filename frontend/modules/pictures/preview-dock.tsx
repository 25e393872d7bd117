// Source previews for the pictures screens: a Preview button beside each source file shows it in one dock
// below the list (one picture at a time). Where the web view cannot show the file (a RAW photo, a PSD),
// the dock shows the engine's rendition of it instead.
import { useState } from "react";
import { Button } from "../../kit/button";
import { createPreviewDock, type PreviewFallbackLoader } from "../../preview";
import { useT } from "../../services/i18n-provider";

const dock = createPreviewDock({ kind: "image", label: "Picture preview", providerName: "PicturePreviewProvider" });

const PicturePreviewDock = dock.Player;
/** Holds the dock: what it wraps may show one picture in it at a time. */
export const PicturePreviewProvider = dock.Provider;

type ThumbnailSend = (command: "read_thumbnail", payload: { path: string; maxSize: number }) => Promise<{ mimeType: string; base64: string }>;

/** The engine's rendition of a picture the web view cannot show, at most `maxSize` pixels on its long edge. */
export function pictureThumbnailFallback(send: ThumbnailSend, maxSize = 480): PreviewFallbackLoader {
  return async (path, signal) => {
    if (signal.aborted) throw Object.assign(new Error("aborted"), { name: "AbortError" });
    const thumb = await send("read_thumbnail", { path, maxSize });
    return { mimeType: thumb.mimeType, base64: thumb.base64 };
  };
}

/** Shows this file in the dock ("Preview"), or takes it away while it is the one shown ("Stop"). */
export function PicturePreviewToggle({ path, onOpen }: { path: string; onOpen?: () => void }) {
  const { shown, toggle } = dock.useToggle(path, onOpen);
  const t = useT();
  return (
    <Button
      size="xs"
      variant={shown ? "secondary" : "ghost"}
      aria-label={t(shown ? "pictures.preview.stopFile" : "pictures.preview.showFile", { path })}
      onClick={toggle}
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
