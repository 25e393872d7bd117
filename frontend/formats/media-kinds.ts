// Media kinds by file extension, from the formats vocabulary: every extension a module takes in is of
// its module's media type (the first module's where two share one), then the preview kinds add what
// they show besides. Extensions that only a file's first bytes can tell (".ts" is as often program
// text) are of no kind here. The organize engine classifies files by the same rule.
import {
  FORMAT_MODULES,
  MODULE_EXTENSIONS,
  MODULE_MEDIA_TYPES,
  PREVIEW_MEDIA_EXTENSIONS,
  PREVIEW_SNIFFED_EXTENSIONS,
  type FormatModule,
} from "./formats.generated";

/** The AI connection's and the catalog's word for a module's media ("image" for pictures). */
export type MediaType = (typeof MODULE_MEDIA_TYPES)[FormatModule];

const sniffed: readonly string[] = PREVIEW_SNIFFED_EXTENSIONS;
const kindByExtension = new Map<string, MediaType>();
for (const module of FORMAT_MODULES)
  for (const ext of MODULE_EXTENSIONS[module]) if (!kindByExtension.has(ext)) kindByExtension.set(ext, MODULE_MEDIA_TYPES[module]);
for (const kind of ["audio", "video", "image"] as const)
  for (const ext of PREVIEW_MEDIA_EXTENSIONS[kind]) if (!kindByExtension.has(ext) && !sniffed.includes(ext)) kindByExtension.set(ext, kind);

/** The media kind of a lower-case extension without the dot, or null. */
export const mediaKindOfExtension = (ext: string): MediaType | null => kindByExtension.get(ext) ?? null;

/** Every extension of a media kind: the modules' in their order, then the preview's. */
export const extensionsOfMediaKind = (kind: MediaType): string[] => [...kindByExtension].filter(([, k]) => k === kind).map(([ext]) => ext);

/** The module whose media a media type names, or null. */
export const moduleOfMediaType = (mediaType: string): FormatModule | null => FORMAT_MODULES.find((m) => MODULE_MEDIA_TYPES[m] === mediaType) ?? null;

export const isFormatModule = (id: string): id is FormatModule => (FORMAT_MODULES as readonly string[]).includes(id);
