// The tag editor's vocabulary: the bulk operations as the page configures them and as the engine
// takes them, the table's default columns, the tools' tabs, the write modes, and the editor's hint.

import { translateEn, type TranslationKey, type Translator } from "../../../services/i18n";
import { AUDIO_MAJOR_INPUT_GROUPS, audioInputExtensions } from "../input-formats";
import type { METADATA_WRITE_MODE_VALUES } from "./tag-types";

export const DEFAULT_TAG_COLUMNS = ["title", "artist", "album", "albumartist", "track", "disc", "date", "year", "genre", "comment", "composer", "copyright"] as const;

/** The tags the editor names in words; another tag (a file's own) is shown by its key. */
const NAMED_TAGS = new Set([...DEFAULT_TAG_COLUMNS, "encodedby", "bpm", "lyrics", "publisher", "isrc", "conductor", "discsubtitle", "compilation"]);

/** A tag's name for a column header or a list: "Album artist" for albumartist. */
export function tagFieldLabel(field: string, t: Translator = translateEn): string {
  const key = field.toLowerCase();
  return NAMED_TAGS.has(key) ? t(`audio.tagField.${key}` as TranslationKey) : field;
}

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

export interface ReviewHint {
  canReview: boolean;
  text: string;
}

export function reviewHint(opCount: number, sectionCount: number, dirtyRows: number, selected: number, t: Translator = translateEn): ReviewHint {
  const count = (n: number) => ({ count: n, n: n.toLocaleString("en-US") });
  if (opCount === 0 && dirtyRows === 0) return { canReview: false, text: t("audio.hint.nothing") };
  if (opCount > 0 && selected === 0) return { canReview: false, text: t("audio.hint.selectFile") };
  const edits = t("audio.hint.cellEdits", count(dirtyRows));
  if (opCount > 0) {
    const ops = t("audio.hint.opsEnabled", count(sectionCount));
    const what = dirtyRows > 0 ? t("audio.hint.plus", { ops, edits }) : ops;
    return { canReview: true, text: t("audio.hint.appliesTo", { what, selected: t("audio.tags.selectedFiles", count(selected)) }) };
  }
  return { canReview: true, text: t("audio.hint.editsOnly", { edits }) };
}

/** The tools' tabs; each tab's label, title and description are the texts `audio.tagTools.<id>.*`. */
export const METADATA_TOOL_TABS = [{ id: "ops" }, { id: "art" }, { id: "rename" }, { id: "lookup" }] as const;
export const toolTabText = (id: MetadataToolTab, part: "label" | "title" | "description") => `audio.tagTools.${id}.${part}` as TranslationKey;
export type MetadataToolTab = (typeof METADATA_TOOL_TABS)[number]["id"];

export const METADATA_WRITE_MODES = [
  { value: "inPlace", label: "audio.writeMode.inPlace", hint: "audio.writeMode.inPlaceHint" },
  { value: "convertPass", label: "audio.writeMode.convert", hint: "audio.writeMode.convertHint" },
] as const satisfies readonly { value: (typeof METADATA_WRITE_MODE_VALUES)[number]; label: TranslationKey; hint: TranslationKey }[];
export type MetadataWriteMode = (typeof METADATA_WRITE_MODES)[number]["value"];

/** The extensions of the eight input groups, without their dots. */
export const TAG_EDITOR_EXTENSIONS: string[] = audioInputExtensions(AUDIO_MAJOR_INPUT_GROUPS).map((e) => e.replace(/^\./, ""));
