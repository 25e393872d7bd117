// The review-first journey's source, scan and destinations: choosing and scanning the source, naming
// and checking its inventory, and preparing the plan for the chosen destinations.
import { catalogState } from "../flow-state";
import { MAX_DESTINATIONS, kindsOf, usableDestination, walkRunning } from "./model";
import { chooseFolder, type SaveContext } from "./screen-state";
import type { DraftTarget } from "./types";

export function scanActions({ store, api, t, quillan, keys, s }: SaveContext) {
  const { guards, bump, setStarting, setScreenError, setCancelling } = s;
  const state = catalogState(store);

  const chooseSource = async (nas: boolean) => {
    const id = state.get("saveInventoryId");
    const inventory = state.get("saveInventorySummary");
    if (id && (!inventory || walkRunning(inventory))) throw new Error(t("catalog.save.err.waitInventory"));
    const folder = await chooseFolder(nas ? "sourceNas" : "sourceFolder", t);
    if (!folder) return;
    store.setMany({ saveSourcePath: folder, saveInventoryId: null, saveCoverageAcknowledged: false, saveStep: "source" });
    setScreenError(null);
  };

  // Scans the source into a new inventory, unless one is scanning or the source is not chosen.
  const startScan = async () => {
    const source = state.get("saveSourcePath");
    const id = state.get("saveInventoryId");
    const inventory = state.get("saveInventorySummary");
    if (guards.current.scan || (id && (!inventory || walkRunning(inventory))) || !source) return;
    guards.current.scan = true;
    setStarting(true);
    store.set("saveStep", "inventory");
    setScreenError(null);
    try {
      const { inventory: started } = await api.startSaveInventory({ rootPath: source });
      store.setMany({ saveInventorySummary: started, saveInventoryId: started.id, saveCoverageAcknowledged: false, saveExcludedReviewPiles: [], saveCompareInventories: [] });
    } catch (error) {
      store.set("saveStep", "source");
      throw error;
    } finally {
      guards.current.scan = false;
      setStarting(false);
    }
  };

  const cancelScan = async () => {
    const id = state.get("saveInventoryId");
    if (!id) return;
    setCancelling(true);
    try {
      await api.cancelSaveInventory({ inventoryId: id });
      bump();
    } catch (error) {
      setCancelling(false);
      throw error;
    }
  };

  /** The scan overlay's button: its failure becomes the screen error. */
  const stopScan = async () => {
    if (!keys.inventoryId || s.cancelling) return;
    setCancelling(true);
    try {
      await api.cancelSaveInventory({ inventoryId: keys.inventoryId });
      bump();
    } catch {
      setCancelling(false);
      setScreenError(t("catalog.save.err.stopScan"));
    }
  };

  const setSourceName = async (name: string) => {
    const id = state.get("saveInventoryId");
    if (!id) return;
    const { inventory } = await api.setSaveInventoryLabel({ inventoryId: id, label: name });
    store.set("saveInventorySummary", inventory);
  };

  const checkFiles = async () => {
    const id = state.get("saveInventoryId");
    if (!id) return;
    const { inventory } = await api.checkSaveInventoryFiles({ inventoryId: id });
    store.set("saveInventorySummary", inventory);
    bump();
  };

  const preparePlan = async (targets: DraftTarget[], album: { id: string; title: string } | null = quillan.connected ? state.get("saveQuillanAlbum") : null) => {
    store.setMany({ saveDraftTargets: targets, saveDraftPlan: null });
    const inventoryId = state.get("saveInventoryId");
    const chosen = targets.filter((d) => d.selected);
    if (!inventoryId || (chosen.length === 0 && !album)) return;
    setStarting(true);
    try {
      const plan = await api.prepareSaveTransfer({
        inventoryId,
        categories: kindsOf(state.get("saveSelectedCategories")),
        omissionsAcknowledged: state.get("saveCoverageAcknowledged"),
        layout: state.get("saveLayout"),
        excludeReviewReasons: state.get("saveExcludedReviewPiles"),
        skipExactCopies: state.get("saveSkipExactCopies"),
        ...(album ? { quillan: { collectionId: album.id, title: album.title } } : {}),
        destinations: chosen.map((d) => ({ path: d.path, directoryIdentity: d.directoryIdentity! })),
      });
      store.set("saveDraftPlan", plan);
    } finally {
      setStarting(false);
    }
  };

  const addDestination = async (nas: boolean) => {
    const folder = await chooseFolder(nas ? "destinationNas" : "destinationFolder", t);
    if (!folder) return;
    const inspected = await api.inspectSaveFolder({ path: folder });
    if (!usableDestination(inspected)) throw new Error(t("catalog.save.err.destination"));
    const current = state.get("saveDraftTargets");
    const next = [...current.filter((d) => d.directoryIdentity !== inspected.directoryIdentity), { ...inspected, selected: true }];
    if (next.length > MAX_DESTINATIONS) throw new Error(t("catalog.save.err.tooMany"));
    await preparePlan(next);
  };

  return { chooseSource, startScan, cancelScan, stopScan, setSourceName, checkFiles, preparePlan, addDestination };
}
