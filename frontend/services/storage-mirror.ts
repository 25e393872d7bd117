// A copy of the page's storage entries (settings, flow records, module preferences) in a file of the
// app's data folder, written through the shell and on the disk when each write resolves. The web view
// keeps local storage on the disk on its own time, which can be after the shell has ended: a change made
// just before the window closed could be gone at the next start. The close waits for the copy, and the
// next start puts the copy back into local storage when it is newer than what local storage holds.
//
// Newer is told by a change count kept on both sides: every noted change counts one up, written into
// local storage right after the change itself, and into the file with the entries. Local storage that
// lost its last writes has a lower count than the file; one that kept them (or whose file write was
// lost instead) has the same or a higher count, and is left as it is.
export const STORAGE_MIRROR_FILE = "page-storage.json";
/** Where local storage keeps its side of the change count. */
export const MIRROR_COUNT_KEY = "vorn-suite::storage-mirror-count";
/** Changes are gathered this long before the file is written (the close writes at once). */
export const MIRROR_WRITE_DELAY_MS = 250;
const FORMAT_VERSION = 1;

/** What the mirror needs of the disk: a whole file written and on the disk when it resolves. */
export interface MirrorFiles {
  /** The copy's text, or null when there is none. */
  read(): Promise<string | null>;
  write(text: string): Promise<void>;
}

/** The page's storage as the mirror uses it. */
export interface MirrorStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

interface MirrorRecord {
  version: number;
  count: number;
  entries: Record<string, string>;
  removed: string[];
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function parseRecord(text: string): MirrorRecord | null {
  try {
    const raw: unknown = JSON.parse(text);
    if (!isRecord(raw) || raw.version !== FORMAT_VERSION || typeof raw.count !== "number" || !Number.isSafeInteger(raw.count) || !isRecord(raw.entries)) return null;
    const entries: Record<string, string> = {};
    for (const [key, value] of Object.entries(raw.entries)) if (typeof value === "string") entries[key] = value;
    const removed = Array.isArray(raw.removed) ? raw.removed.filter((k): k is string => typeof k === "string" && !(k in entries)) : [];
    return { version: FORMAT_VERSION, count: raw.count, entries, removed };
  } catch {
    return null;
  }
}

export interface StorageMirror {
  /** Puts the file's copy back into local storage when it is newer; once, before anything reads storage. */
  restore(): Promise<void>;
  /** The same with the file's text already read (null: there is no file). */
  restoreFrom(text: string | null): void;
  /** Notes a change local storage was just given (null: the key was removed). */
  noteChange(key: string, value: string | null): void;
  /** Writes every noted change now; resolves when the file holds them (or its write failed). */
  flush(): Promise<void>;
}

export function createStorageMirror(files: MirrorFiles, storage: () => MirrorStorage | null, delayMs = MIRROR_WRITE_DELAY_MS): StorageMirror {
  const entries = new Map<string, string>();
  const removed = new Set<string>();
  let count = 0;
  let dirty = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let writing: Promise<void> = Promise.resolve();
  let warned = false;

  const localCount = (s: MirrorStorage) => {
    const n = Number(s.getItem(MIRROR_COUNT_KEY));
    return Number.isSafeInteger(n) && n > 0 ? n : 0;
  };

  const writeNow = (): Promise<void> => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    writing = writing.then(async () => {
      if (!dirty) return;
      dirty = false;
      const record: MirrorRecord = { version: FORMAT_VERSION, count, entries: Object.fromEntries(entries), removed: [...removed] };
      try {
        await files.write(JSON.stringify(record));
        warned = false;
      } catch (error) {
        dirty = true;
        if (!warned) console.warn("[storage-mirror] could not write the copy of the page's storage", error);
        warned = true;
      }
    });
    return writing;
  };

  const restoreFrom = (text: string | null) => {
    const s = storage();
    const record = text === null ? null : parseRecord(text);
    if (!record) {
      count = s ? localCount(s) : 0;
      return;
    }
    for (const [key, value] of Object.entries(record.entries)) entries.set(key, value);
    for (const key of record.removed) removed.add(key);
    count = record.count;
    if (!s) return;
    const local = localCount(s);
    if (local >= record.count) {
      count = local;
      return;
    }
    try {
      for (const [key, value] of entries) if (s.getItem(key) !== value) s.setItem(key, value);
      for (const key of removed) if (s.getItem(key) !== null) s.removeItem(key);
      s.setItem(MIRROR_COUNT_KEY, String(record.count));
    } catch (error) {
      console.warn("[storage-mirror] could not put the saved copy back into the page's storage", error);
    }
  };

  return {
    async restore() {
      let text: string | null = null;
      try {
        text = await files.read();
      } catch (error) {
        console.warn("[storage-mirror] could not read the copy of the page's storage", error);
      }
      restoreFrom(text);
    },

    restoreFrom,

    noteChange(key, value) {
      if (key === MIRROR_COUNT_KEY) return;
      if (value === null) {
        entries.delete(key);
        removed.add(key);
      } else {
        entries.set(key, value);
        removed.delete(key);
      }
      count += 1;
      dirty = true;
      try {
        storage()?.setItem(MIRROR_COUNT_KEY, String(count));
      } catch {
        // A full storage keeps the lower count: the file's copy is put back at the next start.
      }
      if (timer === undefined) timer = setTimeout(() => void writeNow(), delayMs);
    },

    flush: writeNow,
  };
}

// ---------------------------------------------------------------------------------------------------
// The page's own mirror, made by the start in the desktop window (main.tsx), so that nothing else (a
// test) writes the file.

let pageMirror: StorageMirror | null = null;

const pageStorage = (): MirrorStorage | null => {
  try {
    return typeof window !== "undefined" ? window.localStorage : null;
  } catch {
    return null;
  }
};

/** At start, before anything reads the page's storage: the copy in `files` becomes the page's mirror. */
export function restorePageStorage(files: MirrorFiles): Promise<void> {
  pageMirror ??= createStorageMirror(files, pageStorage);
  return pageMirror.restore();
}

/** The same with the copy's text already at hand (the shell hands it to the page at start). */
export function restorePageStorageFrom(files: MirrorFiles, text: string | null): void {
  pageMirror ??= createStorageMirror(files, pageStorage);
  pageMirror.restoreFrom(text);
}

/** Called by the page's one way into its storage after each change. */
export function notePageStorageChange(key: string, value: string | null): void {
  pageMirror?.noteChange(key, value);
}

/** Writes the noted changes now (the close waits for it). */
export function flushPageStorage(): Promise<void> {
  return pageMirror?.flush() ?? Promise.resolve();
}
