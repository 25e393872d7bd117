// Sources of the convert wizard: the file and folder pickers, dropped-path kinds, bounded parallel
// work, and the folder-scan estimate and status text shown while folders are scanned.
import { formatCount } from "../kit/utils";
import { stat } from "../host/plugins";
import type { DialogFilter } from "../host/plugins";
import { MODULE_MEDIA_TYPES, type FormatModule } from "../formats/formats.generated";
import type { MediaType } from "../formats/media-kinds";
import { translateEn, type TranslationKey, type Translator } from "../services/i18n";
import { openPathDialog } from "../services/native";
import { normalizeFolderKey, pathBaseName } from "../services/paths";
import { lookupByFolder, type ConvertSourceEntry, type FolderScanProgress, type FolderScanStatus } from "./records";

export function sourceEntry(kind: "file" | "folder", path: string): ConvertSourceEntry {
  return { kind, path, displayName: pathBaseName(path) };
}

function toList(chosen: string | string[] | null): string[] {
  if (typeof chosen === "string") return chosen ? [chosen] : [];
  return Array.isArray(chosen) ? chosen.filter((p): p is string => typeof p === "string" && p.length > 0) : [];
}

export async function pickSourceFiles(
  options: { memoryKey?: string; title?: string; filters?: DialogFilter[] } = {},
): Promise<ConvertSourceEntry[]> {
  const chosen = await openPathDialog({
    memoryKey: options.memoryKey ?? "convert.source-files",
    title: options.title ?? "Select source files",
    multiple: true,
    ...(options.filters ? { filters: options.filters } : {}),
  });
  return toList(chosen).map((p) => sourceEntry("file", p));
}

const bareExtensions = (extensions: readonly string[]) => [...new Set(extensions.map((e) => e.replace(/^\*?\./, "").toLowerCase()).filter(Boolean))];

/**
 * The file chooser's filters of a converter's input formats: every extension at once (without the dot),
 * then, when there are several, each named group of them on its own.
 */
export function inputFilesFilter(extensions: readonly string[], groups: readonly { name: string; extensions: readonly string[] }[] = []): DialogFilter[] {
  const bare = bareExtensions(extensions);
  if (bare.length === 0) return [];
  const own = groups.map((g) => ({ name: g.name, extensions: bareExtensions(g.extensions) })).filter((g) => g.extensions.length > 0);
  return [{ name: "Supported files", extensions: bare }, ...(own.length > 1 ? own : [])];
}

/** Splits added sources into those a converter takes (every folder, files of its formats) and the files it refuses. */
export function splitByFormat(added: readonly ConvertSourceEntry[], extensions: readonly string[]): { kept: ConvertSourceEntry[]; refused: string[] } {
  const takes = (path: string) => extensions.some((e) => path.toLowerCase().endsWith(e.toLowerCase()));
  const kept: ConvertSourceEntry[] = [];
  const refused: string[] = [];
  for (const entry of added) {
    if (entry.kind === "folder" || takes(entry.path)) kept.push(entry);
    else refused.push(entry.path);
  }
  return { kept, refused };
}

/** The sentence for files left out because the converter does not take their format: it names them and the formats taken. */
export function refusedInputsText(paths: readonly string[], formatLabels: readonly string[], t: Translator = translateEn): string {
  if (paths.length === 0) return "";
  return t("sources.notAdded", { count: paths.length, files: joinedNames(paths, t), formats: joinedList(formatLabels, t) });
}

const joinedList = (items: readonly string[], t: Translator) => (items.length > 1 ? t("list.and", { items: items.slice(0, -1).join(", "), last: items[items.length - 1] }) : (items[0] ?? ""));

/** The files' names, the first three and a count of the rest when there are more than four. */
function joinedNames(paths: readonly string[], t: Translator): string {
  const names = paths.map((p) => pathBaseName(p));
  return joinedList(names.length > 4 ? [...names.slice(0, 3), t("sources.andMore", { n: formatCount(names.length - 3) })] : names, t);
}

/**
 * The sentences for files not added: those of a format the converter takes but not chosen say so, the
 * others name the formats the converter takes.
 */
export function notAddedText(paths: readonly string[], moduleExtensions: readonly string[], formatLabels: readonly string[], t: Translator = translateEn): string {
  const takes = (path: string) => moduleExtensions.some((e) => path.toLowerCase().endsWith(e.toLowerCase()));
  const unchosen = paths.filter(takes);
  return [refusedInputsText(paths.filter((p) => !takes(p)), formatLabels, t), unchosen.length > 0 ? t("sources.notChosen", { count: unchosen.length, files: joinedNames(unchosen, t) }) : ""].filter(Boolean).join(" ");
}

export async function pickSourceFolder(
  options: { memoryKey?: string; title?: string; multiple?: boolean } = {},
): Promise<ConvertSourceEntry[]> {
  const chosen = await openPathDialog({
    memoryKey: options.memoryKey ?? "convert.source-folder",
    title: options.title ?? "Select source folder",
    directory: true,
    multiple: options.multiple !== false,
  });
  return toList(chosen).map((p) => sourceEntry("folder", p));
}

export async function pickOutputFolder(options: { memoryKey?: string; title?: string } = {}): Promise<{ path: string; note: string }> {
  const chosen = await openPathDialog({
    memoryKey: options.memoryKey ?? "convert.output-folder",
    title: options.title ?? "Select output folder",
    directory: true,
  });
  const path = toList(chosen)[0] ?? "";
  return path ? { path, note: `Output folder selected: ${pathBaseName(path)}.` } : { path: "", note: "" };
}

/**
 * The note under the output folder: the prompt while none is picked (`stored` is still `prompt`), then
 * the folder chosen now, named from the path as it stands; the stored note only says that one was picked.
 */
export function outputFolderNote(stored: string, prompt: string, outputPath: string, t: Translator = translateEn): string {
  if (stored === prompt) return t("output.pickDestination");
  const path = outputPath.trim().replace(/[\\/]+$/, "");
  return stored && path ? t("output.folderSelected", { name: pathBaseName(path) || path }) : "";
}

/** Runs `worker` over `items` with at most `limit` calls in flight; results in input order. */
export async function mapWithConcurrency<T, R>(items: readonly T[], limit: number, worker: (item: T, index: number) => Promise<R>): Promise<R[]> {
  if (items.length === 0) return [];
  const width = Math.max(1, Math.min(Math.trunc(Number.isFinite(limit) ? limit : 1), items.length));
  const results = new Array<R>(items.length);
  let next = 0;
  const runner = async () => {
    while (next < items.length) {
      const index = next;
      next += 1;
      results[index] = await worker(items[index], index);
    }
  };
  await Promise.all(Array.from({ length: width }, runner));
  return results;
}

export function guessPathKind(path: string): "file" | "folder" {
  const trimmed = path.replace(/[\\/]+$/, "");
  const parts = trimmed.split(/[\\/]/);
  return parts[parts.length - 1].includes(".") ? "file" : "folder";
}

export const DROPPED_STAT_CONCURRENCY = 8;

export async function resolveDroppedPathKinds(
  paths: readonly string[],
  statPath: ((path: string) => Promise<{ isDirectory: boolean }>) | null = stat,
): Promise<ConvertSourceEntry[]> {
  if (!statPath) return paths.map((p) => sourceEntry(guessPathKind(p), p));
  return mapWithConcurrency(paths, DROPPED_STAT_CONCURRENCY, async (p) => {
    try {
      const info = await statPath(p);
      return sourceEntry(info.isDirectory ? "folder" : "file", p);
    } catch {
      return sourceEntry(guessPathKind(p), p);
    }
  });
}

export function folderScanEstimate(progress: FolderScanProgress | null | undefined, elapsedMs?: number): number {
  const f = progress?.filesFound ?? 0;
  const t = elapsedMs ?? 0;
  const a = 4 + 28 * (1 - Math.exp(-t / 60_000));
  const b = 6 + 68 * (1 - 1 / (1 + f / 35));
  let s = Math.max(a, b);
  if (progress?.phase === "probing") s = Math.max(s, 78 + 12 * (1 - 1 / (1 + f / 60)) + Math.min(10, t / 2_000));
  return Math.min(97, Math.max(2, s));
}

function scanState(folderScans: Readonly<Record<string, FolderScanStatus>>, folder: string): FolderScanStatus["state"] {
  return lookupByFolder(folderScans, folder)?.state ?? "pending";
}

/** The live progress when it belongs to a folder of the list that is still pending. */
function pendingLiveProgress(
  folderPaths: readonly string[],
  folderScans: Readonly<Record<string, FolderScanStatus>>,
  live: FolderScanProgress | null | undefined,
): FolderScanProgress | null {
  if (!live) return null;
  const key = normalizeFolderKey(live.inputPath);
  const folder = folderPaths.find((f) => normalizeFolderKey(f) === key);
  return folder !== undefined && scanState(folderScans, folder) === "pending" ? live : null;
}

export function folderScanProgressPercent(
  folderPaths: readonly string[],
  folderScans: Readonly<Record<string, FolderScanStatus>>,
  liveProgress?: FolderScanProgress | null,
  elapsedMs?: number,
): number {
  const n = folderPaths.length;
  if (n === 0) return 0;
  const done = folderPaths.filter((f) => scanState(folderScans, f) !== "pending").length;
  if (done === n) return 100;
  const est = folderScanEstimate(pendingLiveProgress(folderPaths, folderScans, liveProgress), elapsedMs);
  return n === 1 ? Math.min(99, est) : Math.min(99, (done * 100) / n + est / n);
}

function elapsedText(ms: number): string {
  const total = Math.floor(ms / 1000);
  if (total < 60) return `${total}s`;
  const m = Math.floor(total / 60);
  const s = total % 60;
  return s === 0 ? `${m}m` : `${m}m ${s}s`;
}

/** "Looking for supported audio in your folders.", by the media type of the module's files. */
const LOOKING_KEYS: Readonly<Record<MediaType, TranslationKey>> = {
  audio: "sources.scan.lookingAudio",
  image: "sources.scan.lookingPictures",
  video: "sources.scan.lookingVideo",
};

export function folderScanStatusText(
  folderPaths: readonly string[],
  folderScans: Readonly<Record<string, FolderScanStatus>>,
  module: FormatModule,
  liveProgress?: FolderScanProgress | null,
  elapsedMs?: number,
  t: Translator = translateEn,
): string {
  const parts: string[] = [];
  const n = folderPaths.length;
  const done = folderPaths.filter((f) => scanState(folderScans, f) !== "pending").length;
  if (n > 1) parts.push(t("sources.scan.folderOf", { index: formatCount(Math.min(done + 1, n)), n: formatCount(n) }));
  const live = pendingLiveProgress(folderPaths, folderScans, liveProgress);
  let found = 0;
  for (const f of folderPaths) {
    const status = lookupByFolder(folderScans, f);
    if (status?.state === "ready") found += status.count ?? 0;
  }
  if (live) found += live.filesFound;
  if (found > 0 || live) parts.push(t("sources.scan.found", { count: found, n: formatCount(found) }));
  const firstPending = folderPaths.find((f) => scanState(folderScans, f) === "pending");
  if (live?.phase === "probing") parts.push(t("sources.scan.probing"));
  else if (live?.message) parts.push(pathBaseName(live.message));
  else if (firstPending !== undefined) parts.push(pathBaseName(firstPending));
  if (elapsedMs !== undefined && elapsedMs >= 1000) parts.push(elapsedText(elapsedMs));
  return parts.length > 0 ? parts.join(" · ") : t(LOOKING_KEYS[MODULE_MEDIA_TYPES[module]] ?? "sources.scan.lookingFiles");
}
