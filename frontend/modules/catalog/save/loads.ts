// What the Save files screen loads while it is open: the inventory in view and the saved transfers,
// polled while they run, and what the review and its dialogs show.
import { useEffect, useMemo } from "react";
import { catalogState } from "../flow-state";
import { PAGE_SIZE, inventoryBusy, walkRunning } from "./model";
import type { SaveContext } from "./screen-state";

const INVENTORY_POLL_MS = 1000;
const TRANSFERS_POLL_MS = 1500;

/** The inventory in view, every second while its walk or check runs; the saved transfers for "Continue saving". */
export function useSavePolls({ store, api, t, keys, s }: SaveContext) {
  const { refresh, setScreenError, setCancelling, setTransfers, setPausing } = s;
  useEffect(() => {
    if (!keys.inventoryId) {
      store.set("saveInventorySummary", null);
      return;
    }
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const load = async () => {
      try {
        const answer = await api.getSaveInventory({ inventoryId: keys.inventoryId! });
        if (!live) return;
        const inventory = answer?.inventory ?? null;
        store.set("saveInventorySummary", inventory);
        if (!inventory) {
          store.set("saveInventoryId", null);
          setScreenError(t("catalog.save.err.inventoryGone"));
          return;
        }
        setScreenError(null);
        if (!walkRunning(inventory)) {
          setCancelling(false);
          if (catalogState(store).get("saveStep") === "inventory") catalogState(store).set("saveStep", "review");
        }
        if (inventoryBusy(inventory)) timer = setTimeout(() => void load(), INVENTORY_POLL_MS);
      } catch {
        if (live) setScreenError(t("catalog.save.err.inventoryLoad"));
      }
    };
    void load();
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
  }, [keys.inventoryId, refresh, api, store, t, setScreenError, setCancelling]);

  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const load = async () => {
      try {
        const answer = await api.listSaveTransfers({ offset: 0, limit: PAGE_SIZE, query: "" });
        if (!live) return;
        setTransfers({ jobs: answer?.jobs ?? [], total: answer?.total ?? 0 });
        timer = setTimeout(() => void load(), TRANSFERS_POLL_MS);
      } catch {
        if (live) setScreenError(t("catalog.save.err.transfersLoad"));
      }
    };
    void load();
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
  }, [keys.transferId, refresh, api, t, setScreenError, setTransfers]);

  // A pause is over once the transfer no longer runs.
  useEffect(() => {
    if (keys.job?.status !== "running") setPausing(false);
  }, [keys.job?.status, setPausing]);
}

/** The review's other inventories and exact copies, and the pages of the files and browse dialogs. */
export function useReviewLoads({ api, t, keys, s }: SaveContext) {
  const { candidates, setCandidates, setExact, details, setDetails, browse, setBrowse, setScreenError } = s;
  // Other complete inventories to compare exact copies with.
  const inReview = keys.step === "review" && !!keys.inventory;
  const inventoryKey = keys.inventory?.id;
  useEffect(() => {
    if (!inReview) return;
    let live = true;
    api
      .listSaveInventories({ offset: 0, limit: 20 })
      .then((a) => live && setCandidates((a?.inventories ?? []).filter((i) => i.id !== inventoryKey && i.status === "complete").slice(0, 8)))
      .catch(() => live && setCandidates([]));
    return () => {
      live = false;
    };
  }, [inReview, inventoryKey, api, setCandidates]);

  // Exact copies once every file is checked.
  const checkPending = !keys.inventory?.enrichment || keys.inventory.enrichment.pending > 0;
  const compared = useMemo(() => keys.compare.filter((id) => candidates.some((c) => c.id === id)), [keys.compare, candidates]);
  const comparedKey = compared.join("\n");
  const label = keys.inventory?.label ?? "";
  useEffect(() => {
    if (keys.step !== "review" || !inventoryKey) return;
    if (checkPending) {
      setExact({ state: "waiting", summary: null });
      return;
    }
    let live = true;
    setExact({ state: "loading", summary: null });
    api
      .findSaveDuplicates({ inventoryIds: [inventoryKey, ...(comparedKey ? comparedKey.split("\n") : [])] })
      .then((summary) => live && setExact({ state: summary.uncheckedFiles > 0 ? "waiting" : "ready", summary }))
      .catch(() => live && setExact({ state: "error", summary: null }));
    return () => {
      live = false;
    };
  }, [keys.step, inventoryKey, checkPending, comparedKey, label, api, setExact]);

  // A page of the inventory's files while the files dialog is open.
  useEffect(() => {
    if (details.kind !== "files" || !keys.inventoryId) return;
    let live = true;
    setDetails((d) => ({ ...d, loading: true }));
    api
      .listSaveInventoryFiles({ inventoryId: keys.inventoryId, offset: details.page * PAGE_SIZE, limit: PAGE_SIZE })
      .then((a) => live && setDetails((d) => ({ ...d, rows: a?.files ?? [], loading: false })))
      .catch(() => {
        if (!live) return;
        setDetails((d) => ({ ...d, loading: false }));
        setScreenError(t("catalog.save.err.filePage"));
      });
    return () => {
      live = false;
    };
  }, [details.kind, details.page, keys.inventoryId, api, t, setDetails, setScreenError]);

  // The browse dialog's search.
  const browseQuery = browse ? `${browse.folder}\n${browse.search}\n${browse.page}` : "";
  useEffect(() => {
    if (!browse) return;
    let live = true;
    api
      .catalogSearchFiles({ rootPath: browse.folder, search: browse.search, offset: browse.page * PAGE_SIZE, limit: PAGE_SIZE })
      .then((a) => live && setBrowse((b) => (b ? { ...b, files: a?.files ?? [], count: a?.count ?? 0 } : b)))
      .catch(() => live && setScreenError(t("catalog.save.err.search")));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [browseQuery, api, t]);
}
