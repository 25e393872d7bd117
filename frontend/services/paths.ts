// Path arithmetic for Windows and POSIX paths (both separators accepted everywhere), source-entry
// helpers and short labels shared by every screen.
import { formatCount } from "./format";
import { translateEn, type Translator } from "./i18n";

const TRAILING_SEPARATORS = /[\\/]+$/;

function trimTrailing(path: string): string {
  return path.replace(TRAILING_SEPARATORS, "");
}

// The engines send a path whose name is not valid UTF-8 as a token: this prefix, then the path with each
// such byte (and each "%") written as "%XX". The token goes back to the engine as it came.
const PATH_TOKEN = "vorn-path:";

/** The bytes an engine's token stands for, or null when `path` is not a token. */
function tokenBytes(path: string): Uint8Array | null {
  if (!path.startsWith(PATH_TOKEN)) return null;
  const text = new TextEncoder().encode(path.slice(PATH_TOKEN.length));
  const bytes = new Uint8Array(text.length);
  const hex = (b: number) => (b >= 0x30 && b <= 0x39 ? b - 0x30 : b >= 0x41 && b <= 0x46 ? b - 0x37 : b >= 0x61 && b <= 0x66 ? b - 0x57 : -1);
  let n = 0;
  for (let i = 0; i < text.length; i += 1) {
    const hi = text[i] === 0x25 && i + 2 < text.length ? hex(text[i + 1]) : -1;
    const lo = hi >= 0 ? hex(text[i + 2]) : -1;
    if (lo >= 0) {
      bytes[n++] = hi * 16 + lo;
      i += 2;
    } else bytes[n++] = text[i];
  }
  return bytes.subarray(0, n);
}

/**
 * A path as the user reads it: an engine's token shows its name with each byte that is not UTF-8 as
 * "\uFFFD" (as a file manager shows it); any other path as it is.
 */
export function displayPath(path: string): string {
  const bytes = tokenBytes(path);
  return bytes ? new TextDecoder("utf-8").decode(bytes) : path;
}

/**
 * A path the system can be handed as text: a token whose bytes are valid UTF-8 after all (the folder of
 * a file whose name is not) as that text; anything else as it is.
 */
export function plainPath(path: string): string {
  const bytes = tokenBytes(path);
  if (!bytes) return path;
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return path;
  }
}

export function pathBaseName(path: string): string {
  const trimmed = trimTrailing(path);
  if (!trimmed) return trimmed;
  const parts = trimmed.split(/[\\/]/).filter((p) => p.length > 0);
  return parts.length > 0 ? parts[parts.length - 1] : trimmed;
}

/** A file name's extension in lower case with its dot (".flac"), "" without one. */
export function pathExtension(path: string): string {
  const name = path.split(/[\\/]/).pop() ?? "";
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot).toLowerCase();
}

export function parentDir(path: string): string {
  const trimmed = trimTrailing(path);
  const cut = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  if (cut <= 0) return "";
  const parent = trimmed.slice(0, cut);
  return /^[A-Za-z]:$/.test(parent) ? `${parent}\\` : parent;
}

export function joinPath(base: string, ...parts: string[]): string {
  const root = trimTrailing(base) || "/";
  const separator = root.includes("\\") ? "\\" : "/";
  const joined = [root, ...parts.filter((p) => p.length > 0)].join(separator);
  return joined.replace(/\/+/, separator);
}

export function normalizePathKey(path: string): string {
  const key = path.trim().replace(/\\/g, "/");
  return /^[A-Za-z]:\//.test(key) || key.startsWith("//") ? key.toLowerCase() : key;
}

export function normalizeFolderKey(path: string): string {
  const key = normalizePathKey(path);
  const root = /^([A-Za-z]:)?\/+$/.exec(key);
  if (root) return `${root[1] ?? ""}/`;
  return key.replace(/\/+$/, "");
}

/**
 * "<stem>-copy(<n>)<ext>": the extension is the last "." and what follows when that holds no "/", "\\"
 * or "."; the audio outputs' double extensions ".opus.<ext>" and ".alac.<ext>" (any case) stay whole.
 */
export function copyNameFor(name: string, n = 1): string {
  const dot = name.lastIndexOf(".");
  let extension = dot >= 0 && !/[\\/.]/.test(name.slice(dot + 1)) ? name.slice(dot) : "";
  const inner = extension ? /\.(opus|alac)$/i.exec(name.slice(0, dot)) : null;
  if (inner && !/[\\/]$/.test(name.slice(0, dot - inner[0].length))) extension = name.slice(dot - inner[0].length);
  const stem = name.slice(0, name.length - extension.length);
  return `${stem}-copy(${n})${extension}`;
}

export function dedupePaths(paths: readonly string[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const path of paths) {
    const key = normalizePathKey(path);
    if (!key || seen.has(key)) continue;
    seen.add(key);
    out.push(path);
  }
  return out;
}

export interface SourceEntry {
  kind: "file" | "folder";
  path: string;
}

function isAbsolute(path: string): boolean {
  return /^[A-Za-z]:[\\/]/.test(path) || path.startsWith("\\\\") || /^\/[^/]+\//.test(path);
}

export function firstSourceFolder(entries: readonly SourceEntry[]): string | null {
  for (const entry of entries) {
    if (!isAbsolute(entry.path)) continue;
    if (entry.kind === "folder") {
      return /^([A-Za-z]:)?[\\/]+$/.test(entry.path) ? entry.path : trimTrailing(entry.path);
    }
    const parent = parentDir(entry.path);
    if (parent) return parent;
  }
  return null;
}

export function sourceFolders(entries: readonly SourceEntry[]): string[] {
  const out = new Set<string>();
  for (const entry of entries) {
    const folder = entry.kind === "folder" ? entry.path : parentDir(entry.path);
    if (!folder) continue;
    out.add(normalizeFolderKey(folder));
  }
  return [...out];
}

/** Whether `path` lies below `folder`, at any depth (the folder itself is not below itself). */
export function liesBelowFolder(path: string, folder: string): boolean {
  const p = normalizeFolderKey(path);
  const f = normalizeFolderKey(folder);
  return p !== f && p.startsWith(f.endsWith("/") ? f : `${f}/`);
}

export function isInsideSourceFolder(path: string, entries: readonly SourceEntry[]): boolean {
  if (!path.trim()) return false;
  return sourceFolders(entries).includes(normalizeFolderKey(path.trim()));
}

export function mergeSourceEntries(existing: readonly SourceEntry[], added: readonly SourceEntry[]): SourceEntry[] {
  const seen = new Set(existing.map((e) => normalizePathKey(e.path)));
  const fresh: SourceEntry[] = [];
  for (const entry of added) {
    const key = normalizePathKey(entry.path);
    if (seen.has(key)) continue;
    seen.add(key);
    fresh.push(entry);
  }
  return [...fresh.reverse(), ...existing];
}

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 ** 2) return `${Math.round(n / 1024)} KB`;
  if (n < 1024 ** 3) return `${(n / 1024 ** 2).toFixed(1)} MB`;
  return `${(n / 1024 ** 3).toFixed(2)} GB`;
}

export function convertButtonLabel(
  count: number,
  nouns: { singular: string; plural: string } = { singular: "file", plural: "files" },
  translator: Translator = translateEn,
): string {
  if (count <= 0) return translator("convert.convertAll", { noun: nouns.plural });
  return translator("convert.convertCount", { count: formatCount(count), noun: count === 1 ? nouns.singular : nouns.plural });
}

export function selectionSummary(entries: readonly SourceEntry[], t: Translator = translateEn): string {
  if (entries.length === 0) return t("sources.noneSelected");
  const files = entries.filter((e) => e.kind === "file").length;
  const folders = entries.length - files;
  const parts: string[] = [];
  if (files > 0) parts.push(t("sources.files", { count: files, n: formatCount(files) }));
  if (folders > 0) parts.push(t("sources.folders", { count: folders, n: formatCount(folders) }));
  return t("sources.selected", { items: parts.join(" + ") });
}

export function remainingTimeText(seconds: number, t: Translator = translateEn): string {
  if (!Number.isFinite(seconds) || seconds <= 0) return t("progress.calculating");
  if (seconds < 60) {
    const s = Math.max(1, Math.round(seconds));
    return t("progress.secondsLeft", { count: s });
  }
  const m = Math.round(seconds / 60);
  return t("progress.minutesLeft", { count: m });
}
