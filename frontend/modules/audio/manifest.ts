// The audio module as the suite profile lists it.
import { CircleHelpIcon, DiscIcon, FileHeadphoneIcon, LibraryBigIcon, Minimize2Icon, MusicIcon, TagsIcon } from "lucide-react";
import { compressActive, convertActive, isMetadataWriting } from "../../flows/flow-store";
import type { LazyComponentLoader, ModuleManifest, ModuleShellProps } from "../registry";
import { audioEngine } from "./engine";
import { audioCompressJob } from "./jobs/compress";
import { audioConvertJob } from "./jobs/convert";
import { audioMetadataJob } from "./jobs/metadata";
import { audioRipJob } from "./jobs/rip-cd";

const loadAudioShell: LazyComponentLoader<ModuleShellProps> = () => import("./module-shell");

export const audioModuleManifest: ModuleManifest = {
  id: "audio",
  displayName: "Vorn Audio",
  shortName: "Audio",
  accentColor: "var(--primary)",
  icon: MusicIcon,
  tagline: "Convert audio, rip CDs, and clean up metadata.",
  sidecar: audioEngine.program,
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
  settingsPanel: () => import("./settings-panel"),
  nameKey: "module.audio",
  resetStorageKeys: ["vorn-audio.recent-items.v1", "vorn-game-audio.recent-items.v1"],
  enabledByDefault: true,
  flows: [
    { id: "audio.convert", routes: ["/audio/convert"], isActive: convertActive("setup-source") },
    { id: "audio.compress", routes: ["/audio/compress"], isActive: compressActive },
    {
      id: "audio.metadata",
      routes: ["/audio/metadata"],
      isActive: (s) => {
        const total = s.get<unknown>("total", 0);
        const scanned = s.get<unknown>("scanned", 0);
        return isMetadataWriting(s) || (typeof total === "number" && total > 0 && typeof scanned === "number" && scanned < total);
      },
    },
    {
      id: "audio.rip-cd",
      routes: ["/audio/rip-cd"],
      isActive: (s) => {
        const step = s.get<unknown>("step", "select-drive");
        const batch = s.get<unknown>("batchRipState", null);
        return step === "reading-disc" || step === "ripping" || (typeof batch === "object" && batch !== null && (batch as { running?: unknown }).running === true);
      },
    },
  ],
  jobs: [audioConvertJob, audioCompressJob, audioMetadataJob, audioRipJob],
  engine: audioEngine,
};
