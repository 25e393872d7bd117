// The save monitor: for the life of the page it asks the engine for the transfer and the inventory in
// view every 1.5 s, keeps their last known records in the catalog flow, and starts a rescue save once
// its scan is complete (the Save files screen may start it too; whoever moves the rescue out of
// "scanning" first starts it). It also keeps the saves the engine holds unfinished (running or paused),
// read at start when the page knows of a save and whenever the one in view changes state, so that a
// save paused by a crash or in an earlier run is listed with the jobs.
import type { FlowStore } from "../../../flows/flow-store";
import { catalogState, type CatalogStoreState } from "../flow-state";
import { pageTranslator, startRescueSave, type SaveApi } from "./rescue";
import type { SaveInventory, SaveTransferJob } from "./types";

export const MONITOR_INTERVAL_MS = 1500;

/** Saves not yet ended, as the flow keeps them ("saveOpenTransfers"). */
const isOpen = (job: SaveTransferJob) => job.status === "running" || job.status === "paused";

const textOrNull = (v: unknown) => (typeof v === "string" && v !== "" ? v : null);

/** Moves a rescue from "scanning" to "preparing" when its scan is complete with files; answers whether it did. */
export function claimRescueStart(store: FlowStore, inventory: SaveInventory | null): boolean {
  const state = catalogState(store);
  if (state.get("saveJourney") !== "rescue" || state.get("rescuePhase") !== "scanning") return false;
  if (!inventory || inventory.id !== state.get("saveInventoryId") || inventory.status !== "complete") return false;
  if (!(inventory.filesSeen > 0) || (inventory.coverage?.unreadableCount ?? 0) > 0) return false;
  if (!textOrNull(state.get("rescueDefaultDestination"))) return false;
  state.setMany({ rescuePhase: "preparing", rescueError: null });
  return true;
}

/** Starts the monitor; answers the function that stops it. */
export function startCatalogSaveMonitor(store: FlowStore, api: SaveApi, intervalMs = MONITOR_INTERVAL_MS, t = pageTranslator): () => void {
  let stopped = false;
  let inFlight = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const state = catalogState(store);

  let listedFor: string | null = null;  // the state of the save in view when the open saves were last read
  // What the page kept of saves from before this start (one in view, or saves left open).
  const knewOfSave =
    state.get("saveTransferSummary") !== null ||
    textOrNull(state.get("saveTransferId")) !== null ||
    (state.get("saveOpenTransfers") ?? []).length > 0;
  const listOpen = async () => {
    const viewed: { id?: unknown; status?: unknown } | null = state.get("saveTransferSummary");
    const key = `${String(viewed?.id ?? "")}:${String(viewed?.status ?? "")}`;
    if (key === listedFor) return;
    // A page that never saw a save asks nothing: the engine is not started for it at launch.
    if (listedFor === null && !knewOfSave && textOrNull(state.get("saveTransferId")) === null) return;
    try {
      const answer = await api.listSaveTransfers({ offset: 0, limit: 50 });
      if (stopped) return;
      listedFor = key;
      const open = (answer?.jobs ?? []).filter(isOpen);
      const before = state.get("saveOpenTransfers");
      if (JSON.stringify(before) !== JSON.stringify(open)) state.set("saveOpenTransfers", open);
    } catch {
      // asked again at the next refresh
    }
  };

  const refresh = async () => {
    if (stopped || inFlight) return;
    if (timer !== null) clearTimeout(timer);
    timer = null;
    inFlight = true;
    try {
      const transferId = textOrNull(state.get("saveTransferId"));
      const inventoryId = textOrNull(state.get("saveInventoryId"));
      const [transfer, inventory] = await Promise.allSettled([
        transferId ? api.getSaveTransfer({ id: transferId }) : Promise.resolve(null),
        inventoryId ? api.getSaveInventory({ inventoryId }).then((a) => a?.inventory ?? null) : Promise.resolve(null),
      ]);
      if (stopped) return;
      const updates: Partial<Pick<CatalogStoreState, "saveTransferSummary" | "saveInventorySummary" | "saveStatusUnavailable">> = {};
      if (transfer.status === "fulfilled" && textOrNull(state.get("saveTransferId")) === transferId) updates.saveTransferSummary = transfer.value ?? null;
      if (inventory.status === "fulfilled" && textOrNull(state.get("saveInventoryId")) === inventoryId) updates.saveInventorySummary = inventory.value;
      updates.saveStatusUnavailable = transfer.status === "rejected" || inventory.status === "rejected";
      // Only what changed is written: a monitor with nothing to follow leaves the flow untouched, so a
      // launch writes no flow records.
      const changed = (Object.keys(updates) as (keyof typeof updates)[]).filter((key) => state.get(key) !== updates[key]);
      if (changed.length > 0) state.setMany(Object.fromEntries(changed.map((key) => [key, updates[key]])));
      await listOpen();
      if (inventory.status === "fulfilled" && inventory.value && claimRescueStart(store, inventory.value)) {
        const folder = String(state.get("rescueDefaultDestination"));
        // Identical copies as the Save files home shows the choice (left out unless the user said otherwise).
        const skipExactCopies = state.get("saveSkipExactCopies") !== false;
        await startRescueSave(store, api, { inventoryId: inventory.value.id, folder, acknowledged: false, skipExactCopies, fallback: t("catalog.save.err.rescueNotStarted") }, t);
      }
    } finally {
      inFlight = false;
      if (!stopped) timer = setTimeout(() => void refresh(), intervalMs);
    }
  };

  let lastIds = [state.get("saveTransferId"), state.get("saveInventoryId")];
  const onIds = () => {
    const ids = [state.get("saveTransferId"), state.get("saveInventoryId")];
    if (ids[0] === lastIds[0] && ids[1] === lastIds[1]) return;
    lastIds = ids;
    void refresh();
  };
  const unsubscribe = [store.subscribe("saveTransferId", onIds), store.subscribe("saveInventoryId", onIds)];
  void refresh();
  return () => {
    stopped = true;
    if (timer !== null) clearTimeout(timer);
    for (const u of unsubscribe) u();
  };
}
