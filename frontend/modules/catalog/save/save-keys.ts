// The catalog flow's keys the Save files screen reads.
import { useMemo } from "react";
import { useFlowKey, type FlowStore } from "../../../flows/flow-store";
import { catalogState } from "../flow-state";

export function useSaveKeys(store: FlowStore) {
  const state = useMemo(() => catalogState(store), [store]);
  const [step, setStep] = useFlowKey(state, "saveStep");
  const [journey] = useFlowKey(state, "saveJourney");
  const [source] = useFlowKey(state, "saveSourcePath");
  const [inventoryId] = useFlowKey(state, "saveInventoryId");
  const [inventory] = useFlowKey(state, "saveInventorySummary");
  const [selected] = useFlowKey(state, "saveSelectedCategories");
  const [acknowledged] = useFlowKey(state, "saveCoverageAcknowledged");
  const [layout] = useFlowKey(state, "saveLayout");
  const [excluded] = useFlowKey(state, "saveExcludedReviewPiles");
  const [skipExactCopies] = useFlowKey(state, "saveSkipExactCopies");
  const [compare] = useFlowKey(state, "saveCompareInventories");
  const [album] = useFlowKey(state, "saveQuillanAlbum");
  const [targets] = useFlowKey(state, "saveDraftTargets");
  const [plan] = useFlowKey(state, "saveDraftPlan");
  const [transferId] = useFlowKey(state, "saveTransferId");
  const [job] = useFlowKey(state, "saveTransferSummary");
  const [rescuePhase] = useFlowKey(state, "rescuePhase");
  const [rescueError] = useFlowKey(state, "rescueError");
  const [rescueDestination] = useFlowKey(state, "rescueDefaultDestination");
  return { step, setStep, journey, source, inventoryId, inventory, selected, acknowledged, layout, excluded, skipExactCopies, compare, album, targets, plan, transferId, job, rescuePhase, rescueError, rescueDestination };
}

export type SaveKeys = ReturnType<typeof useSaveKeys>;
