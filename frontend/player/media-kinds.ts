// What the player can show: media kinds by extension, and the MPEG transport-stream check that tells a
// .ts or .mts video from a TypeScript or other text file of the same extension. The extensions are the
// preview kinds of config/formats.json without those the player leaves out and those to be sniffed.
import { PREVIEW_MEDIA_EXTENSIONS, PREVIEW_NOT_IN_PLAYER, CONTENT_JUDGED_EXTENSIONS } from "../formats/formats.generated";

export type MediaKind = "audio" | "video" | "image";

const played = (kind: MediaKind): readonly string[] =>
  PREVIEW_MEDIA_EXTENSIONS[kind].filter((e) => !(PREVIEW_NOT_IN_PLAYER as readonly string[]).includes(e) && !(CONTENT_JUDGED_EXTENSIONS as readonly string[]).includes(e));

export const AUDIO_EXTENSIONS = played("audio");
export const IMAGE_EXTENSIONS = played("image");
export const VIDEO_EXTENSIONS = played("video");
/** Video only when the bytes look like a transport stream. */
export const SNIFFED_VIDEO_EXTENSIONS: readonly string[] = CONTENT_JUDGED_EXTENSIONS;

const KIND_BY_EXTENSION: ReadonlyMap<string, MediaKind> = new Map<string, MediaKind>([
  ...AUDIO_EXTENSIONS.map((e) => [e, "audio"] as const),
  ...IMAGE_EXTENSIONS.map((e) => [e, "image"] as const),
  ...VIDEO_EXTENSIONS.map((e) => [e, "video"] as const),
]);

/** The last path segment (after the last slash or backslash). */
export function lastSegment(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut < 0 ? path : path.slice(cut + 1);
}

/** The text after the last "." of the last segment, lower-cased; empty without one. */
export function extensionOf(path: string): string {
  const name = lastSegment(path);
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

/** The kind by extension alone; null for anything else, transport streams included. */
export function mediaKindOf(path: string): MediaKind | null {
  return KIND_BY_EXTENSION.get(extensionOf(path)) ?? null;
}

export const isSniffedVideoExtension = (ext: string) => (SNIFFED_VIDEO_EXTENSIONS as readonly string[]).includes(ext);

/** Bytes read for the check, and the fewest it needs: four and two packets of 188 bytes. */
export const TS_SNIFF_BYTES = 752;
export const TS_MIN_BYTES = 376;
const TS_PACKET = 188;
const TS_SYNC = 0x47;

/** Whether the first bytes of a file carry the sync byte at one offset in two or more packets running. */
export function looksLikeTransportStream(bytes: Uint8Array): boolean {
  if (bytes.length < TS_MIN_BYTES) return false;
  for (let offset = 0; offset < TS_PACKET && offset + TS_PACKET < bytes.length; offset++) {
    let syncs = 0;
    for (let at = offset; at < bytes.length && bytes[at] === TS_SYNC; at += TS_PACKET) syncs++;
    if (syncs >= 2) return true;
  }
  return false;
}

/** Reads up to `length` bytes from the start of a file; the reader closes what it opens. */
export type HeadReader = (path: string, length: number) => Promise<Uint8Array>;

export async function sniffMpegTransportStream(path: string, readHead: HeadReader): Promise<boolean> {
  try {
    return looksLikeTransportStream(await readHead(path, TS_SNIFF_BYTES));
  } catch {
    return false;
  }
}

/** The kind of a file, sniffing .ts and .mts; null when it is not media. */
export async function detectMediaKind(path: string, readHead: HeadReader): Promise<MediaKind | null> {
  const kind = mediaKindOf(path);
  if (kind) return kind;
  if (!isSniffedVideoExtension(extensionOf(path))) return null;
  return (await sniffMpegTransportStream(path, readHead)) ? "video" : null;
}
