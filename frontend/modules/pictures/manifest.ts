// The pictures module as the suite profile lists it.
import { AppWindowIcon, GlobeIcon, ImageIcon, Minimize2Icon, RefreshCwIcon } from "lucide-react";
import { COMPRESS_FLOW_PERSISTENCE, CONVERT_FLOW_PERSISTENCE } from "../../flows/flow-persistence";
import { compressActive, convertActive } from "../../flows/run-state";
import { withLaterEnglish } from "../../services/i18n";
import { launcherTexts, type ModuleManifest, type ModuleShellProps, type LazyComponentLoader } from "../module-manifest";
import { picturesEngine } from "./pictures-engine";
import { picturesWatchRequests } from "./watch-convert";
import { picturesCompressJob } from "./jobs/compress";
import { picturesConvertJob } from "./jobs/convert";

const loadShell: LazyComponentLoader<ModuleShellProps> = withLaterEnglish(() => import("./module-shell"));

export const picturesModuleManifest: ModuleManifest<"pictures"> = {
  id: "pictures",
  displayName: "Vorn Picture",
  shortName: "Picture",
  accentColor: "var(--primary)",
  icon: ImageIcon,
  tagline: "Convert, resize, and prepare images for any platform.",
  sidecar: picturesEngine.program,
  routes: [
    { path: "/pictures/convert", labelKey: "nav.convert", label: "Convert", icon: RefreshCwIcon, component: loadShell },
    { path: "/pictures/compress", labelKey: "nav.compress", label: "Compress", icon: Minimize2Icon, component: loadShell },
    { path: "/pictures/optimize-web", labelKey: "nav.optimizeForWeb", label: "Optimize for Web", icon: GlobeIcon, component: loadShell },
    { path: "/pictures/icons", labelKey: "nav.iconMaker", label: "Icon Maker", icon: AppWindowIcon, component: loadShell },
  ],
  defaultRoute: "/pictures/convert",
  settingsPanel: withLaterEnglish(() => import("./settings-panel")),
  nameKey: "module.pictures",
  launcherTexts: launcherTexts("pictures"),
  enabledByDefault: true,
  flows: [
    { id: "pictures.convert", persistence: CONVERT_FLOW_PERSISTENCE, routes: ["/pictures/convert", "/pictures/optimize-web"], isActive: convertActive("setup-source") },
    { id: "pictures.compress", persistence: COMPRESS_FLOW_PERSISTENCE, routes: ["/pictures/compress"], isActive: compressActive },
  ],
  jobs: [picturesConvertJob, picturesCompressJob],
  // A convert run only (not a compress or web optimisation run on the convert flow's store).
  pauseAllEntries: ["pictures.convert"],
  engine: picturesEngine,
  convert: { flows: ["pictures.convert"], watchControls: withLaterEnglish(() => import("./watch-controls")), watch: picturesWatchRequests },
};
