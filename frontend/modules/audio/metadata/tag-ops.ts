// The tag editor's vocabulary: the bulk operations as the page configures them and as the engine
// takes them, the table's default columns, the tools' tabs, the write modes, and the editor's hint.

export const DEFAULT_TAG_COLUMNS = ["title", "artist", "album", "albumartist", "track", "disc", "date", "year", "genre", "comment", "composer", "copyright"] as const;

export type TagOp =
  | { kind: "set"; field: string; value: string }
  | { kind: "clear"; field: string }
  | { kind: "append"; field: string; value: string; separator: string }
  | { kind: "replace"; field: string; pattern: string; replacement: string; regex: boolean; caseInsensitive: boolean }
  | { kind: "case"; field: string; mode: CaseMode }
  | { kind: "trim"; field: string }
  | { kind: "collapseSpaces"; field: string }
  | { kind: "autoNumber"; field: "track" | "disc"; start: number; padTo: number; groupBy: "album" | "none" }
  | { kind: "fromTemplate"; field: string; template: string };

export type CaseMode = "upper" | "lower" | "title" | "sentence";

export interface TagOpsConfig {
  setOrClear: { enabled: boolean; fields: string[]; mode: "set" | "clear"; value: string };
  append: { enabled: boolean; fields: string[]; value: string; separator: string };
  findReplace: { enabled: boolean; fields: string[]; pattern: string; replacement: string; regex: boolean; caseInsensitive: boolean };
  capitalization: { enabled: boolean; fields: string[]; mode: CaseMode };
  cleanup: { enabled: boolean; fields: string[]; mode: "trim" | "collapse" };
  numbering: { enabled: boolean; field: "track" | "disc"; start: number | string; padTo: number | string; groupBy: "album" | "none" };
  template: { enabled: boolean; fields: string[]; template: string };
}

export const TAG_OP_SECTIONS = ["setOrClear", "append", "findReplace", "capitalization", "cleanup", "numbering", "template"] as const;
export type TagOpSection = (typeof TAG_OP_SECTIONS)[number];

export function defaultTagOpsConfig(): TagOpsConfig {
  return {
    setOrClear: { enabled: false, fields: ["title"], mode: "set", value: "" },
    append: { enabled: false, fields: ["title"], value: "", separator: " " },
    findReplace: { enabled: false, fields: ["title"], pattern: "", replacement: "", regex: false, caseInsensitive: false },
    capitalization: { enabled: false, fields: ["title"], mode: "title" },
    cleanup: { enabled: false, fields: ["title"], mode: "trim" },
    numbering: { enabled: false, field: "track", start: 1, padTo: 2, groupBy: "album" },
    template: { enabled: false, fields: ["title"], template: "{artist} - {title}" },
  };
}

function wholeNumber(value: number | string): number | null {
  const n = typeof value === "number" ? value : value.trim() === "" ? NaN : Number(value);
  return Number.isFinite(n) ? Math.trunc(n) : null;
}

/** The operations of the enabled sections, section by section, one per chosen field. */
export function buildTagOps(config: TagOpsConfig): TagOp[] {
  const ops: TagOp[] = [];
  const fields = (list: string[]) => list.map((f) => f.trim()).filter((f) => f !== "");
  const c = config;
  if (c.setOrClear.enabled)
    for (const field of fields(c.setOrClear.fields))
      ops.push(c.setOrClear.mode === "clear" ? { kind: "clear", field } : { kind: "set", field, value: c.setOrClear.value });
  if (c.append.enabled) for (const field of fields(c.append.fields)) ops.push({ kind: "append", field, value: c.append.value, separator: c.append.separator });
  if (c.findReplace.enabled)
    for (const field of fields(c.findReplace.fields))
      ops.push({ kind: "replace", field, pattern: c.findReplace.pattern, replacement: c.findReplace.replacement, regex: c.findReplace.regex, caseInsensitive: c.findReplace.caseInsensitive });
  if (c.capitalization.enabled) for (const field of fields(c.capitalization.fields)) ops.push({ kind: "case", field, mode: c.capitalization.mode });
  if (c.cleanup.enabled) for (const field of fields(c.cleanup.fields)) ops.push(c.cleanup.mode === "collapse" ? { kind: "collapseSpaces", field } : { kind: "trim", field });
  if (c.numbering.enabled) {
    const start = wholeNumber(c.numbering.start);
    ops.push({ kind: "autoNumber", field: c.numbering.field, start: start === null || start === 0 ? 1 : start, padTo: wholeNumber(c.numbering.padTo) ?? 0, groupBy: c.numbering.groupBy });
  }
  if (c.template.enabled) for (const field of fields(c.template.fields)) ops.push({ kind: "fromTemplate", field, template: c.template.template });
  return ops;
}

export function enabledSectionCount(config: TagOpsConfig): number {
  return TAG_OP_SECTIONS.filter((s) => config[s].enabled).length;
}

/** "<n> <word>" with the word's plural form for any count but 1, digits grouped. */
export function counted(n: number, singular: string, plural = `${singular}s`): string {
  return `${n.toLocaleString("en-US")} ${n === 1 ? singular : plural}`;
}

export interface ReviewHint {
  canReview: boolean;
  text: string;
}

export function reviewHint(opCount: number, sectionCount: number, dirtyRows: number, selected: number): ReviewHint {
  if (opCount === 0 && dirtyRows === 0) return { canReview: false, text: "Include an operation or edit a cell, then review before writing." };
  if (opCount > 0 && selected === 0) return { canReview: false, text: "Select at least one file to review." };
  if (opCount > 0) {
    const parts = [`${counted(sectionCount, "operation")} enabled`, ...(dirtyRows > 0 ? [counted(dirtyRows, "cell edit")] : [])];
    return { canReview: true, text: `${parts.join(" plus ")}. Applies to ${counted(selected, "selected file")}.` };
  }
  return { canReview: true, text: `${counted(dirtyRows, "cell edit")}. Review before writing.` };
}

export const METADATA_TOOL_TABS = [
  { id: "ops", label: "Bulk edit", title: "Bulk tag edits", description: "Include operations to queue the same tag change across the selected files. Review changes before anything is written." },
  { id: "art", label: "Artwork", title: "Album art", description: "Embed a single image into selected files, or extract embedded art to a folder." },
  { id: "rename", label: "Rename", title: "Rename files from tags", description: "Build new filenames from the current tag values." },
  { id: "lookup", label: "Lookup", title: "Online lookup", description: "Search by text or look up the files you select. Review matches and tag changes before saving." },
] as const;
export type MetadataToolTab = (typeof METADATA_TOOL_TABS)[number]["id"];

export const METADATA_WRITE_MODES = [
  { value: "inPlace", label: "Update files directly", hint: "Rewrites tags in the original files. Current audio format stays." },
  { value: "convertPass", label: "Create converted files", hint: "Writes new files in the output folder. Originals stay unchanged." },
] as const;
export type MetadataWriteMode = (typeof METADATA_WRITE_MODES)[number]["value"];

/** The extensions of the eight input groups, without their dots. */
export const TAG_EDITOR_EXTENSIONS = ["wav", "aiff", "aif", "flac", "mp3", "m4a", "aac", "alac", "ogg", "oga", "opus", "wma", "asf", "midi", "mid"];
