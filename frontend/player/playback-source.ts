// Where the deck's element reads the current item from: audio and images from the item's asset
// address; videos up to 256 MiB from memory, larger ones streamed by range through the media scheme,
// and the asset address whenever that fails.
import { extensionOf } from "./media-kinds";
import type { MediaLibraryItem } from "./library";

export const STREAM_ABOVE_BYTES = 268_435_456;

export type PlaybackMode = "asset" | "memory" | "stream";

export interface PlaybackSource {
  src: string;
  mode: PlaybackMode;
  /** Releases an in-memory object; called when the item changes. */
  release?: () => void;
}

export interface PlaybackIo {
  fileSize(path: string): Promise<number>;
  readFile(path: string): Promise<Uint8Array>;
  mediaUrl(path: string): string;
  objectUrl(blob: Blob): string;
  revokeObjectUrl(url: string): void;
}

export function videoMimeType(path: string): string {
  switch (extensionOf(path)) {
    case "webm":
      return "video/webm";
    case "ogv":
      return "video/ogg";
    case "mkv":
      return "video/x-matroska";
    case "ts":
    case "mts":
      return "video/mp2t";
    default:
      return "video/mp4";
  }
}

export async function resolvePlaybackSource(item: MediaLibraryItem, io: PlaybackIo): Promise<PlaybackSource> {
  if (item.kind !== "video") return { src: item.src, mode: "asset" };
  try {
    const size = await io.fileSize(item.path);
    if (size > STREAM_ABOVE_BYTES) return { src: io.mediaUrl(item.path), mode: "stream" };
    const bytes = await io.readFile(item.path);
    const url = io.objectUrl(new Blob([bytes as Uint8Array<ArrayBuffer>], { type: videoMimeType(item.path) }));
    return { src: url, mode: "memory", release: () => io.revokeObjectUrl(url) };
  } catch {
    return { src: item.src, mode: "asset" };
  }
}

/** Starts an element; a refusal (no user gesture yet, nothing loaded) leaves it paused for the Play button. */
export function startPlayback(element: HTMLMediaElement): void {
  try {
    void Promise.resolve(element.play()).catch(() => undefined);
  } catch {
    /* an element that cannot play stays paused */
  }
}
