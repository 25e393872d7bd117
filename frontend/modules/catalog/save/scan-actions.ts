// The review-first journey's source, scan and destinations: choosing and scanning the source, naming
// and checking its inventory, and preparing the plan for the chosen destinations.
import { ALL_CATEGORY_IDS, MAX_DESTINATIONS, kindsOf, usableDestination, walkRunning } from "./model";
import { chooseFolder, type SaveContext } from "./screen-state";
import type { DraftTarget, SaveInventory, SaveLayout } from "./types";

export function scanActions({ store, api, t, quillan, keys, s }: SaveContext) {
  const { guards, bump, setStarting, setScreenError, setCancelling } = s;

  const chooseSource = async (nas: boolean) => {
    const id = store.get<string | null>("saveInventoryId", null);
    const inventory = store.get<SaveInventory | null>("saveInventorySummary", null);
    if (id && (!inventory || walkRunning(inventory))) throw new Error(t("catalog.save.err.waitInventory"));
    const folder = await chooseFolder(nas ? "sourceNas" : "sourceFolder", t);
    if (!folder) return;
    store.setMany({ saveSourcePath: folder, saveInventoryId: null, saveCoverageAcknowledged: false, saveStep: "source" });
    setScreenError(null);
  };

  // Scans the source into a new inventory, unless one is scanning or the source is not chosen.
  const startScan = async () => {
    const source = store.get<string>("saveSourcePath", "");
    const id = store.get<string | null>("saveInventoryId", null);
    const inventory = store.get<SaveInventory | null>("saveInventorySummary", null);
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
    const id = store.get<string | null>("saveInventoryId", null);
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
    const id = store.get<string | null>("saveInventoryId", null);
    if (!id) return;
    const { inventory } = await api.setSaveInventoryLabel({ inventoryId: id, label: name });
    store.set("saveInventorySummary", inventory);
  };

  const checkFiles = async () => {
    const id = store.get<string | null>("saveInventoryId", null);
    if (!id) return;
    const { inventory } = await api.checkSaveInventoryFiles({ inventoryId: id });
    store.set("saveInventorySummary", inventory);
    bump();
  };

  const preparePlan = async (targets: DraftTarget[], album: { id: string; title: string } | null = quillan.connected ? store.get("saveQuillanAlbum", null) : null) => {
    store.setMany({ saveDraftTargets: targets, saveDraftPlan: null });
    const inventoryId = store.get<string | null>("saveInventoryId", null);
    const chosen = targets.filter((d) => d.selected);
    if (!inventoryId || (chosen.length === 0 && !album)) return;
    setStarting(true);
    try {
      const plan = await api.prepareSaveTransfer({
        inventoryId,
        categories: kindsOf(store.get<string[]>("saveSelectedCategories", ALL_CATEGORY_IDS)),
        omissionsAcknowledged: store.get<boolean>("saveCoverageAcknowledged", false),
        layout: store.get<SaveLayout>("saveLayout", "mirror"),
        excludeReviewReasons: store.get<string[]>("saveExcludedReviewPiles", []),
        skipExactCopies: store.get<boolean>("saveSkipExactCopies", true),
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
    const current = store.get<DraftTarget[]>("saveDraftTargets", []);
    const next = [...current.filter((d) => d.directoryIdentity !== inspected.directoryIdentity), { ...inspected, selected: true }];
    if (next.length > MAX_DESTINATIONS) throw new Error(t("catalog.save.err.tooMany"));
    await preparePlan(next);
  };

  return { chooseSource, startScan, cancelScan, stopScan, setSourceName, checkFiles, preparePlan, addDestination };
}
