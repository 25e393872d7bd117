// The Watchdog's records: a watch (a standing order to convert what arrives in some folders), its
// conversion plan per module, the run history and the ledger of what happened to each source file.
// Defaults, the clamps every loaded watch passes, validation, and the folder relations.
import { MODULE_FORMAT_INPUTS, type FormatModule } from "../formats/formats.generated";
import { moduleById, watchTextList, type WatchConvertRequests } from "../modules/registry";
import { displayPath, normalizeFolderKey } from "../services/paths";
import { moduleLabel, WATCH_MODULES } from "../jobs/watchdog-messages";

/** A watch converts with one of the converting modules of the formats vocabulary. */
export type WatchModule = FormatModule;
export { moduleLabel, WATCH_MODULES };

export type ConflictPolicy = "overwrite" | "rename" | "skip";
export type SelfConvertPolicy = "rename" | "skip";
export type SourceAction = "leave" | "move" | "delete";
export type ExistingFilesPolicy = "new-only" | "convert-existing";

export interface QuietHours {
  start: string;
  end: string;
}

export interface AudioWatchPlan {
  outputFormats: string[];
  onConflict: ConflictPolicy;
  onSelfConvert: SelfConvertPolicy;
  dedupeInputs: boolean;
  oggCodec: string;
  convertWorkerCpuPercent: number;
  savePlayableValidationFailures: boolean;
  outputChannelMode: "source" | "stereo" | "mono";
  outputQuality: number;
  outputEncodingByFormat?: Record<string, unknown>;
  midiSettings?: Record<string, unknown>;
  loudnessNormalize: string;
  loudnessTargetLufs: number;
  trimSilence: string;
}

export interface PicturesWatchPlan {
  outputFormats: string[];
  onConflict: ConflictPolicy;
  onSelfConvert: SelfConvertPolicy;
  resize: Record<string, unknown>;
  quality: Record<string, unknown>;
  qualityByFormat?: Record<string, unknown>;
  metadata: Record<string, unknown>;
  watermark: Record<string, unknown>;
  color: Record<string, unknown>;
  autoRotate: boolean;
  rename: Record<string, unknown>;
}

/** One output target of a video watch (the video module's target record). */
export interface WatchVideoTarget {
  id: string;
  label: string;
  outputContainer: string;
  conflict: string;
  [key: string]: unknown;
}

export interface VideoWatchPlan {
  targets: WatchVideoTarget[];
  onSelfConvert: SelfConvertPolicy;
  hwAccel: string;
}

export type WatchPlan = AudioWatchPlan | PicturesWatchPlan | VideoWatchPlan;

export interface Watch {
  id: string;
  name: string;
  enabled: boolean;
  module: WatchModule;
  settingsSchemaVersion: 1;
  createdAt: string;
  updatedAt: string;
  existingFilesPolicy: ExistingFilesPolicy;
  input: {
    folders: string[];
    recursive: boolean;
    includeFormats: string[];
    skipJunkDirectories: boolean;
    otherInputExtensions?: string[];
    includeGlobs?: string[];
    excludeGlobs?: string[];
  };
  output: { folder: string; preserveStructure: boolean; plan: WatchPlan };
  onSuccess: { sourceAction: SourceAction; processedFolder?: string; deleteConfirmed?: boolean };
  triggers: { onNewFiles: boolean; intervalMs: number | null; allowApiTrigger: boolean; quietHours?: QuietHours };
  folderWatch: { debounceMs: number; settleMs: number };
  failure: { maxRetries: number; poisonAfter: number };
  maxFilesPerRun: number;
}

export type WatchTrigger = "manual" | "interval" | "folder" | "api";
export type WatchRunStatus = "queued" | "succeeded" | "failed" | "cancelled" | "skipped-empty";

export interface WatchRun {
  id: string;
  watchId: string;
  trigger: WatchTrigger;
  startedAt: string;
  finishedAt?: string;
  status: WatchRunStatus;
  fileCount: number;
  successCount: number;
  failCount: number;
  errorSummary?: string;
  queuedReason?: string;
  /** The files the run took and what became of each (every clash among them; the rest up to a number). */
  files?: WatchRunFile[];
  /** How many more files the run took than `files` names. */
  moreFiles?: number;
}

/** One file of a run: its source, what became of it, the outputs it wrote and its clash, if any. */
export interface WatchRunFile {
  source: string;
  outcome: "converted" | "skipped" | "failed";
  outputs?: string[];
  detail?: string;
  clash?: WatchRunClash;
}

/**
 * Two sources of one watch that aim at one output: `output` is the name both aim at, `other` the source
 * that has it. The file was written under another name (`writtenAs`), or, without one, not converted
 * so that the other source's output stays.
 */
export interface WatchRunClash {
  output: string;
  other: string;
  writtenAs?: string;
}

export type LedgerStatus = "in-flight" | "success" | "skipped" | "failed" | "poison";

export interface WatchLedgerEntry {
  size: number;
  mtimeMs: number;
  lastStatus: LedgerStatus;
  attempts: number;
  lastError?: string;
  updatedAt: string;
  /** While "in-flight", and after an interruption: the run that took the file. */
  runId?: string;
  /** The outputs the file's conversions wrote: no other source of the watch may replace them. */
  outputs?: string[];
}

export type WatchLedger = Record<string, WatchLedgerEntry>;

export interface WatchValidation {
  errors: string[];
  canEnable: boolean;
}

export const DEFAULT_DEBOUNCE_MS = 1500;
export const DEFAULT_SETTLE_MS = 3000;
export const DEFAULT_MAX_FILES_PER_RUN = 2000;
export const RUN_HISTORY_LIMIT = 200;

/** The formats a new watch of the module takes in, as its convert part says (else all it can take). */
export function defaultIncludeFormats(module: WatchModule): string[] {
  const inputs = moduleById(module)?.convert?.watch.inputs;
  return inputs ? [...inputs.defaults] : allIncludeFormats(module);
}

/** The formats a watch of the module can take in, as its convert part says (else the module's formats). */
export function allIncludeFormats(module: WatchModule): string[] {
  const inputs = moduleById(module)?.convert?.watch.inputs;
  return inputs ? [...inputs.all] : Object.keys(MODULE_FORMAT_INPUTS[module]);
}

/** How a module's watches plan: its manifest's convert part (a module that converts nothing has no watches). */
function watchPlanOf(module: WatchModule): WatchConvertRequests {
  const watch = moduleById(module)?.convert?.watch;
  if (!watch) throw new Error(`The ${module} module does not convert files, so it cannot have a watch.`);
  return watch;
}

/** A fresh deep copy of the module's default plan: no two watches share a nested record. */
export function defaultWatchPlan(module: WatchModule): WatchPlan {
  return structuredClone(watchPlanOf(module).defaultPlan()) as unknown as WatchPlan;
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

/** True for a UUID: the only ids that name the Watchdog's files (no separator, no dot can come in). */
export function isWatchId(id: unknown): id is string {
  return typeof id === "string" && UUID.test(id);
}

export function newUuid(): string {
  return crypto.randomUUID();
}

/**
 * A UUID-shaped id made from any text, the same for the same text: a stored id that could not name a
 * file keeps one stable id across loads (and with it its ledger and history) without the file being
 * rewritten.
 */
export function stableIdFor(text: string): string {
  let hex = "";
  for (let seed = 0; seed < 4; seed++) {
    let h = 0x811c9dc5 ^ seed;
    for (let i = 0; i < text.length; i++) {
      h ^= text.charCodeAt(i);
      h = Math.imul(h, 0x01000193) >>> 0;
    }
    hex += h.toString(16).padStart(8, "0");
  }
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-4${hex.slice(13, 16)}-8${hex.slice(17, 20)}-${hex.slice(20, 32)}`;
}

export function nowIso(date: Date = new Date()): string {
  return date.toISOString();
}

export function createDefaultWatch(module: WatchModule, time: string = nowIso()): Watch {
  return {
    id: newUuid(),
    name: "New watch",
    enabled: false,
    module,
    settingsSchemaVersion: 1,
    createdAt: time,
    updatedAt: time,
    existingFilesPolicy: "new-only",
    input: { folders: [], recursive: true, includeFormats: defaultIncludeFormats(module), skipJunkDirectories: true },
    output: { folder: "", preserveStructure: true, plan: defaultWatchPlan(module) },
    onSuccess: { sourceAction: "leave" },
    triggers: { onNewFiles: true, intervalMs: null, allowApiTrigger: false },
    folderWatch: { debounceMs: DEFAULT_DEBOUNCE_MS, settleMs: DEFAULT_SETTLE_MS },
    failure: { maxRetries: 2, poisonAfter: 3 },
    maxFilesPerRun: DEFAULT_MAX_FILES_PER_RUN,
  };
}

const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);
const atLeast = (value: unknown, least: number, fallback: number) => {
  const n = typeof value === "number" && Number.isFinite(value) ? Math.floor(value) : fallback;
  return Math.max(least, n);
};
const textList = watchTextList;
const optionalTextList = (value: unknown): string[] | undefined => (Array.isArray(value) ? textList(value) : undefined);

/** A record taken over the defaults: what the stored value lacks (or holds as a non-record) comes from them. */
function over<T extends object>(defaults: T, value: unknown): T {
  return isRecord(value) ? ({ ...defaults, ...value } as T) : defaults;
}

/**
 * A loaded (or edited) watch with its rules applied: policies outside their sets fall back, counts are
 * clamped, the schema version is 1. A record that lacks parts (an edited file) takes them from the
 * defaults of its module, and an id that is not a UUID is replaced, so that no stored text can name a
 * file outside the Watchdog's own folders. Other fields pass unchanged.
 */
export function normalizeWatch(watch: Watch): Watch {
  const raw = watch as unknown as Record<string, unknown>;
  const known = WATCH_MODULES.includes(raw.module as WatchModule);
  // A watch of a module that is not there (an edited file) takes the first converting module's defaults, and stays off.
  const module: WatchModule = known ? (raw.module as WatchModule) : WATCH_MODULES[0];
  const base = createDefaultWatch(module, typeof raw.createdAt === "string" ? raw.createdAt : nowIso());
  const input = over(base.input, raw.input);
  const output = over(base.output, raw.output);
  const triggers = over(base.triggers, raw.triggers);
  const folderWatch = over(base.folderWatch, raw.folderWatch);
  const failure = over(base.failure, raw.failure);
  const plan = (
    known && isRecord(output.plan) ? watchPlanOf(module).normalizePlan(structuredClone(output.plan)) : defaultWatchPlan(module)
  ) as WatchPlan;
  const intervalMs = typeof triggers.intervalMs === "number" && Number.isFinite(triggers.intervalMs) ? triggers.intervalMs : null;
  return {
    ...watch,
    id: isWatchId(raw.id) ? raw.id : stableIdFor(JSON.stringify(raw.id ?? null)),
    name: typeof raw.name === "string" ? raw.name : base.name,
    enabled: known && raw.enabled === true,
    module,
    settingsSchemaVersion: 1,
    createdAt: base.createdAt,
    updatedAt: typeof raw.updatedAt === "string" ? raw.updatedAt : base.updatedAt,
    existingFilesPolicy: raw.existingFilesPolicy === "convert-existing" ? "convert-existing" : "new-only",
    input: {
      ...input,
      folders: textList(input.folders),
      includeFormats: Array.isArray(input.includeFormats) ? textList(input.includeFormats) : base.input.includeFormats,
      ...(input.otherInputExtensions !== undefined ? { otherInputExtensions: optionalTextList(input.otherInputExtensions) } : {}),
      ...(input.includeGlobs !== undefined ? { includeGlobs: optionalTextList(input.includeGlobs) } : {}),
      ...(input.excludeGlobs !== undefined ? { excludeGlobs: optionalTextList(input.excludeGlobs) } : {}),
    },
    output: { ...output, folder: typeof output.folder === "string" ? output.folder : "", plan },
    onSuccess: over(base.onSuccess, raw.onSuccess),
    triggers: { ...triggers, intervalMs },
    folderWatch: { debounceMs: atLeast(folderWatch.debounceMs, 0, DEFAULT_DEBOUNCE_MS), settleMs: atLeast(folderWatch.settleMs, 0, DEFAULT_SETTLE_MS) },
    failure: { maxRetries: atLeast(failure.maxRetries, 0, 2), poisonAfter: atLeast(failure.poisonAfter, 1, 3) },
    maxFilesPerRun: atLeast(raw.maxFilesPerRun, 1, DEFAULT_MAX_FILES_PER_RUN),
  };
}

/** A loaded list: entries that are not records are dropped, and a repeated id gets one of its own. */
export function normalizeWatchList(list: readonly unknown[]): Watch[] {
  const seen = new Set<string>();
  const out: Watch[] = [];
  for (const [index, entry] of list.entries()) {
    if (!isRecord(entry)) continue;
    let watch = normalizeWatch(entry as unknown as Watch);
    if (seen.has(watch.id.toLowerCase())) watch = { ...watch, id: stableIdFor(`${watch.id}#${index}`) };
    seen.add(watch.id.toLowerCase());
    out.push(watch);
  }
  return out;
}

const blank = (text: unknown) => typeof text !== "string" || text.trim().length === 0;

export function isSameFolder(a: string, b: string): boolean {
  if (blank(a) || blank(b)) return false;
  return normalizeFolderKey(a) === normalizeFolderKey(b);
}

export function isInsideFolder(path: string, folder: string): boolean {
  if (blank(path) || blank(folder)) return false;
  // A path that is not UTF-8 comes as its token: compared as it reads, it lies in the folders it shows.
  const p = normalizeFolderKey(displayPath(path));
  const f = normalizeFolderKey(displayPath(folder));
  if (p === f) return true;
  if (/^[A-Za-z]:$/.test(f)) return false;
  return p.startsWith(f.endsWith("/") ? f : `${f}/`);
}

export function folderOverlapErrors(record: { inputFolders: readonly string[]; outputFolder: string; processedFolder?: string | null }): string[] {
  const { inputFolders, outputFolder, processedFolder } = record;
  if (blank(outputFolder)) return [];
  const folders = inputFolders.filter((f) => !blank(f));
  const errors: string[] = [];
  if (folders.some((f) => isSameFolder(outputFolder, f))) errors.push("Output folder matches a watch folder.");
  if (folders.some((f) => !isSameFolder(outputFolder, f) && isInsideFolder(outputFolder, f))) errors.push("Output folder is inside a watch folder.");
  if (processedFolder && !blank(processedFolder) && folders.some((f) => isInsideFolder(processedFolder, f)))
    errors.push("Processed folder is inside a watch folder.");
  return errors;
}

export function isClockTime(text: unknown): boolean {
  return typeof text === "string" && /^([01]\d|2[0-3]):[0-5]\d$/.test(text.trim());
}

export function clockMinutes(text: unknown): number | null {
  if (!isClockTime(text)) return null;
  const [h, m] = (text as string).trim().split(":");
  return Number(h) * 60 + Number(m);
}

function outputTargetsEmpty(watch: Watch): boolean {
  return !watchPlanOf(watch.module).hasOutputs(watch.output.plan);
}

export function validateWatchForRun(watch: Watch): WatchValidation {
  const errors: string[] = [];
  if (blank(watch.name)) errors.push("Name a watch so you can find it later.");
  if (!watch.input.folders.some((f) => !blank(f))) errors.push("Pick at least one folder to watch.");
  if (blank(watch.output.folder)) errors.push("Pick an output folder.");
  if (outputTargetsEmpty(watch)) errors.push("Choose at least one output format.");
  const action = watch.onSuccess.sourceAction;
  if (action === "move" && blank(watch.onSuccess.processedFolder)) errors.push("Pick a processed folder for files after a successful convert.");
  if (action === "delete" && watch.onSuccess.deleteConfirmed !== true) errors.push("Confirm that successful converts may delete the source files.");
  errors.push(
    ...folderOverlapErrors({
      inputFolders: watch.input.folders,
      outputFolder: watch.output.folder,
      processedFolder: action === "move" ? watch.onSuccess.processedFolder : undefined,
    }),
  );
  return { errors, canEnable: errors.length === 0 };
}

export function validateWatchForEnable(watch: Watch): WatchValidation {
  const errors = [...validateWatchForRun(watch).errors];
  const { onNewFiles, intervalMs, quietHours } = watch.triggers;
  const interval = typeof intervalMs === "number" ? intervalMs : 0;
  if (!onNewFiles && !(interval > 0)) errors.push("Turn on folder watching or an interval before enabling.");
  if (quietHours && (!isClockTime(quietHours.start) || !isClockTime(quietHours.end))) errors.push("Quiet hours must use HH:mm local time.");
  if (interval > 0 && interval < 60_000) errors.push("Interval must be at least 1 minute.");
  return { errors, canEnable: errors.length === 0 };
}
