// The library kept in page storage, read once and written after every change. A write the storage
// refuses is reported: the library still holds for this session, and the page says it will not be kept.
import { useEffect, useState } from "react";
import { convertFileSrc } from "../host/core";
import { PageStorage } from "../services/settings-store";
import { LIBRARY_STORAGE_KEY, parseStoredLibrary, storedLibraryText, type PlayerLists } from "./library";

const assetSrc = (path: string) => convertFileSrc(path, "asset");

export function readStoredLibrary() {
  try {
    return parseStoredLibrary(PageStorage.get(LIBRARY_STORAGE_KEY), assetSrc);
  } catch {
    return [];
  }
}

export function usePlayerLists() {
  const [lists, setLists] = useState<PlayerLists>(() => ({ library: readStoredLibrary(), queue: [], currentId: null }));
  const [notKept, setNotKept] = useState(false);
  useEffect(() => {
    try {
      PageStorage.set(LIBRARY_STORAGE_KEY, storedLibraryText(lists.library));
      setNotKept(false);
    } catch {
      setNotKept(true);
    }
  }, [lists.library]);
  return [lists, setLists, notKept] as const;
}
