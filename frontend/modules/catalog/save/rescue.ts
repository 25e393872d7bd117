// Starting a rescue's save: the one remembered folder is checked, everything the scan found is planned
// into a new "Rescued - ..." folder inside it, and the save starts. The monitor and the Save files
// screen both come here once they have moved the rescue out of "scanning".
import type { FlowStore } from "../../../flows/flow-store";
import { catalogState } from "../flow-state";
import { translate, type Translator } from "../../../services/i18n";
import type { CommandMethods } from "../../../sidecar/commands";
import { ALL_KINDS, errorText, usableDestination } from "./model";
import type { CATALOG_COMMANDS } from "../commands.generated";

/** The engine's commands as a save drives them. */
export type SaveApi = CommandMethods<typeof CATALOG_COMMANDS>;

/** The translator of the page's current language, for work that runs outside the screens. */
export const pageTranslator: Translator = (key, values) => translate(typeof document !== "undefined" ? document.documentElement.lang || "en" : "en", key, values);

export interface RescueSaveOptions {
  inventoryId: string;
  folder: string;
  acknowledged: boolean;
  /** Whether identical copies inside the source are left out (the choice the Save files screen shows). */
  skipExactCopies?: boolean;
  fallback: string;
}

export async function startRescueSave(store: FlowStore, api: SaveApi, options: RescueSaveOptions, t: Translator): Promise<void> {
  try {
    const destination = await api.inspectSaveFolder({ path: options.folder });
    if (!usableDestination(destination)) throw new Error(t("catalog.save.err.rescueFolder"));
    const plan = await api.prepareSaveTransfer({
      inventoryId: options.inventoryId,
      categories: ALL_KINDS,
      omissionsAcknowledged: options.acknowledged,
      collectionName: String(catalogState(store).get("rescueCollectionName")),
      ...(options.skipExactCopies === undefined ? {} : { skipExactCopies: options.skipExactCopies }),
      destinations: [{ path: destination.path, directoryIdentity: destination.directoryIdentity! }],
    });
    store.set("saveDraftPlan", plan);
    const job = await api.startSaveTransfer({ planId: plan.id, confirmed: true });
    store.setMany({ saveTransferId: job.id, saveTransferSummary: job, rescuePhase: "saving", saveStep: "job" });
  } catch (error) {
    store.setMany({ rescuePhase: "attention", rescueError: errorText(error) ?? options.fallback });
  }
}
