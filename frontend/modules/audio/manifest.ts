// The audio module as the suite profile lists it.
import { CircleHelpIcon, DiscIcon, FileHeadphoneIcon, LibraryBigIcon, Minimize2Icon, MusicIcon, TagsIcon } from "lucide-react";
import { withLaterEnglish } from "../../services/i18n";
import { launcherTexts, type LazyComponentLoader, type ModuleManifest, type ModuleShellProps } from "../module-manifest";
import { audioEngine } from "./audio-engine";
import { AUDIO_ACCENT } from "./identity";
import { audioWatchRequests } from "./watch-convert";
import { audioFlows } from "./flows";
import { audioCompressJob } from "./jobs/compress";
import { audioConvertJob } from "./jobs/convert";
import { audioMetadataJob } from "./jobs/metadata";
import { audioRipJob } from "./jobs/rip-cd";
import { moveLegacyStorageKey } from "../../kit/stored-record";
import { audioConvertSettingsSpec } from "./settings/stored-records";

// The convert defaults' legacy key moves once when the front end starts (the registry loads this file).
moveLegacyStorageKey(audioConvertSettingsSpec.key, audioConvertSettingsSpec.legacyKey);

const loadAudioShell: LazyComponentLoader<ModuleShellProps> = withLaterEnglish(() => import("./module-shell"));

export const audioModuleManifest: ModuleManifest<"audio"> = {
  id: "audio",
  displayName: "Vorn Audio",
  shortName: "Audio",
  accentColor: AUDIO_ACCENT,
  icon: MusicIcon,
  tagline: "Convert audio, rip CDs, and clean up metadata.",
  sidecar: audioEngine.program,
  routes: [
    { path: "/audio/convert", labelKey: "nav.convert", label: "Convert", icon: FileHeadphoneIcon, component: loadAudioShell },
    { path: "/audio/compress", labelKey: "nav.compress", label: "Compress", icon: Minimize2Icon, component: loadAudioShell },
    { path: "/audio/rip-cd", labelKey: "nav.ripCd", label: "Rip CD", icon: DiscIcon, component: loadAudioShell },
    { path: "/audio/metadata", labelKey: "nav.metadata", label: "Metadata", icon: TagsIcon, component: loadAudioShell },
    { path: "/audio/migrate-library", labelKey: "nav.migrateLibrary", label: "Migrate library", icon: LibraryBigIcon, component: loadAudioShell },
    {
      path: "/audio/quality-guide",
      labelKey: "nav.formatGuide",
      label: "Format guide",
      icon: CircleHelpIcon,
      component: loadAudioShell,
      hiddenFromSidebar: true,
    },
  ],
  defaultRoute: "/audio/convert",
  settingsPanel: withLaterEnglish(() => import("./settings-panel")),
  nameKey: "module.audio",
  resetStorageKeys: ["vorn-audio.recent-items.v1", "vorn-game-audio.recent-items.v1"],
  launcherTexts: launcherTexts("audio"),
  enabledByDefault: true,
  flows: audioFlows,
  jobs: [audioConvertJob, audioCompressJob, audioMetadataJob, audioRipJob],
  // A convert run only: a compress run on the convert flow's store shows as the compress entry.
  pauseAllEntries: ["audio.convert"],
  engine: audioEngine,
  convert: { flows: ["audio.convert", "audio.compress"], watchControls: withLaterEnglish(() => import("./watch-controls")), watch: audioWatchRequests },
  workerStats: { flowId: "audio.convert", key: "workerStats", route: "/audio/convert" },
  automation: { keepsTags: true },
  readLoopTags: (path) => audioEngine.api.probeLoopTags({ inputFiles: [path] }),
};
