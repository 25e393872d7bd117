// The player's library and queue as plain data: items made from paths, the stored list and its checks
// at load, adding paths, search and type filters, cover art and the queue edits of the library screens.
import { extensionOf, isSniffedVideoExtension, lastSegment, mediaKindOf, type MediaKind } from "./media-kinds";

export interface MediaLibraryItem {
  /** The path lower-cased: the same file in another letter case is one item. */
  id: string;
  kind: MediaKind;
  name: string;
  path: string;
  /** The parent folder's name; empty when the path has a single segment. */
  folder: string;
  addedAt: number;
  /** The asset-scheme address of the path, made when the item is added. */
  src: string;
}

export type TypeFilter = "all" | MediaKind;

export const LIBRARY_STORAGE_KEY = "vorn-suite::media-library";

export const mediaItemId = (path: string) => path.toLocaleLowerCase();

function segments(path: string): string[] {
  return path.split(/[\\/]+/).filter((s) => s.length > 0);
}

export function folderNameOf(path: string): string {
  const parts = segments(path);
  return parts.length >= 2 ? parts[parts.length - 2] : "";
}

export function makeLibraryItem(path: string, kind: MediaKind, addedAt: number, toSrc: (path: string) => string): MediaLibraryItem {
  return { id: mediaItemId(path), kind, name: lastSegment(path), path, folder: folderNameOf(path), addedAt, src: toSrc(path) };
}

const KINDS: readonly string[] = ["audio", "video", "image"];

/** The stored list, keeping only entries that still read as the media they were added as. */
/**
 * The stored library: each item's path, kind and time added; the rest is derived again when it is
 * read. A full item is five times larger, and 10,000 of them did not fit in the page's storage.
 */
export function storedLibraryText(library: readonly MediaLibraryItem[]): string {
  return JSON.stringify(library.map(({ path, kind, addedAt }) => ({ path, kind, addedAt })));
}

/**
 * The library read back from storage (the short form above, or whole items as an earlier build wrote
 * them); entries that are malformed or whose kind disagrees with the file's are dropped.
 */
export function parseStoredLibrary(text: string | null, toSrc: (path: string) => string = (path) => path): MediaLibraryItem[] {
  let value: unknown;
  try {
    value = text === null ? [] : JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  const items: MediaLibraryItem[] = [];
  for (const entry of value) {
    if (typeof entry !== "object" || entry === null || Array.isArray(entry)) continue;
    const { path, kind, addedAt, src } = entry as Record<string, unknown>;
    if (typeof path !== "string" || path.length === 0 || typeof kind !== "string" || !KINDS.includes(kind)) continue;
    if (!(mediaKindOf(path) === kind || (kind === "video" && isSniffedVideoExtension(extensionOf(path))))) continue;
    const item = makeLibraryItem(path, kind as MediaKind, typeof addedAt === "number" && Number.isFinite(addedAt) ? addedAt : 0, toSrc);
    items.push(typeof src === "string" && src.length > 0 ? { ...item, src } : item);
  }
  return items;
}

export interface Recognised {
  path: string;
  kind: MediaKind;
}

export interface PlayerLists {
  library: MediaLibraryItem[];
  queue: string[];
  currentId: string | null;
}

const byNumbers = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

/**
 * Where a file stands in its album, from its name (the library keeps no tags): the disc of a name
 * such as "2-05 Song" or "2.05 Song", the track number it starts with, then the name itself. A name
 * without a number follows the numbered ones of its folder.
 */
function trackPlace(path: string): { folder: string; disc: number; track: number; name: string } {
  const name = lastSegment(path);
  const folder = path.slice(0, path.length - name.length);
  const withDisc = /^(\d{1,2})[-.](\d{1,3})(?!\d)/.exec(name);
  const track = /^(\d{1,4})(?!\d)/.exec(name);
  if (withDisc) return { folder, disc: Number(withDisc[1]), track: Number(withDisc[2]), name };
  return { folder, disc: 0, track: track ? Number(track[1]) : Number.POSITIVE_INFINITY, name };
}

/**
 * Found files in album order: by folder, then disc, track number and name. A folder scan finds a
 * folder's files in the order the disk keeps them, which is not the order of the album.
 */
export function inTrackOrder<T extends { path: string }>(found: readonly T[]): T[] {
  const places = found.map((f, i) => ({ f, i, at: trackPlace(f.path) }));
  places.sort(
    (a, b) =>
      byNumbers.compare(a.at.folder, b.at.folder) ||
      a.at.disc - b.at.disc ||
      (a.at.track === b.at.track ? 0 : a.at.track < b.at.track ? -1 : 1) ||
      byNumbers.compare(a.at.name, b.at.name) ||
      a.i - b.i,
  );
  return places.map((p) => p.f);
}

/**
 * The lists after adding recognised paths: new items are appended to the library, every recognised
 * item not yet queued is appended to the queue in album order (`inTrackOrder`), and the first becomes
 * current when none is.
 */
export function addRecognised(lists: PlayerLists, found: readonly Recognised[], addedAt: number, toSrc: (path: string) => string): PlayerLists {
  const known = new Set(lists.library.map((i) => i.id));
  const queued = new Set(lists.queue);
  const library = [...lists.library];
  const queue = [...lists.queue];
  let currentId = lists.currentId;
  for (const { path, kind } of inTrackOrder(found)) {
    const id = mediaItemId(path);
    if (!known.has(id)) {
      known.add(id);
      library.push(makeLibraryItem(path, kind, addedAt, toSrc));
    }
    if (!queued.has(id)) {
      queued.add(id);
      queue.push(id);
    }
    currentId ??= id;
  }
  return { library, queue, currentId };
}

/** Items of the type filter whose name, folder, path or extension holds the search text. */
export function filterLibrary(library: readonly MediaLibraryItem[], search: string, filter: TypeFilter): MediaLibraryItem[] {
  const needle = search.trim().toLowerCase();
  return library.filter((item) => {
    if (filter !== "all" && item.kind !== filter) return false;
    if (!needle) return true;
    return [item.name, item.folder, item.path, extensionOf(item.path)].some((field) => field.toLowerCase().includes(needle));
  });
}

const COVER_NAME = /cover|album|front|artwork/i;

/** The image shown for an audio item: an image of its folder, one named like a cover first. */
export function coverArtFor(item: MediaLibraryItem, library: readonly MediaLibraryItem[]): MediaLibraryItem | null {
  const folder = item.folder.toLowerCase();
  const images = library.filter((i) => i.kind === "image" && i.folder.toLowerCase() === folder);
  return images.find((i) => COVER_NAME.test(i.name)) ?? images[0] ?? null;
}

/** The queue seen through the type filter (ids of items of that kind, in queue order). */
export function filteredQueue(queue: readonly string[], byId: ReadonlyMap<string, MediaLibraryItem>, filter: TypeFilter): string[] {
  return queue.filter((id) => {
    const item = byId.get(id);
    return item !== undefined && (filter === "all" || item.kind === filter);
  });
}

export function removeFromLibrary(lists: PlayerLists, id: string): PlayerLists {
  return {
    library: lists.library.filter((i) => i.id !== id),
    queue: lists.queue.filter((q) => q !== id),
    currentId: lists.currentId === id ? null : lists.currentId,
  };
}

/** "Clear" of the queue: all of it for "all", else only the queued items of the filter's kind. */
export function clearQueue(lists: PlayerLists, filter: TypeFilter, byId: ReadonlyMap<string, MediaLibraryItem>): PlayerLists {
  if (filter === "all") return { ...lists, queue: [], currentId: null };
  const ofKind = (id: string | null) => id !== null && byId.get(id)?.kind === filter;
  return { ...lists, queue: lists.queue.filter((id) => !ofKind(id)), currentId: ofKind(lists.currentId) ? null : lists.currentId };
}

/** The item to play from the library: widen the filter unless it matches, queue it when missing. */
export function playFromLibrary(lists: PlayerLists, item: MediaLibraryItem, filter: TypeFilter): { lists: PlayerLists; filter: TypeFilter } {
  const queue = lists.queue.includes(item.id) ? lists.queue : [...lists.queue, item.id];
  return { lists: { ...lists, queue, currentId: item.id }, filter: filter === "all" || filter === item.kind ? filter : "all" };
}

/** With a type filter, a current item outside the filtered queue gives way to its first item (or none). */
export function currentForFilter(currentId: string | null, queue: readonly string[], byId: ReadonlyMap<string, MediaLibraryItem>, filter: TypeFilter): string | null {
  if (filter === "all" || currentId === null) return currentId;
  const visible = filteredQueue(queue, byId, filter);
  return visible.includes(currentId) ? currentId : (visible[0] ?? null);
}

/** Filtered library items not queued yet, appended to the queue. */
export function queueAll(queue: readonly string[], items: readonly MediaLibraryItem[]): string[] {
  const queued = new Set(queue);
  return [...queue, ...items.map((i) => i.id).filter((id) => !queued.has(id) && (queued.add(id), true))];
}
