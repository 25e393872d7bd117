// What a module declares of itself (modules/<id>/manifest.ts) and what its code may read of the suite
// profile: the manifest's record and the records it names (routes, engine, flows, the convert part and
// the watch requests the Watchdog makes), the launcher texts, and whether the profile opens a default
// module. The registry lists the manifests and re-exports all of this; a module's files import it from
// here, never from the registry, so the registry and the manifests do not import each other.
import type { LucideIcon } from "lucide-react";
import type { ComponentType } from "react";
import type { FlowDefinition, FlowStore } from "../flows/flow-store";
import type { JobKind } from "../flows/job-kind";
import type { TranslationKey, Translator } from "../services/i18n";
import type { EngineClient } from "../sidecar/client";
import type { EngineProgram } from "../sidecar/module-clients";

/** What every module shell receives from the route host: the current route and the raw route change. */
export interface ModuleShellProps {
  path?: string;
  navigate: (path: string) => void;
}

/** A component loaded on demand (a dynamic import of a module whose default export is the component). */
export type LazyComponentLoader<P = object> = () => Promise<{ default: ComponentType<P> }>;

export type ModuleIcon = LucideIcon | ComponentType<{ className?: string; "aria-hidden"?: boolean }>;

export interface ModuleRoute {
  /** Absolute route path; always "/<module id>/…". */
  path: string;
  /** English label; the sidebar shows a translation when the route has one. */
  label: string;
  icon: ModuleIcon;
  /** Loads the module shell that renders this route (one shell per module). */
  component: LazyComponentLoader<ModuleShellProps>;
  /** The translation of its label (the sidebar's); without one the English label shows. */
  labelKey?: TranslationKey;
  hiddenFromSidebar?: boolean;
  /** Paths under which this sidebar entry counts as active and shows a job dot. */
  activePrefixes?: readonly string[];
}

/** A long-running workflow of a module: its flow store, the routes that show its job dot, and its test of being at work. */
export type ModuleFlow = FlowDefinition;

/** A module's engine: its program, its client and how the engine's events reach the module's flows. */
export interface ModuleEngine {
  /** The program; the same record as the manifest's `sidecar`. */
  program: EngineProgram;
  /** The shared module client, made on first use (it starts the program on its first command). */
  client?: () => EngineClient;
  /**
   * Writes the engine's events into the module's flow stores (`convertFlows`: the stores of its convert
   * wizards, as its convert part names them); answers the teardown.
   */
  wire?(client: unknown, store: (flowId: string) => FlowStore, convertFlows: readonly string[]): () => void;
}

/** A launcher card's translated pitch: summary, benefit and four proofs. */
export interface LauncherTexts {
  summary: TranslationKey;
  benefit: TranslationKey;
  proofs: readonly TranslationKey[];
}

/** The launcher texts under "launcher.<family>.": summary, benefit, proof0 to proof3 (a family without translated texts does not type-check). */
export function launcherTexts<F extends string>(family: F & (`launcher.${F}.summary` extends TranslationKey ? unknown : never)): LauncherTexts {
  const key = (rest: string) => `launcher.${family}.${rest}` as TranslationKey;
  return { summary: key("summary"), benefit: key("benefit"), proofs: [key("proof0"), key("proof1"), key("proof2"), key("proof3")] };
}

/** A watch's output as the Watchdog's plan editor lends it to a module: its plan (the module's own record) and its folder layout. */
export interface WatchOutputPlan {
  plan: unknown;
  preserveStructure: boolean;
}

export interface WatchPlanControlsProps {
  output: WatchOutputPlan;
  /** Changes the watch's output; `change` reads the output as it is then. */
  onChange(change: (output: WatchOutputPlan) => WatchOutputPlan): void;
}

/** A watch as a module reads it to plan and run the watch's files. */
export interface WatchConversion {
  input: { folders: readonly string[]; includeFormats: readonly string[]; skipJunkDirectories: boolean; otherInputExtensions?: readonly string[] };
  output: WatchOutputPlan & { folder: string };
}

/** A file a watch run converts. */
export interface WatchFile {
  path: string;
  size: number;
}

/** A row of a watch's plan as a watch run reads it back: its id, its source, the output it writes and its decision. */
export interface WatchPlanRow {
  id: string;
  source: string;
  output: string;
  decision: string;
}

/** A watch's files as its module's engine planned them; the engine keeps the plan for the run. */
export interface WatchBatchPlan {
  planId: string | null;
  rowCount: number;
  readyRowCount: number;
  pendingConflictCount: number;
  /** Sources the engine left out because a same-name source in another format is converted. */
  droppedSources: string[];
  /** The plan's rows, when they were asked for (else none). */
  rows: WatchPlanRow[];
}

/** A result row as a watch run reads it: its source, its status, the engine's detail, and the outputs it stands for (by format where the engine names formats). */
export interface WatchResultRow {
  source: string;
  status: unknown;
  detail?: string;
  outputs: string[];
  /** The files the row wrote, where the engine names them. */
  written?: string[];
}

/** How a watch's run ended: cancelled, or with its result rows (read when asked: an engine may page them). */
export interface WatchBatchResult {
  cancelled: boolean;
  rows(): Promise<WatchResultRow[]>;
}

/** A module's engine as a watch run drives it; the Watchdog holds the module's engine lock around the run. */
export interface WatchEngine {
  /** Plans the files with the watch's settings; `withRows` asks for the plan's rows back. */
  plan(watch: WatchConversion, files: readonly WatchFile[], options: { withRows: boolean }): Promise<WatchBatchPlan>;
  /** Runs the kept plan as the attempt, leaving out the rows `skipRows` names (none where `skipsRows` is false). */
  run(watch: WatchConversion, planId: string, attemptId: string, skipRows: readonly string[]): Promise<WatchBatchResult>;
  cancel(reason: string): Promise<unknown>;
  /** The attempt's progress; an engine that names the attempt of its events leaves out other attempts'. */
  onProgress(attemptId: string, listener: (progress: { completed?: unknown; total?: unknown }) => void): () => void;
  /** Whether a run of a kept plan can leave rows out; without it what is left is planned again. */
  skipsRows: boolean;
}

/** The input formats a watch of a module takes in. */
export interface WatchInputs {
  /** The formats a new watch takes in. */
  defaults: readonly string[];
  /** Every format a watch can take in (the plan editor's list). */
  all: readonly string[];
  /** The extensions (".mp3") the chosen formats bring; `otherExtensions`: a watch's own list for a module's group of additional extensions. */
  extensions(formats: readonly string[], otherExtensions?: readonly string[]): Set<string>;
  /** A format's label in the plan editor, where the module names its formats itself (else the format's id). */
  label?(format: string, t: Translator): string;
}

/** The commands a module's engine takes to plan and run a watch's files. */
export interface WatchConvertRequests {
  /** The input formats a watch of the module takes in. */
  inputs: WatchInputs;
  /** The plan request for the files; the engine keeps the plan (its rows are left out of the answer). */
  prepare(watch: WatchConversion, files: readonly WatchFile[]): Record<string, unknown>;
  /** The run of the kept plan with the watch's own settings. */
  run(watch: WatchConversion, planId: string, attemptId: string): Record<string, unknown>;
  /** What a source needs to count as converted: how many outputs, and the formats each must have when the results name them. */
  expectedOutputs(plan: unknown): { count: number; formats: readonly string[] | null };
  /** A fresh plan of a new watch: no two watches share a nested record. */
  defaultPlan(): Record<string, unknown>;
  /** A stored (or edited) plan with its policies brought back into their sets; it may change the record it is given. */
  normalizePlan(plan: Record<string, unknown>): Record<string, unknown>;
  /** Whether the plan makes any output at all (a watch without one cannot run). */
  hasOutputs(plan: unknown): boolean;
  /** The plan's policies for an output that exists already, one per output it makes (a video target each), the first the one the editor shows. */
  conflictPolicies(plan: unknown): string[];
  /** The plan with every one of its conflict policies set to `policy`. */
  withConflictPolicy(plan: Record<string, unknown>, policy: "overwrite" | "rename" | "skip"): Record<string, unknown>;
  /** The module's engine as watch runs drive it (its commands without the page's engine-lock rules: the Watchdog holds the lock); null when the engine is not there. */
  engine(): WatchEngine | null;
}


/** What a converting module declares of its conversions. */
export interface ModuleConvertPart {
  /** The flow stores of its convert wizards: each run's progress goes into the store whose run it is. */
  flows: readonly string[];
  /** The controls the Watchdog's plan editor shows for a watch of this module, loaded with the first such watch. */
  watchControls: LazyComponentLoader<WatchPlanControlsProps>;
  /** How a watch of this module plans and runs its files. */
  watch: WatchConvertRequests;
}

/** What the AI connection needs of a module beyond the media type its conversions take. */
export interface ModuleAutomation {
  /**
   * The name the connection's requests give a module without a media type of its own, whose changes
   * are plans prepared and applied after review, not conversion jobs.
   */
  planMediaType?: string;
  /** Whether a conversion's review says if tags are kept or removed (the outputs carry tags), rather than that metadata is removed. */
  keepsTags?: boolean;
}

export interface ModuleManifest<Id extends string = string> {
  id: Id;
  displayName: string;
  shortName: string;
  accentColor: string;
  icon: ModuleIcon;
  tagline: string;
  sidecar?: EngineProgram;
  routes: readonly ModuleRoute[];
  defaultRoute: string;
  settingsPanel?: LazyComponentLoader;
  /**
   * Takes folders the file manager hands over as the module's sources (the catalog's "Add folder to"),
   * loading the module's code with the first request: the count added and the sentence to show.
   */
  addFolders?: (folders: string[]) => Promise<{ added: number; message: string; cancelled?: boolean }>;
  /** The route that shows the folders `addFolders` took, opened once it has taken one. */
  addedFoldersRoute?: string;
  /** The translation of the module's name (sidebar, settings tabs). */
  nameKey: TranslationKey;
  /** The launcher card's texts; without them the card shows the tagline. */
  launcherTexts?: LauncherTexts;
  /** Page storage entries of the module that the settings page's reset clears besides its namespace. */
  resetStorageKeys?: readonly string[];
  /** Whether the module is switched on when the user never chose. */
  enabledByDefault: boolean;
  /** The module's flows, in the order the flow table lists them. */
  flows: readonly ModuleFlow[];
  /** The module's kinds of job on the jobs page, in list order. */
  jobs: readonly JobKind[];
  /** The Jobs page entries whose run "Pause all" is offered for (the button shows while one of them runs). */
  pauseAllEntries?: readonly string[];
  engine?: ModuleEngine;
  /** The module's conversions, when it converts files. */
  convert?: ModuleConvertPart;
  /** What the AI connection needs of the module. */
  automation?: ModuleAutomation;
  /** The loop points tagged in an audio file, for the player's "repeat by tags" (the engine's probe answer). */
  readLoopTags?: (path: string) => Promise<unknown>;
  /** Where the engine's worker statistics are kept (a flow store key) and the route whose job they describe: the title bar's CPU reading. */
  workerStats?: WorkerStatsSource;
}

export interface WorkerStatsSource {
  flowId: string;
  key: string;
  route: string;
}

/** The module the profile opens at "/" (none in the shipped profile: "/" shows the launcher). */
export const DEFAULT_MODULE: string | null = null;

/** True when the profile names a default module; false in the shipped profile, so "/" shows the launcher. */
export function hasDefaultModule(): boolean {
  return DEFAULT_MODULE !== null;
}
