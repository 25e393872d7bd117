// The catalog flow's keys the Save files screen reads, each with its first value.
import type { FlowStore } from "../../../flows/flow-store";
import { useFlowValue } from "../../../flows/flow-store";
import { ALL_CATEGORY_IDS } from "./model";
import type { DraftTarget, SaveInventory, SaveLayout, SaveTransferJob, SaveTransferPlan } from "./types";

export function useSaveKeys(store: FlowStore) {
  const [step, setStep] = useFlowValue<string>(store, "saveStep", "home");
  const [journey] = useFlowValue<string>(store, "saveJourney", "manual");
  const [source] = useFlowValue<string>(store, "saveSourcePath", "");
  const [inventoryId] = useFlowValue<string | null>(store, "saveInventoryId", null);
  const [inventory] = useFlowValue<SaveInventory | null>(store, "saveInventorySummary", null);
  const [selected] = useFlowValue<string[]>(store, "saveSelectedCategories", ALL_CATEGORY_IDS);
  const [acknowledged] = useFlowValue<boolean>(store, "saveCoverageAcknowledged", false);
  const [layout] = useFlowValue<SaveLayout>(store, "saveLayout", "mirror");
  const [excluded] = useFlowValue<string[]>(store, "saveExcludedReviewPiles", []);
  const [skipExactCopies] = useFlowValue<boolean>(store, "saveSkipExactCopies", true);
  const [compare] = useFlowValue<string[]>(store, "saveCompareInventories", []);
  const [album] = useFlowValue<{ id: string; title: string } | null>(store, "saveQuillanAlbum", null);
  const [targets] = useFlowValue<DraftTarget[]>(store, "saveDraftTargets", []);
  const [plan] = useFlowValue<SaveTransferPlan | null>(store, "saveDraftPlan", null);
  const [transferId] = useFlowValue<string | null>(store, "saveTransferId", null);
  const [job] = useFlowValue<SaveTransferJob | null>(store, "saveTransferSummary", null);
  const [rescuePhase] = useFlowValue<string>(store, "rescuePhase", "scanning");
  const [rescueError] = useFlowValue<string | null>(store, "rescueError", null);
  const [rescueDestination] = useFlowValue<string>(store, "rescueDefaultDestination", "");
  return { step, setStep, journey, source, inventoryId, inventory, selected, acknowledged, layout, excluded, skipExactCopies, compare, album, targets, plan, transferId, job, rescuePhase, rescueError, rescueDestination };
}

export type SaveKeys = ReturnType<typeof useSaveKeys>;
