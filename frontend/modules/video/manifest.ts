// The video module as the suite profile lists it.
import { FilmIcon, Minimize2Icon, VideoIcon, WrenchIcon } from "lucide-react";
import { COMPRESS_FLOW_PERSISTENCE, CONVERT_FLOW_PERSISTENCE } from "../../flows/flow-persistence";
import { compressActive, convertActive } from "../../flows/run-state";
import { withLaterEnglish } from "../../services/i18n";
import { launcherTexts, type ModuleManifest, type ModuleShellProps, type LazyComponentLoader } from "../module-manifest";
import { videoEngine } from "./video-engine";
import { VIDEO_ACCENT } from "./identity";
import { videoWatchRequests } from "./watch-convert";
import { videoCompressJob } from "./jobs/compress";
import { videoConvertJob } from "./jobs/convert";

const loadShell: LazyComponentLoader<ModuleShellProps> = withLaterEnglish(() => import("./module-shell"));

export const videoModuleManifest: ModuleManifest<"video"> = {
  id: "video",
  displayName: "Vorn Video",
  shortName: "Video",
  accentColor: VIDEO_ACCENT,
  icon: VideoIcon,
  tagline: "Convert, trim, remux, and re-encode video.",
  sidecar: videoEngine.program,
  routes: [
    { path: "/video/convert", labelKey: "nav.convert", label: "Convert", icon: FilmIcon, component: loadShell },
    { path: "/video/compress", labelKey: "nav.compress", label: "Compress", icon: Minimize2Icon, component: loadShell },
    { path: "/video/tools", labelKey: "nav.tools", label: "Tools", icon: WrenchIcon, component: loadShell },
  ],
  defaultRoute: "/video/convert",
  settingsPanel: withLaterEnglish(() => import("./settings-panel")),
  nameKey: "module.video",
  launcherTexts: launcherTexts("video"),
  enabledByDefault: true,
  flows: [
    { id: "video.convert", persistence: CONVERT_FLOW_PERSISTENCE, routes: ["/video/convert"], isActive: convertActive("setup-source") },
    { id: "video.compress", persistence: COMPRESS_FLOW_PERSISTENCE, routes: ["/video/compress"], isActive: compressActive },
  ],
  jobs: [videoConvertJob, videoCompressJob],
  // A convert run only (not a compress run on the convert flow's store).
  pauseAllEntries: ["video.convert"],
  engine: videoEngine,
  convert: { flows: ["video.convert", "video.compress"], watchControls: withLaterEnglish(() => import("./watch-controls")), watch: videoWatchRequests },
};
