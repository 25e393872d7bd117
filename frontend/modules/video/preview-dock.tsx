// Source playback for the video screens: a Preview button beside each source file plays it in one dock
// below the list (one file at a time), scrolled into view. Where the web view cannot decode the file,
// the dock shows the engine's still of its first frame instead.
import { EyeIcon, EyeOffIcon } from "lucide-react";
import { Button } from "../../kit/button";
import { createPreviewDock } from "../../preview";
import { useT } from "../../services/i18n-provider";
import "./video.css";

const dock = createPreviewDock({ kind: "video", label: "Video preview", providerName: "VideoPreviewProvider", scrollIntoView: true });

/** Holds the dock: what it wraps may open one video in it at a time. */
export const VideoPreviewProvider = dock.Provider;

/** Opens this file in the dock, or closes it when it is the one open. */
export function VideoPreviewToggle({ path, onOpen }: { path: string; onOpen?: () => void }) {
  const { shown, toggle } = dock.useToggle(path, onOpen);
  const t = useT();
  return (
    <Button size="xs" variant="ghost" aria-label={t(shown ? "video.preview.hideFile" : "video.preview.showFile", { path })} onClick={toggle}>
      {shown ? <EyeOffIcon aria-hidden /> : <EyeIcon aria-hidden />} {t(shown ? "video.preview.hide" : "video.preview.show")}
    </Button>
  );
}
