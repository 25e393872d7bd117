// Media kinds by file extension, from the formats vocabulary: every extension a module takes in is of
// its module's media type (the first module's where two share one), then the preview kinds add what
// they show besides. Extensions other files share (".ts" is as often program text) are of no kind by
// their name: a file of one is media only when its first bytes are a transport stream. The organize
// engine classifies files by the same rule.
import {
  CONTENT_JUDGED_EXTENSIONS,
  FORMAT_MODULES,
  MODULE_EXTENSIONS,
  MODULE_MEDIA_TYPES,
  PREVIEW_MEDIA_EXTENSIONS,
  type FormatModule,
} from "./formats.generated";

/** The AI connection's and the catalog's word for a module's media ("image" for pictures). */
export type MediaType = (typeof MODULE_MEDIA_TYPES)[FormatModule];

const byContent: readonly string[] = CONTENT_JUDGED_EXTENSIONS;
const kindByExtension = new Map<string, MediaType>();
/** The kind a file of a content-judged extension is when its bytes say so. */
const kindByContent = new Map<string, MediaType>();
for (const module of FORMAT_MODULES)
  for (const ext of MODULE_EXTENSIONS[module]) {
    const into = byContent.includes(ext) ? kindByContent : kindByExtension;
    if (!into.has(ext)) into.set(ext, MODULE_MEDIA_TYPES[module]);
  }
for (const kind of ["audio", "video", "image"] as const)
  for (const ext of PREVIEW_MEDIA_EXTENSIONS[kind]) if (!kindByExtension.has(ext) && !byContent.includes(ext)) kindByExtension.set(ext, kind);

/** The media kind of a lower-case extension without the dot, or null (also for a content-judged one). */
export const mediaKindOfExtension = (ext: string): MediaType | null => kindByExtension.get(ext) ?? null;

/** Every extension of a media kind by name: the modules' in their order, then the preview's. */
export const extensionsOfMediaKind = (kind: MediaType): string[] => [...kindByExtension].filter(([, k]) => k === kind).map(([ext]) => ext);

/** The content-judged extensions whose files are of this kind when their first bytes say so. */
export const contentJudgedExtensionsOfKind = (kind: MediaType): string[] => [...kindByContent].filter(([, k]) => k === kind).map(([ext]) => ext);

export const isContentJudgedExtension = (ext: string): boolean => byContent.includes(ext.toLowerCase().replace(/^\./, ""));

/** Bytes to read from the start of a file for the check: five packets of the longer kind. */
export const CONTENT_HEAD_BYTES = 5 * 192;

/**
 * Whether the first bytes of a file are an MPEG transport stream: packets of 188 bytes each starting
 * with the sync byte 0x47, or of 192 bytes with a 4-byte time code before it (as in .m2ts and a
 * camera's .mts), every whole packet of the head and at least two. The engines judge by the same rule.
 */
export function looksLikeTransportStream(head: Uint8Array): boolean {
  const packets = (length: number, syncAt: number) => {
    const whole = Math.floor(head.length / length);
    if (whole < 2) return false;
    for (let i = 0; i < whole; i++) if (head[i * length + syncAt] !== 0x47) return false;
    return true;
  };
  return packets(188, 0) || packets(192, 4);
}

/** Reads up to `length` bytes from the start of a file. */
export type FileHeadReader = (path: string, length: number) => Promise<Uint8Array>;

/** Whether a file of a content-judged extension is media by its first bytes; a failed read is not. */
export async function isMediaByContent(path: string, readHead: FileHeadReader): Promise<boolean> {
  try {
    return looksLikeTransportStream(await readHead(path, CONTENT_HEAD_BYTES));
  } catch {
    return false;
  }
}

/** The module whose media a media type names, or null. */
export const moduleOfMediaType = (mediaType: string): FormatModule | null => FORMAT_MODULES.find((m) => MODULE_MEDIA_TYPES[m] === mediaType) ?? null;

export const isFormatModule = (id: string): id is FormatModule => (FORMAT_MODULES as readonly string[]).includes(id);
