// The front end's one store of user settings: a single JSON object in local storage, read once,
// written whole after every change, with subscribers for components and plain code alike.
import { useCallback, useSyncExternalStore } from "react";
import { notePageStorageChange } from "./storage-mirror";

export const SETTINGS_STORAGE_KEY = "vorn-suite::settings";
export const SETTINGS_BACKUP_PREFIX = "vorn-suite::settings.corrupt.";
export const SETTINGS_STORAGE_UNAVAILABLE = "SETTINGS_STORAGE_UNAVAILABLE";
export const SHELL_NAMESPACE = "__shell";

type Listener = () => void;
type SettingsObject = Record<string, unknown>;

let memory: SettingsObject | null = null;
const listeners = new Set<Listener>();

function isPlainObject(value: unknown): value is SettingsObject {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function entryName(namespace: string, key: string): string {
  return `${namespace}:${key}`;
}

/** The backup key that already holds exactly `raw`, so an unreadable blob is copied only once. */
function existingBackupOf(raw: string): string | null {
  const storage = window.localStorage;
  for (let i = 0; i < storage.length; i += 1) {
    const key = storage.key(i);
    if (key !== null && key.startsWith(SETTINGS_BACKUP_PREFIX) && storage.getItem(key) === raw) return key;
  }
  return null;
}

function backUpUnreadable(firstError: unknown): void {
  try {
    const raw = window.localStorage.getItem(SETTINGS_STORAGE_KEY);
    if (!raw) {
      console.warn("[SettingsStore] failed to parse storage", firstError);
      return;
    }
    const previous = existingBackupOf(raw);
    if (previous !== null) {
      console.warn(`[SettingsStore] failed to parse storage; corrupt blob already backed up to ${previous}`, firstError);
      return;
    }
    const backupKey = `${SETTINGS_BACKUP_PREFIX}${Date.now()}`;
    window.localStorage.setItem(backupKey, raw);
    console.warn(`[SettingsStore] failed to parse storage; corrupt blob backed up to ${backupKey}`, firstError);
  } catch {
    console.warn("[SettingsStore] failed to parse storage", firstError);
  }
}

function load(): SettingsObject {
  if (memory) return memory;
  try {
    const raw = window.localStorage.getItem(SETTINGS_STORAGE_KEY);
    if (!raw) {
      memory = {};
    } else {
      const parsed: unknown = JSON.parse(raw);
      // The store never writes anything but an object; any other JSON value is as unreadable as bad text.
      if (!isPlainObject(parsed)) throw new Error("stored settings are not a JSON object");
      memory = parsed;
    }
  } catch (error) {
    backUpUnreadable(error);
    memory = {};
  }
  return memory;
}

function notify(): void {
  for (const listener of [...listeners]) {
    try {
      listener();
    } catch (error) {
      console.warn("[SettingsStore] subscriber failed", error);
    }
  }
}

/** Writes the whole object; throws only in strict mode (SETTINGS_STORAGE_UNAVAILABLE). */
function persist(strict: boolean): void {
  try {
    const text = JSON.stringify(load());
    window.localStorage.setItem(SETTINGS_STORAGE_KEY, text);
    notePageStorageChange(SETTINGS_STORAGE_KEY, text);
  } catch (error) {
    if (strict) throw new Error(SETTINGS_STORAGE_UNAVAILABLE, { cause: error });
    console.warn("[SettingsStore] failed to persist", error);
  }
}

/**
 * Settings of the shell, analytics and the automation front end. Plain module-level object: usable
 * inside and outside the component tree, on the page's one thread.
 */
export const SettingsStore = {
  /** The stored value, or `fallback` when the entry is absent (a stored null is returned as null). */
  get<T>(namespace: string, key: string, fallback: T): T {
    const settings = load();
    const name = entryName(namespace, key);
    return Object.prototype.hasOwnProperty.call(settings, name) ? (settings[name] as T) : fallback;
  },

  has(namespace: string, key: string): boolean {
    return Object.prototype.hasOwnProperty.call(load(), entryName(namespace, key));
  },

  /**
   * Stores a value and tells the subscribers. With `strict`, a refused write is undone and throws an
   * Error "SETTINGS_STORAGE_UNAVAILABLE" (cause: the storage error) without notifying anyone.
   */
  set(namespace: string, key: string, value: unknown, strict = false): void {
    const settings = load();
    const name = entryName(namespace, key);
    const had = Object.prototype.hasOwnProperty.call(settings, name);
    const previous = settings[name];
    settings[name] = value;
    try {
      persist(strict);
    } catch (error) {
      if (had) settings[name] = previous;
      else delete settings[name];
      throw error;
    }
    notify();
  },

  /** Deletes an entry (never strict) and tells the subscribers. */
  remove(namespace: string, key: string): void {
    delete load()[entryName(namespace, key)];
    persist(false);
    notify();
  },

  /** Keys of the namespace, prefix removed, in the object's member order. */
  keysFor(namespace: string): string[] {
    const prefix = `${namespace}:`;
    return Object.keys(load())
      .filter((name) => name.startsWith(prefix))
      .map((name) => name.slice(prefix.length));
  },

  subscribe(listener: Listener): () => void {
    listeners.add(listener);
    return () => {
      listeners.delete(listener);
    };
  },
};

/** Forgets the in-memory copy and the subscribers, as a page reload would (tests only). */
export function resetSettingsStoreForTests(): void {
  memory = null;
  listeners.clear();
}

const ABSENT = Symbol("absent");

/** The current value of one entry; re-renders when the store changes. */
export function useSetting<T>(namespace: string, key: string, fallback: T): T {
  const snapshot = useCallback(
    () => (SettingsStore.has(namespace, key) ? SettingsStore.get<unknown>(namespace, key, null) : ABSENT),
    [namespace, key],
  );
  const value = useSyncExternalStore(SettingsStore.subscribe, snapshot, snapshot);
  return value === ABSENT ? fallback : (value as T);
}


/**
 * The page's few storage entries kept beside the settings record under keys of their own (flow saves,
 * the preview volume, the convert mode, ...): every other module reaches the page's storage through
 * here. Each call throws as the storage itself does, so callers keep their own fallbacks.
 */
export const PageStorage = {
  get(key: string): string | null {
    return window.localStorage.getItem(key);
  },
  set(key: string, value: string): void {
    window.localStorage.setItem(key, value);
    notePageStorageChange(key, value);
  },
  remove(key: string): void {
    window.localStorage.removeItem(key);
    notePageStorageChange(key, null);
  },
};
