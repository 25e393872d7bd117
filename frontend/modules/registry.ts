// The suite profile: the one compiled-in list of feature modules and the look-ups the shell, the jobs
// page, the engine wiring and the settings page make over it. Each module describes itself in its own
// folder (modules/<id>/manifest.ts): names, routes, screens, settings panel, flows, job kinds and engine;
// adding a module is adding its folder and its line in `suiteProfile.modules`. Plain constants and
// functions: usable inside and outside components.
import { PRODUCT_IDENTITY } from "../services/product";
import { nameEngineModules } from "../sidecar/engine-lock";
import { audioModuleManifest } from "./audio/manifest";
import { catalogModuleManifest } from "./catalog/manifest";
import { picturesModuleManifest } from "./pictures/manifest";
import { videoModuleManifest } from "./video/manifest";
import { DEFAULT_MODULE, type LazyComponentLoader, type ModuleManifest, type WatchPlanControlsProps } from "./module-manifest";
import "./texts";

export * from "./module-manifest";
export { formatTableExtensions, watchConflictPolicy, watchSelfConvertPolicy, watchTextList } from "./watch-plans";

export interface SuiteProfile {
  id: string;
  productName: string;
  /** Carried for completeness; the front end does not read it. */
  identifier: string;
  modules: readonly ModuleManifest[];
  defaultModule: ModuleId | null;
  accentColor: string | null;
}

/** The compiled-in modules, in sidebar and launcher order: the one line a new module adds. */
const modules = [audioModuleManifest, picturesModuleManifest, videoModuleManifest, catalogModuleManifest] as const;

/** The ids of the registered modules, as their manifests name them. */
export type ModuleId = (typeof modules)[number]["id"];

export const suiteProfile: SuiteProfile = {
  ...PRODUCT_IDENTITY,
  modules,
  defaultModule: DEFAULT_MODULE as ModuleId | null,
  accentColor: null,
};

export const registeredModules: readonly ModuleManifest<ModuleId>[] = modules;

nameEngineModules(registeredModules);

export const moduleIds: readonly ModuleId[] = registeredModules.map((m) => m.id);

export function moduleById(id: string | null | undefined): ModuleManifest | undefined {
  return registeredModules.find((m) => m.id === id);
}

/** The Watchdog's plan controls of a registered module, or null. */
export function watchPlanControls(id: string): LazyComponentLoader<WatchPlanControlsProps> | null {
  return moduleById(id)?.convert?.watchControls ?? null;
}

/** The first module (registry order) with a route whose path is a text prefix of `path`. */
export function moduleForRoute(path: string | null | undefined): ModuleManifest | undefined {
  if (typeof path !== "string") return undefined;
  return registeredModules.find((m) => m.routes.some((route) => path.startsWith(route.path)));
}

