// The save monitor: for the life of the page it asks the engine for the transfer and the inventory in
// view every 1.5 s, keeps their last known records in the catalog flow, and starts a rescue save once
// its scan is complete (the Save files screen may start it too; whoever moves the rescue out of
// "scanning" first starts it). It also keeps the saves the engine holds unfinished (running or paused),
// read at start when the page knows of a save and whenever the one in view changes state, so that a
// save paused by a crash or in an earlier run is listed with the jobs.
import type { FlowStore } from "../../../flows/flow-store";
import { pageTranslator, startRescueSave, type SaveApi } from "./rescue";
import type { SaveInventory, SaveTransferJob } from "./types";

export const MONITOR_INTERVAL_MS = 1500;

/** Saves not yet ended, as the flow keeps them ("saveOpenTransfers"). */
const isOpen = (job: SaveTransferJob) => job.status === "running" || job.status === "paused";

const textOrNull = (v: unknown) => (typeof v === "string" && v !== "" ? v : null);

/** Moves a rescue from "scanning" to "preparing" when its scan is complete with files; answers whether it did. */
export function claimRescueStart(store: FlowStore, inventory: SaveInventory | null): boolean {
  if (store.get<unknown>("saveJourney", "manual") !== "rescue" || store.get<unknown>("rescuePhase", "scanning") !== "scanning") return false;
  if (!inventory || inventory.id !== store.get<unknown>("saveInventoryId", null) || inventory.status !== "complete") return false;
  if (!(inventory.filesSeen > 0) || (inventory.coverage?.unreadableCount ?? 0) > 0) return false;
  if (!textOrNull(store.get<unknown>("rescueDefaultDestination", ""))) return false;
  store.setMany({ rescuePhase: "preparing", rescueError: null });
  return true;
}

/** Starts the monitor; answers the function that stops it. */
export function startCatalogSaveMonitor(store: FlowStore, api: SaveApi, intervalMs = MONITOR_INTERVAL_MS, t = pageTranslator): () => void {
  let stopped = false;
  let inFlight = false;
  let timer: ReturnType<typeof setTimeout> | null = null;

  let listedFor: string | null = null;  // the state of the save in view when the open saves were last read
  // What the page kept of saves from before this start (one in view, or saves left open).
  const knewOfSave =
    store.get<unknown>("saveTransferSummary", null) !== null ||
    textOrNull(store.get<unknown>("saveTransferId", null)) !== null ||
    (store.get<unknown[]>("saveOpenTransfers", []) ?? []).length > 0;
  const listOpen = async () => {
    const viewed = store.get<{ id?: unknown; status?: unknown } | null>("saveTransferSummary", null);
    const key = `${String(viewed?.id ?? "")}:${String(viewed?.status ?? "")}`;
    if (key === listedFor) return;
    // A page that never saw a save asks nothing: the engine is not started for it at launch.
    if (listedFor === null && !knewOfSave && textOrNull(store.get<unknown>("saveTransferId", null)) === null) return;
    try {
      const answer = await api.listSaveTransfers({ offset: 0, limit: 50 });
      if (stopped) return;
      listedFor = key;
      const open = (answer?.jobs ?? []).filter(isOpen);
      const before = store.get<unknown>("saveOpenTransfers", []);
      if (JSON.stringify(before) !== JSON.stringify(open)) store.set("saveOpenTransfers", open);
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
      const transferId = textOrNull(store.get<unknown>("saveTransferId", null));
      const inventoryId = textOrNull(store.get<unknown>("saveInventoryId", null));
      const [transfer, inventory] = await Promise.allSettled([
        transferId ? api.getSaveTransfer({ id: transferId }) : Promise.resolve(null),
        inventoryId ? api.getSaveInventory({ inventoryId }).then((a) => a?.inventory ?? null) : Promise.resolve(null),
      ]);
      if (stopped) return;
      const updates: Record<string, unknown> = {};
      if (transfer.status === "fulfilled" && textOrNull(store.get<unknown>("saveTransferId", null)) === transferId) updates.saveTransferSummary = transfer.value ?? null;
      if (inventory.status === "fulfilled" && textOrNull(store.get<unknown>("saveInventoryId", null)) === inventoryId) updates.saveInventorySummary = inventory.value;
      updates.saveStatusUnavailable = transfer.status === "rejected" || inventory.status === "rejected";
      // Only what changed is written: a monitor with nothing to follow leaves the flow untouched, so a
      // launch writes no flow records.
      const defaults: Record<string, unknown> = { saveTransferSummary: null, saveInventorySummary: null, saveStatusUnavailable: false };
      const changed = Object.entries(updates).filter(([key, value]) => store.get<unknown>(key, defaults[key]) !== value);
      if (changed.length > 0) store.setMany(Object.fromEntries(changed));
      await listOpen();
      if (inventory.status === "fulfilled" && inventory.value && claimRescueStart(store, inventory.value)) {
        const folder = String(store.get<unknown>("rescueDefaultDestination", ""));
        // Identical copies as the Save files home shows the choice (left out unless the user said otherwise).
        const skipExactCopies = store.get<unknown>("saveSkipExactCopies", true) !== false;
        await startRescueSave(store, api, { inventoryId: inventory.value.id, folder, acknowledged: false, skipExactCopies, fallback: t("catalog.save.err.rescueNotStarted") }, t);
      }
    } finally {
      inFlight = false;
      if (!stopped) timer = setTimeout(() => void refresh(), intervalMs);
    }
  };

  let lastIds = [store.get<unknown>("saveTransferId", null), store.get<unknown>("saveInventoryId", null)];
  const onIds = () => {
    const ids = [store.get<unknown>("saveTransferId", null), store.get<unknown>("saveInventoryId", null)];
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
