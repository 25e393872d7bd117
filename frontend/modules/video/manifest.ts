// The video module as the suite profile lists it.
import { FilmIcon, Minimize2Icon, VideoIcon, WrenchIcon } from "lucide-react";
import type { ModuleManifest, ModuleShellProps, LazyComponentLoader } from "../registry";

const loadShell: LazyComponentLoader<ModuleShellProps> = () => import("./module-shell");

export const videoModuleManifest: ModuleManifest = {
  id: "video",
  displayName: "Vorn Video",
  shortName: "Video",
  accentColor: "var(--primary)",
  icon: VideoIcon,
  tagline: "Convert, trim, remux, and re-encode video.",
  sidecar: { binaryName: "vorn-video-sidecar", protocolVersion: 1, bootArgs: ["--gui"] },
  routes: [
    { path: "/video/convert", label: "Convert", icon: FilmIcon, component: loadShell },
    { path: "/video/compress", label: "Compress", icon: Minimize2Icon, component: loadShell },
    { path: "/video/tools", label: "Tools", icon: WrenchIcon, component: loadShell },
  ],
  defaultRoute: "/video/convert",
  settingsPanel: () => import("./settings-panel"),
};
