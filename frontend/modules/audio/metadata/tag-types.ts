// The shapes the tag editor works with: rows as the engine reads them, cells as the table shows them,
// the review of prepared changes and the history of writes.
export const METADATA_STEPS = ["pick-files", "editor", "review-write", "history"] as const;
export type MetadataStep = (typeof METADATA_STEPS)[number];

/** How a write goes: into the files themselves, or into converted copies (tag-ops.ts gives each its words). */
export const METADATA_WRITE_MODE_VALUES = ["inPlace", "convertPass"] as const;

/** One file's tags: `tags` gives each field as one text, several values joined by "; " (the text a cell
 *  shows and edits: "; " separates values there); `values` gives each field's values one by one. */
export interface TagRow { id: string; inputFile: string; format: string; tags: Record<string, string>; values?: Record<string, string[]>; warnings: string[]; link?: TagLink }
/** How a row's file is reached beyond its one plain name, as the engine found it when loading: the row's
 *  name is a symbolic link to `symlinkTo`; the file has `names` names (hard links); other loaded names
 *  of the same file that this row stands for. A write changes the one file and leaves every name as it is. */
export interface TagLink { symlinkTo?: string; names?: number; alsoLoadedAs?: { path: string; kind: "symlink" | "hardlink" }[] }
export interface TagWindowRow { index: number; path: string; status: "pending" | "ready" | "error"; row?: TagRow }
export interface TagCell { original?: string; current: string; dirty: boolean; values?: string[] }
export interface TagRowView { index: number; path: string; status: string; format?: string; warnings: string[]; link?: TagLink; cells: Record<string, TagCell>; selected: boolean }
export interface TagChangeRow { path: string; diffs: Record<string, { from: string; to: string }>; warnings: string[] }
export interface TagChangePreview {
  previewId: string; selectedFileCount: number; changedFileCount: number; changedCellCount: number; warningCount: number;
  unchangedFileCount: number; failedFileCount: number; rows: TagChangeRow[]; offset: number; hasMore: boolean;
}
export interface TagHistoryEntry { id: string; ts: string; file: string; mode: string; prevTags: Record<string, string>; newTags: Record<string, string>; writeId?: string }

/** One write of the history: the files it changed together (an entry without a write id is a write of its own). */
export interface TagHistoryWrite { id: string; ts: string; mode: string; files: string[]; entries: TagHistoryEntry[] }

/** The history's entries as writes, in the order the history gives them (newest first). */
export function historyWrites(entries: readonly TagHistoryEntry[]): TagHistoryWrite[] {
  const writes: TagHistoryWrite[] = [];
  const byId = new Map<string, TagHistoryWrite>();
  for (const e of entries) {
    const key = e.writeId ? `${e.writeId}\u0000${e.mode}` : "";
    const known = key ? byId.get(key) : undefined;
    if (known) {
      known.entries.push(e);
      if (!known.files.includes(e.file)) known.files.push(e.file);
      continue;
    }
    const write = { id: e.id, ts: e.ts, mode: e.mode, files: [e.file], entries: [e] };
    writes.push(write);
    if (key) byId.set(key, write);
  }
  return writes;
}
export interface SourceLoadBusy { message: string; detail: string; cancellable?: boolean }
export type Overlay = Record<string, Record<string, string>>;

