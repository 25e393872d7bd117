// The suite profile: the one compiled-in list of feature modules with their names, routes, sidecar
// programs, screens and settings panels, and the look-ups the shell, the sidecar runtime and the
// settings page make over it. Plain constants and functions: usable inside and outside components.
import {
  CircleHelpIcon,
  DiscIcon,
  FileHeadphoneIcon,
  LibraryBigIcon,
  Minimize2Icon,
  MusicIcon,
  TagsIcon,
  type LucideIcon,
} from "lucide-react";
import type { ComponentType } from "react";
import { catalogModuleManifest } from "./catalog/manifest";
import { picturesModuleManifest } from "./pictures/manifest";
import { videoModuleManifest } from "./video/manifest";

export type ModuleId = "audio" | "pictures" | "video" | "cleanup";

/** What every module shell receives from the route host: the current route and the raw route change. */
export interface ModuleShellProps {
  path?: string;
  navigate: (path: string) => void;
}

/** A component loaded on demand (a dynamic import of a module whose default export is the component). */
export type LazyComponentLoader<P = object> = () => Promise<{ default: ComponentType<P> }>;

export type ModuleIcon = LucideIcon | ComponentType<{ className?: string; "aria-hidden"?: boolean }>;

/** The sidecar program of a module, resolved by name by the process service. */
export interface SidecarSpec {
  binaryName: string;
  protocolVersion: number;
  bootArgs: readonly string[];
}

export interface ModuleRoute {
  /** Absolute route path; always "/<module id>/…". */
  path: string;
  /** English label; the sidebar shows a translation when the route has one. */
  label: string;
  icon: ModuleIcon;
  /** Loads the module shell that renders this route (one shell per module). */
  component: LazyComponentLoader<ModuleShellProps>;
  hiddenFromSidebar?: boolean;
  /** Paths under which this sidebar entry counts as active and shows a job dot. */
  activePrefixes?: readonly string[];
}

export interface ModuleManifest {
  id: ModuleId;
  displayName: string;
  shortName: string;
  accentColor: string;
  icon: ModuleIcon;
  tagline: string;
  sidecar?: SidecarSpec;
  routes: readonly ModuleRoute[];
  defaultRoute: string;
  settingsPanel?: LazyComponentLoader;
}

export interface SuiteProfile {
  id: string;
  productName: string;
  /** Carried for completeness; the front end does not read it. */
  identifier: string;
  modules: readonly ModuleManifest[];
  defaultModule: ModuleId | null;
  accentColor: string | null;
}

const loadAudioShell: LazyComponentLoader<ModuleShellProps> = () => import("./audio/module-shell");

export const audioModuleManifest: ModuleManifest = {
  id: "audio",
  displayName: "Vorn Audio",
  shortName: "Audio",
  accentColor: "var(--primary)",
  icon: MusicIcon,
  tagline: "Convert audio, rip CDs, and clean up metadata.",
  sidecar: { binaryName: "vorn-audio-sidecar", protocolVersion: 1, bootArgs: ["--gui"] },
  routes: [
    { path: "/audio/convert", label: "Convert", icon: FileHeadphoneIcon, component: loadAudioShell },
    { path: "/audio/compress", label: "Compress", icon: Minimize2Icon, component: loadAudioShell },
    { path: "/audio/rip-cd", label: "Rip CD", icon: DiscIcon, component: loadAudioShell },
    { path: "/audio/metadata", label: "Metadata", icon: TagsIcon, component: loadAudioShell },
    { path: "/audio/migrate-library", label: "Migrate library", icon: LibraryBigIcon, component: loadAudioShell },
    {
      path: "/audio/quality-guide",
      label: "Format guide",
      icon: CircleHelpIcon,
      component: loadAudioShell,
      hiddenFromSidebar: true,
    },
  ],
  defaultRoute: "/audio/convert",
  settingsPanel: () => import("./audio/settings-panel"),
};

export const suiteProfile: SuiteProfile = {
  id: "vorn-suite",
  productName: "Vorn Suite",
  identifier: "com.vornsuite.suite",
  modules: [audioModuleManifest, picturesModuleManifest, videoModuleManifest, catalogModuleManifest],
  defaultModule: null,
  accentColor: null,
};

export const registeredModules: readonly ModuleManifest[] = suiteProfile.modules;

export const moduleIds: readonly ModuleId[] = registeredModules.map((m) => m.id);

export function moduleById(id: string | null | undefined): ModuleManifest | undefined {
  return registeredModules.find((m) => m.id === id);
}

/** The first module (registry order) with a route whose path is a text prefix of `path`. */
export function moduleForRoute(path: string | null | undefined): ModuleManifest | undefined {
  if (typeof path !== "string") return undefined;
  return registeredModules.find((m) => m.routes.some((route) => path.startsWith(route.path)));
}

/** True when the profile names a default module; false in the shipped profile, so "/" shows the launcher. */
export function hasDefaultModule(): boolean {
  return suiteProfile.defaultModule !== null;
}
