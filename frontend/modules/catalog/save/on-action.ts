// What each action of the step views does: the flow keys it sets, or the handler it goes to.
import { catalogState } from "../flow-state";
import { ALL_CATEGORY_IDS } from "./model";
import type { rescueActions } from "./rescue-actions";
import type { scanActions } from "./scan-actions";
import { chooseFolder, type SaveContext } from "./screen-state";
import type { transferActions } from "./transfer-actions";
import type { SaveAction } from "./view";

type Handlers = ReturnType<typeof scanActions> & ReturnType<typeof rescueActions> & ReturnType<typeof transferActions>;

export function saveActionHandler({ store, t, quillan, s }: SaveContext, h: Handlers) {
  const state = catalogState(store);
  const drafts = () => state.get("saveDraftTargets");
  return async (action: SaveAction): Promise<void> => {
    switch (action.type) {
      case "selectRescueSource": {
        const folder = await chooseFolder("rescueSource", t);
        if (folder) store.set("saveSourcePath", folder);
        return;
      }
      case "rescue":
        return h.startSearch(action.reviewFirst);
      case "rescueDestination":
        return h.chooseRescueDestination();
      case "home":
        return store.set("saveStep", "home");
      case "back":
        return store.set("saveStep", state.get("saveStep") === "destination" ? "review" : "source");
      case "chooseDestinations":
        store.set("saveStep", "destination");
        return h.preparePlan(drafts());
      case "chooseLocalDestination":
      case "chooseSynologyDestination":
        return h.addDestination(action.type === "chooseSynologyDestination");
      case "selectDestination":
        return h.preparePlan(drafts().map((d) => (d.directoryIdentity === action.destinationId ? { ...d, selected: action.selected } : d)));
      case "start":
        return h.startTransfer(action.planId);
      case "pause":
        return h.pause(action.jobId);
      case "reviewCancellation":
        return s.setStopDialog(true);
      case "openCollection":
        return h.openCollection(action.collectionId);
      case "retryFailed":
        return h.openAttempts(action.collectionId);
      case "addCopy":
        return h.addCopy(action.collectionId);
      case "chooseFolder":
      case "chooseSynology":
        store.set("saveJourney", "manual");
        return h.chooseSource(action.type === "chooseSynology");
      case "scan":
        return h.startScan();
      case "cancelScan":
        return h.cancelScan();
      case "resume":
        return h.resume(action.jobId);
      case "selectCategory":
        return store.set<string[]>("saveSelectedCategories", (current) => {
          const without = current.filter((c) => c !== action.category);
          return action.selected ? [...without, action.category] : without;
        }, ALL_CATEGORY_IDS);
      case "acknowledgeCoverage":
        return store.set("saveCoverageAcknowledged", action.acknowledged);
      case "setSourceName":
        return h.setSourceName(action.name);
      case "checkFiles":
        return h.checkFiles();
      case "selectLayout":
        return store.setMany({ saveLayout: action.layout, saveDraftPlan: null });
      case "includeReviewPile": {
        const current = state.get("saveExcludedReviewPiles").filter((r) => r !== action.reason);
        return store.setMany({ saveExcludedReviewPiles: action.included ? current : [...current, action.reason], saveDraftPlan: null });
      }
      case "selectQuillanAlbum": {
        const album = quillan.albums.find((a) => a.id === action.albumId) ?? null;
        store.set("saveQuillanAlbum", album ? { id: album.id, title: album.title } : null);
        return h.preparePlan(drafts(), album);
      }
      case "skipExactCopies":
        return store.setMany({ saveSkipExactCopies: action.skip, saveDraftPlan: null });
      case "compareSource": {
        const current = state.get("saveCompareInventories").filter((id) => id !== action.inventoryId);
        return store.set("saveCompareInventories", action.selected ? [...current, action.inventoryId] : current);
      }
      case "reviewFolders":
        return s.setDetails({ kind: "files", page: 0, rows: [], loading: true });
      case "reviewCoverage":
        return s.setDetails({ kind: "coverage", page: 0, rows: [], loading: false });
    }
  };
}
