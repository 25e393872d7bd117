// The one-press rescue from the screen: its scan, its destination, and its save once the scan completes.
import { useEffect } from "react";
import { catalogState } from "../flow-state";
import { ALL_CATEGORY_IDS, errorText, isRescueFolder, rescueCollectionName, walkRunning } from "./model";
import { startRescueSave } from "./rescue";
import { chooseFolder, type SaveContext } from "./screen-state";

export function rescueActions({ store, api, t, keys, s }: SaveContext) {
  const { guards, setStarting, setScreenError } = s;
  const state = catalogState(store);

  /** Scans the chosen source afresh: for the rescue, or for the review first. */
  const startSearch = async (reviewFirst: boolean) => {
    if (guards.current.search) return;
    if (walkRunning(keys.inventory) || keys.job?.status === "running") {
      store.set("saveStep", keys.job?.status === "running" ? "job" : "inventory");
      return;
    }
    const source = state.get("saveSourcePath");
    if (!source) return;
    guards.current.search = true;
    if (isRescueFolder(state.get("rescueDefaultDestination"))) store.set("rescueDefaultDestination", "");
    store.setMany({
      rescueCollectionName: rescueCollectionName(source),
      saveJourney: reviewFirst ? "manual" : "rescue",
      rescueError: null,
      rescuePhase: "scanning",
      saveSelectedCategories: [...ALL_CATEGORY_IDS],
      saveCoverageAcknowledged: false,
      saveExcludedReviewPiles: [],
      saveCompareInventories: [],
      saveInventoryId: null,
      saveInventorySummary: null,
      saveTransferId: null,
      saveTransferSummary: null,
      saveStep: "inventory",
    });
    setStarting(true);
    setScreenError(null);
    try {
      const { inventory } = await api.startSaveInventory({ rootPath: source });
      store.setMany({ saveInventorySummary: inventory, saveInventoryId: inventory.id });
    } catch (error) {
      const text = errorText(error) ?? t("catalog.save.err.sourceScan");
      store.setMany({ rescuePhase: "attention", rescueError: text });
      if (reviewFirst) setScreenError(text);
    } finally {
      setStarting(false);
      guards.current.search = false;
    }
  };

  /** The rescue's save from the screen: after "Save and check", or when its scan completes here. */
  const startRescue = async (acknowledged: boolean, folder?: string) => {
    const inventory = state.get("saveInventorySummary");
    if (!inventory || inventory.status !== "complete" || guards.current.rescue) return;
    if ((inventory.coverage?.unreadableCount ?? 0) > 0 && !acknowledged) {
      store.setMany({ rescuePhase: "attention", rescueError: t("catalog.save.err.rescueGaps") });
      return;
    }
    if (!(inventory.filesSeen > 0)) {
      store.setMany({ rescuePhase: "attention", rescueError: t("catalog.save.err.rescueEmpty") });
      return;
    }
    const remembered = state.get("rescueDefaultDestination");
    const target = folder ?? (isRescueFolder(remembered) ? "" : remembered);
    if (!target) {
      store.setMany({ rescueDefaultDestination: "", rescuePhase: "destination", rescueError: null });
      return;
    }
    guards.current.rescue = true;
    store.setMany({ rescuePhase: "preparing", rescueError: null, rescueDefaultDestination: target });
    setScreenError(null);
    try {
      await startRescueSave(
        store,
        api,
        { inventoryId: inventory.id, folder: target, acknowledged, skipExactCopies: state.get("saveSkipExactCopies"), fallback: t("catalog.save.err.rescueNotStarted") },
        t,
      );
    } finally {
      guards.current.rescue = false;
    }
  };

  const chooseRescueDestination = async () => {
    const folder = await chooseFolder("rescueDestination", t);
    if (folder) store.set("rescueDefaultDestination", folder);
  };

  return { startSearch, startRescue, chooseRescueDestination };
}

/** The rescue goes on by itself once its scan completes (the monitor may be first). */
export function useRescueGoesOn({ store, t, keys, s }: SaveContext, startRescue: (acknowledged: boolean) => Promise<void>) {
  useEffect(() => {
    if (keys.journey !== "rescue" || keys.rescuePhase !== "scanning" || !keys.inventory || s.starting) return;
    if (keys.inventory.status === "complete") {
      if (catalogState(store).getOr("rescuePhase", "") === "scanning") void startRescue(false);
    } else if (keys.inventory.status === "partial") {
      store.setMany({ rescuePhase: "attention", rescueError: keys.inventory.error || t("catalog.save.err.rescuePartial") });
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [keys.journey, keys.rescuePhase, keys.inventory, s.starting]);
}
