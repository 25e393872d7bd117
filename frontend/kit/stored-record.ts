// Records of a module's own settings in the page's local storage, each repaired field by field when
// read. A change is written as a patch over what storage holds at that moment, never as a whole copy
// held since some screen mounted, so a screen with an older copy (an open convert wizard) cannot undo a
// change another screen (the settings panel) made meanwhile; every copy is told of the change.
import { useCallback, useEffect, useRef, useState } from "react";
import { PageStorage } from "../services/settings-store";

type Raw = Record<string, unknown>;
const isObject = (v: unknown): v is Raw => typeof v === "object" && v !== null && !Array.isArray(v);

/** One record: where it is kept, its defaults and how a stored value is repaired. */
export interface RecordSpec<T extends object> {
  key: string;
  legacyKey: string;
  defaults: () => T;
  repair: (stored: Raw) => T;
}

export function hasStorage(): boolean {
  try {
    return typeof window !== "undefined" && window.localStorage !== undefined && window.localStorage !== null;
  } catch {
    return false;
  }
}

/** The stored JSON value under a key, or undefined when absent, empty, unreadable or not JSON. */
export function readStoredJson(key: string): unknown {
  if (!hasStorage()) return undefined;
  try {
    const text = PageStorage.get(key);
    return text ? (JSON.parse(text) as unknown) : undefined;
  } catch {
    return undefined;
  }
}

/** Writes a value as JSON; a storage that refuses is ignored. */
export function writeStoredJson(key: string, value: unknown): void {
  if (!hasStorage()) return;
  try {
    PageStorage.set(key, JSON.stringify(value));
  } catch {
    // Full or refused storage: the change lives in memory only.
  }
}

/** The record as stored, repaired; the defaults when nothing usable is stored. */
export function loadRecord<T extends object>(spec: RecordSpec<T>): T {
  const stored = readStoredJson(spec.key);
  return isObject(stored) ? spec.repair(stored) : spec.defaults();
}

/**
 * Moves the value of a legacy key to the current key once: only when the current key holds nothing at
 * all and the legacy key holds something; the text moves unchanged. Storage failures end it quietly.
 */
export function moveLegacyStorageKey(currentKey: string, legacyKey: string): void {
  if (!hasStorage()) return;
  try {
    if (PageStorage.get(currentKey) !== null) return;
    const legacy = PageStorage.get(legacyKey);
    if (legacy === null) return;
    PageStorage.set(currentKey, legacy);
    PageStorage.remove(legacyKey);
  } catch {
    // Storage refused: the legacy value stays where it is.
  }
}

// ---- copies in step ----

type Listener = (origin: object | null) => void;
const listeners = new Map<string, Set<Listener>>();

/** Calls `listener` whenever the record under `key` changes (in this page, or in another window). */
export function subscribeRecord(key: string, listener: Listener): () => void {
  let set = listeners.get(key);
  if (!set) {
    set = new Set();
    listeners.set(key, set);
  }
  set.add(listener);
  const onStorage = (event: StorageEvent) => {
    if (event.key === key || event.key === null) listener(null);
  };
  if (typeof window !== "undefined") window.addEventListener("storage", onStorage);
  return () => {
    set!.delete(listener);
    if (typeof window !== "undefined") window.removeEventListener("storage", onStorage);
  };
}

/** Tells every copy of the record under `key` but `origin` that it changed. */
export function notifyRecord(key: string, origin: object | null): void {
  for (const listener of [...(listeners.get(key) ?? [])]) listener(origin);
}

/**
 * Writes the fields of `patch` over the record as storage holds it now (fields given as undefined are
 * removed) and tells every copy. The fields are written as given; the record's rules apply when it is
 * next read. Answers the written record.
 */
export function patchRecord<T extends object>(spec: RecordSpec<T>, patch: Partial<T>, origin: object | null = null): T {
  const next = { ...loadRecord(spec) } as Raw;
  for (const [field, value] of Object.entries(patch)) {
    if (value === undefined) delete next[field];
    else next[field] = value;
  }
  writeStoredJson(spec.key, next);
  notifyRecord(spec.key, origin);
  return next as T;
}

/** Replaces the record by its defaults (optional fields dropped), keeping the given fields. */
export function resetRecord<T extends object>(spec: RecordSpec<T>, keep: Partial<T> = {}, origin: object | null = null): T {
  const next = { ...spec.defaults(), ...keep };
  writeStoredJson(spec.key, next);
  notifyRecord(spec.key, origin);
  return next;
}

/** One copy of a record: its value, a field-wise update and a reset that may keep some fields. */
export function useStoredRecord<T extends object>(spec: RecordSpec<T>) {
  const origin = useRef({}).current;
  const [value, setValue] = useState<T>(() => loadRecord(spec));
  useEffect(() => {
    // The repaired form replaces a stored record with bad fields as soon as a copy mounts.
    writeStoredJson(spec.key, loadRecord(spec));
    setValue(loadRecord(spec));
    return subscribeRecord(spec.key, (from) => {
      if (from !== origin) setValue(loadRecord(spec));
    });
  }, [spec, origin]);
  const update = useCallback(
    (patch: Partial<T>) => {
      const written = patchRecord(spec, patch, origin);
      // This copy shows what was typed (a field the rules will repair on the next read stays as typed).
      setValue(written);
    },
    [spec, origin],
  );
  const reset = useCallback((keep: Partial<T> = {}) => setValue(resetRecord(spec, keep, origin)), [spec, origin]);
  return { value, update, reset };
}
