// The catalog module as the suite profile lists it; switched off by default. Its id "cleanup" is the
// stored one (routes, settings keys, flow records, job ids, preset operations), so it stays.
import {
  ArchiveIcon,
  FolderOpenIcon,
  FolderSearchIcon,
  LayoutDashboardIcon,
  LibraryIcon,
  ListChecksIcon,
  type LucideIcon,
  ImagesIcon,
  ShieldCheckIcon,
  SparklesIcon,
  StarIcon,
  TrashIcon,
} from "lucide-react";
import { withLaterEnglish, type TranslationKey } from "../../services/i18n";
import { launcherTexts, type ModuleManifest, type ModuleRoute, type ModuleShellProps, type LazyComponentLoader } from "../module-manifest";
import { catalogEngine } from "./catalog-engine";
import { catalogFlows } from "./flows";
import { catalogJob } from "./jobs/catalog";
import { pictureAnalysisJob } from "./jobs/picture-analysis";
import { quillanPullJob } from "./jobs/quillan-pull";

const loadShell: LazyComponentLoader<ModuleShellProps> = withLaterEnglish(() => import("./module-shell"));
const loadCatalogPaths = withLaterEnglish(() => import("./catalog-paths"));

function hidden(path: string, labelKey: TranslationKey, label: string, icon: LucideIcon): ModuleRoute {
  return { path, labelKey, label, icon, component: loadShell, hiddenFromSidebar: true };
}

export const catalogModuleManifest: ModuleManifest<"cleanup"> = {
  id: "cleanup",
  displayName: "Vorn Catalog",
  shortName: "Catalog",
  accentColor: "var(--primary)",
  icon: LibraryIcon,
  tagline: "Save your files, find them, and keep checked backups.",
  sidecar: catalogEngine.program,
  routes: [
    {
      path: "/cleanup/library",
      labelKey: "nav.library",
      label: "Library",
      icon: LibraryIcon,
      component: loadShell,
      activePrefixes: ["/cleanup/library", "/cleanup/sources", "/cleanup/discover", "/cleanup/overview"],
    },
    {
      path: "/cleanup/organize",
      labelKey: "nav.organize",
      label: "Organize",
      icon: SparklesIcon,
      component: loadShell,
      activePrefixes: ["/cleanup/organize", "/cleanup/review", "/cleanup/pictures"],
    },
    {
      path: "/cleanup/protect",
      labelKey: "nav.protect",
      label: "Protect",
      icon: ShieldCheckIcon,
      component: loadShell,
      activePrefixes: ["/cleanup/protect", "/cleanup/preserve", "/cleanup/cleanup", "/cleanup/archive"],
    },
    hidden("/cleanup/overview", "nav.overview", "Overview", LayoutDashboardIcon),
    hidden("/cleanup/sources", "nav.sources", "Sources", FolderOpenIcon),
    hidden("/cleanup/discover", "nav.discover", "Discover", FolderSearchIcon),
    hidden("/cleanup/preserve", "nav.preserve", "Preserve", StarIcon),
    hidden("/cleanup/cleanup", "nav.cleanUp", "Clean up", TrashIcon),
    hidden("/cleanup/archive", "nav.archive", "Archive", ArchiveIcon),
    hidden("/cleanup/review", "nav.review", "Review", ListChecksIcon),
    hidden("/cleanup/organize/review", "nav.organizeReview", "Organize review", ListChecksIcon),
    hidden("/cleanup/pictures", "nav.pictures", "Pictures", ImagesIcon),
  ],
  defaultRoute: "/cleanup/library",
  settingsPanel: withLaterEnglish(() => import("./settings-panel")),
  addFolders: async (folders) => (await loadCatalogPaths()).addFoldersToCatalog(folders),
  addedFoldersRoute: "/cleanup/sources",
  nameKey: "module.catalog",
  launcherTexts: launcherTexts("catalog"),
  enabledByDefault: false,
  flows: catalogFlows,
  jobs: [catalogJob, pictureAnalysisJob, quillanPullJob],
  engine: catalogEngine,
  // The AI connection names the catalog by its id; it prepares plans, and only a plan it prepared is applied.
  automation: { planMediaType: "cleanup" },
};
