// The organiser's gallery: pages of one collection's pictures or of a search over them, the pictures
// chosen (for labels and for the copy) and the one previewed, and the yes/no labels that teach a
// collection.
import { useCallback, useEffect, useRef, useState } from "react";
import { catalogEngineApi } from "../catalog-engine";
import type { PictureItem } from "./organizer-records";
import { ALL, PAGE_SIZE, type OrganizerStatus, type Stage } from "./organizer-state";

export function usePictureGallery({ setBusy, setError, fail, guarded }: OrganizerStatus, stage: Stage) {
  const [collectionId, setCollectionId] = useState(ALL);
  const [search, setSearch] = useState("");
  const [items, setItems] = useState<PictureItem[]>([]);
  const [total, setTotal] = useState(0);
  const [searchMode, setSearchMode] = useState<string | null>(null);
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const [previewed, setPreviewed] = useState<PictureItem | null>(null);
  const searchRef = useRef(search);
  searchRef.current = search;

  const pageRequest = useRef(0);
  const loadPage = useCallback(
    async (offset: number) => {
      // Only the latest load shows: an answer to an earlier search or collection is dropped.
      const mine = ++pageRequest.current;
      setBusy(true);
      setError(null);
      try {
        const query = searchRef.current.trim();
        if (query) {
          const answer = await catalogEngineApi.pictureSemanticSearch({ query, collectionId, offset, limit: PAGE_SIZE });
          if (mine !== pageRequest.current) return;
          setItems((prev) => (offset === 0 ? answer.items : [...prev, ...answer.items]));
          setTotal(answer.total);
          setSearchMode(answer.mode);
          if (answer.message) setError(answer.message);
        } else {
          const answer = await catalogEngineApi.pictureListItems({ collectionId, offset, limit: PAGE_SIZE });
          if (mine !== pageRequest.current) return;
          setItems((prev) => (offset === 0 ? answer.items : [...prev, ...answer.items]));
          setTotal(answer.total);
          setSearchMode(null);
        }
      } catch (e) {
        if (mine === pageRequest.current) fail(e);
      } finally {
        if (mine === pageRequest.current) setBusy(false);
      }
    },
    [collectionId, fail, setBusy, setError],
  );

  useEffect(() => {
    if (stage === "gallery") void loadPage(0);
  }, [stage, collectionId, search, loadPage]);

  const toggle = (item: PictureItem) => {
    setPreviewed(item);
    setSelected((prev) => {
      const next = new Set(prev);
      if (!next.delete(item.fileId)) next.add(item.fileId);
      return next;
    });
  };
  const label = (value: "positive" | "negative") =>
    guarded(async () => {
      await catalogEngineApi.pictureSetLabels({ labels: [...selected].map((fileId) => ({ fileId, collectionId, label: value })) });
      setSelected(new Set());
      await loadPage(0);
    });

  const labelsAllowed = selected.size > 0 && collectionId !== ALL;
  return { collectionId, setCollectionId, search, setSearch, items, total, searchMode, selected, previewed, loadPage, toggle, label, labelsAllowed };
}

export type PictureGallery = ReturnType<typeof usePictureGallery>;
