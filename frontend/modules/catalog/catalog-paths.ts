// How the catalog compares folder paths, finds whole drives, and adds folders as sources (the Explorer
// intake's "Add folder to Vorn Catalog" comes here).
import { formatCount } from "../../services/format";
import { displayPath } from "../../services/paths";
import { catalogEngineApi, type CatalogEngineApi } from "./catalog-engine";

/** Backslashes to "/", trailing "/" removed, lower case: two paths with one key name one folder. */
export function comparisonKey(path: string): string {
  return path.replace(/\\/g, "/").replace(/\/+$/, "").toLowerCase();
}

/** The catalog's id form of a root: lower case only for drive-letter and network paths. */
export function identityKey(path: string): string {
  const p = path.trim().replace(/\\/g, "/").replace(/\/+$/, "");
  return /^[A-Za-z]:/.test(p) || p.startsWith("//") ? p.toLowerCase() : p;
}

/** Whether `path` is `root` or lies below it (by comparison key). */
export function isAtOrBelow(path: string, root: string): boolean {
  const p = comparisonKey(path);
  const r = comparisonKey(root);
  return p === r || p.startsWith(`${r}/`);
}

/** The paths that name a whole drive ("E:", "E:\", "E:/"). */
export function wholeDrives(paths: readonly string[]): string[] {
  return paths.filter((p) => /^[A-Za-z]:[\\/]*$/.test(p));
}

/** Trimmed paths without empty ones. */
export const cleanPaths = (paths: readonly string[]) => paths.map((p) => p.trim()).filter((p) => p !== "");

/** The last segment of a path, or the whole path when it has none. */
export function lastSegment(path: string): string {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts.length > 0 ? parts[parts.length - 1] : path;
}

export interface CatalogAddAnswer {
  added: number;
  message: string;
  cancelled: boolean;
}

export type Confirm = (question: string) => Promise<boolean> | boolean;

/** A window's own confirmation, or "no" where there is no window to ask in. */
const windowConfirm: Confirm = (question) => (typeof window !== "undefined" && typeof window.confirm === "function" ? window.confirm(question) : false);

/**
 * Registers each folder as a catalog source (all at once). A whole drive is added only once the user
 * confirms. A registration that fails rejects the call; those that succeeded stay.
 */
export async function addFoldersToCatalog(
  folders: readonly string[],
  { confirm = windowConfirm, organize = catalogEngineApi }: { confirm?: Confirm; organize?: Pick<CatalogEngineApi, "catalogRegisterRoot"> } = {},
): Promise<CatalogAddAnswer> {
  const paths = cleanPaths(folders);
  if (paths.length === 0) return { added: 0, message: "No folder was selected to add to Vorn Catalog.", cancelled: false };
  const drives = wholeDrives(paths);
  if (drives.length > 0) {
    const question = `You selected an entire drive (${drives.join(", ")}). Vorn Catalog will list it as a source. Discover still decides what gets indexed. Continue?`;
    if (!(await confirm(question))) return { added: 0, message: "Add to Vorn Catalog cancelled.", cancelled: true };
  }
  await Promise.all(paths.map((rootPath) => organize.catalogRegisterRoot({ rootPath })));
  const name = paths.length === 1 ? lastSegment(displayPath(paths[0])) : `${formatCount(paths.length)} folders`;
  return { added: paths.length, message: `Added ${name} to Vorn Catalog. Open Discover when you are ready to index.`, cancelled: false };
}
