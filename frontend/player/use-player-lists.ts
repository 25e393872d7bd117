// The library kept in page storage, read once and written after every change (write errors ignored).
import { useEffect, useState } from "react";
import { PageStorage } from "../services/settings-store";
import { LIBRARY_STORAGE_KEY, parseStoredLibrary, type PlayerLists } from "./library";

export function readStoredLibrary() {
  try {
    return parseStoredLibrary(PageStorage.get(LIBRARY_STORAGE_KEY));
  } catch {
    return [];
  }
}

export function usePlayerLists() {
  const [lists, setLists] = useState<PlayerLists>(() => ({ library: readStoredLibrary(), queue: [], currentId: null }));
  useEffect(() => {
    try {
      PageStorage.set(LIBRARY_STORAGE_KEY, JSON.stringify(lists.library));
    } catch {
      /* storage full or refused: the library still holds for this session */
    }
  }, [lists.library]);
  return [lists, setLists] as const;
}
