// The file filter of a catalog walk: the categories of files by extension and the filter a walk starts
// with (the media kinds').
import { contentJudgedExtensionsOfKind, extensionsOfMediaKind } from "../../formats/media-kinds";

export interface CatalogFileFilter {
  includeAllFiles: boolean;
  extensions: string[];
}

/** The extensions a media kind's category walks: those of its kind by name, then those the engine keeps only when a file's first bytes make it of the kind (".ts"). */
export const categoryExtensions = (kind: "audio" | "image" | "video"): string[] => [...extensionsOfMediaKind(kind), ...contentJudgedExtensionsOfKind(kind)];

/** The media categories hold what the formats vocabulary gives each media kind; documents and archives are the catalog's own. */
export const CATALOG_FILE_CATEGORIES = [
  { id: "audio", extensions: categoryExtensions("audio") },
  { id: "image", extensions: categoryExtensions("image") },
  { id: "video", extensions: categoryExtensions("video") },
  {
    id: "document",
    extensions: ["pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt", "rtf", "odt", "ods", "odp", "csv", "tsv", "md", "markdown", "epub", "mobi", "azw", "azw3", "pages", "numbers", "key", "html", "htm", "xml", "json", "yaml", "yml", "log", "nfo", "srt", "vtt", "ass", "ssa", "cue"],
  },
  { id: "archive", extensions: ["zip", "rar", "7z", "tar", "gz", "tgz", "bz2", "xz", "iso", "dmg", "cab", "img"] },
] as const;

export const DEFAULT_CATALOG_FILE_FILTER: CatalogFileFilter = {
  includeAllFiles: false,
  extensions: CATALOG_FILE_CATEGORIES.slice(0, 3).flatMap((c) => [...c.extensions]),
};
