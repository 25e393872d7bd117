// The saves themselves: starting the reviewed plan, pausing, stopping and resuming a transfer, opening a
// saved collection, and the attempts dialog with its recovery files.
import { catalogState } from "../flow-state";
import { PAGE_SIZE, isRescueTransfer, lastSegment, walkRunning } from "./model";
import type { SaveContext } from "./screen-state";

export function transferActions({ store, api, t, quillan, s }: SaveContext) {
  const { guards, bump, setStarting, setPausing, attempts, setAttempts, setArtifacts } = s;
  const state = catalogState(store);

  // Starts the save of the reviewed plan, once: the photo service is asked again first.
  const startTransfer = async (planId: string) => {
    const plan = state.get("saveDraftPlan");
    if (!plan || plan.id !== planId || guards.current.start) return;
    guards.current.start = true;
    setStarting(true);
    try {
      await quillan.check();
      const job = await api.startSaveTransfer({ planId: plan.id, confirmed: true });
      store.setMany({ saveTransferSummary: job, saveTransferId: job.id, saveStep: "job" });
    } finally {
      guards.current.start = false;
      setStarting(false);
    }
  };

  const openAttempts = async (id: string, page = 0) => {
    const job = await api.getSaveTransfer({ id });
    if (!job) throw new Error(t("catalog.save.err.jobGone"));
    store.setMany({ saveTransferSummary: job, saveTransferId: job.id });
    const rows = await api.listSaveAttempts({ id, offset: page * PAGE_SIZE, limit: PAGE_SIZE });
    setAttempts({ job, rows: Array.isArray(rows) ? rows : [], page });
  };

  // A rescue collection opens on its save; any other on its attempts.
  const openCollection = async (collectionId: string) => {
    const job = await api.getSaveTransfer({ id: collectionId });
    if (job && isRescueTransfer(job)) {
      store.setMany({
        saveJourney: "rescue",
        rescuePhase: "saving",
        rescueCollectionName: lastSegment(job.plan.destinations[0]!.rootPath),
        saveSourcePath: job.plan.sourceRoot,
        saveInventoryId: job.plan.inventoryId,
        saveTransferSummary: job,
        saveTransferId: job.id,
        saveStep: "job",
      });
      return;
    }
    return openAttempts(collectionId);
  };

  // Another copy of a collection: its source and inventory again, with new destinations.
  const addCopy = async (collectionId: string) => {
    const job = await api.getSaveTransfer({ id: collectionId });
    if (job) store.setMany({ saveInventoryId: job.plan.inventoryId, saveSourcePath: job.plan.sourceRoot, saveDraftTargets: [], saveDraftPlan: null, saveStep: "review" });
  };

  const resumeTransfer = async (id: string) => {
    await quillan.check();
    store.set("saveTransferId", id);
    const job = state.get("saveStep") === "job" ? await api.startSaveTransfer({ planId: id, confirmed: true }) : await api.getSaveTransfer({ id });
    store.setMany({ saveTransferSummary: job, saveStep: "job" });
  };

  // The open inventory goes back to its scan or its review; any other job is a save to resume.
  const resume = async (jobId: string) => {
    const inventory = state.get("saveInventorySummary");
    if (inventory && inventory.id === jobId) {
      store.set("saveStep", walkRunning(inventory) ? "inventory" : "review");
      bump();
      return;
    }
    return resumeTransfer(jobId);
  };

  const continueTransfer = async (id: string) => {
    const job = await api.startSaveTransfer({ planId: id, confirmed: true });
    store.setMany({ saveTransferSummary: job, saveStep: "job" });
  };

  const pause = async (id: string) => {
    await api.pauseSaveTransfer({ id });
    setPausing(true);
    bump();
  };

  // Ends a paused save for good: the copies made and checked stay.
  const stop = async (id: string) => {
    const job = await api.stopSaveTransfer({ id });
    store.setMany({ saveTransferSummary: job, saveStep: "job" });
    bump();
  };

  const closeAttempts = () => {
    setAttempts(null);
    setArtifacts(null);
  };

  const loadArtifacts = async (page: number) => {
    if (!attempts) return;
    const answer = await api.listSaveArtifacts({ id: attempts.job.id, offset: page * PAGE_SIZE, limit: PAGE_SIZE });
    setArtifacts({ total: answer?.total ?? 0, paths: (answer?.artifacts ?? []).map((a) => a.path), page });
  };

  const recheck = async () => {
    if (!attempts) return;
    await continueTransfer(attempts.job.id);
    setAttempts(null);
  };

  return { startTransfer, openAttempts, openCollection, addCopy, resume, continueTransfer, pause, stop, closeAttempts, loadArtifacts, recheck };
}
