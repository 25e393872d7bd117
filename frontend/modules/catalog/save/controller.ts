// The Save files screen's controller: the catalog flow's save keys, the loads that run while the
// screen is open, and what each action of the step views, the rescue panel and the dialogs does.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { FlowStore } from "../../../flows/flow-store";
import { useFlowValue } from "../../../flows/flow-store";
import { catalogState } from "../flow-state";
import type { Translator } from "../../../services/i18n";
import { openPathDialog } from "../../../services/native";
import {
  ALL_CATEGORY_IDS,
  MAX_DESTINATIONS,
  PAGE_SIZE,
  errorText,
  inventoryBusy,
  isRescueFolder,
  isRescueTransfer,
  kindsOf,
  lastSegment,
  rescueCollectionName,
  usableDestination,
  walkRunning,
} from "./model";
import { startRescueSave, type SaveApi } from "./rescue";
import type { DraftTarget, SaveAttempt, SaveInventory, SaveLayout, SaveTransferJob, SaveTransferPlan } from "./types";
import type { ContinueRow, ExactCopies, SaveAction, SaveViewRecord } from "./view";

export interface QuillanLink {
  connected: boolean;
  albums: { id: string; title: string }[];
  /** Asks the service again; awaited before a save starts or resumes. */
  check: () => Promise<unknown>;
}
export const NO_QUILLAN: QuillanLink = { connected: false, albums: [], check: async () => {} };

type Dialog = "files" | "coverage" | null;
const INVENTORY_POLL_MS = 1000;
const TRANSFERS_POLL_MS = 1500;

const FOLDER_DIALOGS = {
  rescueSource: ["catalog.save.rescue-source", "catalog.save.dialog.rescueSource"],
  rescueDestination: ["catalog.save.rescue-destination", "catalog.save.dialog.rescueDestination"],
  sourceFolder: ["catalog.save.source-folder", "catalog.save.dialog.sourceFolder"],
  sourceNas: ["catalog.save.source-nas", "catalog.save.dialog.sourceNas"],
  destinationFolder: ["catalog.save.destination-folder", "catalog.save.dialog.destinationFolder"],
  destinationNas: ["catalog.save.destination-nas", "catalog.save.dialog.destinationNas"],
} as const;

async function chooseFolder(which: keyof typeof FOLDER_DIALOGS, t: Translator): Promise<string | null> {
  const [memoryKey, title] = FOLDER_DIALOGS[which];
  const chosen = await openPathDialog({ directory: true, multiple: false, title: t(title), memoryKey });
  const path = Array.isArray(chosen) ? chosen[0] : chosen;
  return typeof path === "string" && path !== "" ? path : null;
}

/** Every flow key the screen reads, with its first value. */
function useSaveKeys(store: FlowStore) {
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

export interface SaveControllerOptions {
  store: FlowStore;
  api: SaveApi;
  t: Translator;
  quillan: QuillanLink;
}

export function useSaveController({ store, api, t, quillan }: SaveControllerOptions) {
  const keys = useSaveKeys(store);
  const [screenError, setScreenError] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const [pausing, setPausing] = useState(false);
  const [refresh, setRefresh] = useState(0);
  const [transfers, setTransfers] = useState<{ jobs: SaveTransferJob[]; total: number }>({ jobs: [], total: 0 });
  const [attempts, setAttempts] = useState<{ job: SaveTransferJob; rows: SaveAttempt[]; page: number } | null>(null);
  const [artifacts, setArtifacts] = useState<{ total: number; paths: string[]; page: number } | null>(null);
  const [details, setDetails] = useState<{ kind: Dialog; page: number; rows: { id: string; relativePath: string; sizeBytes: number }[]; loading: boolean }>({
    kind: null,
    page: 0,
    rows: [],
    loading: false,
  });
  const [browse, setBrowse] = useState<{ folder: string; search: string; page: number; files: { id: string; name: string; path: string; sizeBytes: number }[]; count: number } | null>(null);
  const [candidates, setCandidates] = useState<SaveInventory[]>([]);
  const [exact, setExact] = useState<ExactCopies>({ state: "waiting", summary: null });
  const [stopDialog, setStopDialog] = useState(false);
  const guards = useRef({ search: false, rescue: false, scan: false, start: false });
  const bump = useCallback(() => setRefresh((n) => n + 1), []);

  // 1. The inventory in view, every second while its walk or check runs.
  useEffect(() => {
    if (!keys.inventoryId) {
      store.set("saveInventorySummary", null);
      return;
    }
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const load = async () => {
      try {
        const answer = await api.getSaveInventory({ inventoryId: keys.inventoryId! });
        if (!live) return;
        const inventory = answer?.inventory ?? null;
        store.set("saveInventorySummary", inventory);
        if (!inventory) {
          store.set("saveInventoryId", null);
          setScreenError(t("catalog.save.err.inventoryGone"));
          return;
        }
        setScreenError(null);
        if (!walkRunning(inventory)) {
          setCancelling(false);
          if (catalogState(store).get("saveStep") === "inventory") catalogState(store).set("saveStep", "review");
        }
        if (inventoryBusy(inventory)) timer = setTimeout(() => void load(), INVENTORY_POLL_MS);
      } catch {
        if (live) setScreenError(t("catalog.save.err.inventoryLoad"));
      }
    };
    void load();
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
  }, [keys.inventoryId, refresh, api, store, t]);

  // 2. Saved transfers for "Continue saving".
  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const load = async () => {
      try {
        const answer = await api.listSaveTransfers({ offset: 0, limit: PAGE_SIZE, query: "" });
        if (!live) return;
        setTransfers({ jobs: answer?.jobs ?? [], total: answer?.total ?? 0 });
        timer = setTimeout(() => void load(), TRANSFERS_POLL_MS);
      } catch {
        if (live) setScreenError(t("catalog.save.err.transfersLoad"));
      }
    };
    void load();
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
  }, [keys.transferId, refresh, api, t]);

  // 3. A pause is over once the transfer no longer runs.
  useEffect(() => {
    if (keys.job?.status !== "running") setPausing(false);
  }, [keys.job?.status]);

  // 4. Other complete inventories to compare exact copies with.
  const inReview = keys.step === "review" && !!keys.inventory;
  const inventoryKey = keys.inventory?.id;
  useEffect(() => {
    if (!inReview) return;
    let live = true;
    api
      .listSaveInventories({ offset: 0, limit: 20 })
      .then((a) => live && setCandidates((a?.inventories ?? []).filter((i) => i.id !== inventoryKey && i.status === "complete").slice(0, 8)))
      .catch(() => live && setCandidates([]));
    return () => {
      live = false;
    };
  }, [inReview, inventoryKey, api]);

  // 5. Exact copies once every file is checked.
  const checkPending = !keys.inventory?.enrichment || keys.inventory.enrichment.pending > 0;
  const compared = useMemo(() => keys.compare.filter((id) => candidates.some((c) => c.id === id)), [keys.compare, candidates]);
  const comparedKey = compared.join("\n");
  const label = keys.inventory?.label ?? "";
  useEffect(() => {
    if (keys.step !== "review" || !inventoryKey) return;
    if (checkPending) {
      setExact({ state: "waiting", summary: null });
      return;
    }
    let live = true;
    setExact({ state: "loading", summary: null });
    api
      .findSaveDuplicates({ inventoryIds: [inventoryKey, ...(comparedKey ? comparedKey.split("\n") : [])] })
      .then((summary) => live && setExact({ state: summary.uncheckedFiles > 0 ? "waiting" : "ready", summary }))
      .catch(() => live && setExact({ state: "error", summary: null }));
    return () => {
      live = false;
    };
  }, [keys.step, inventoryKey, checkPending, comparedKey, label, api]);

  // 6. A page of the inventory's files while the files dialog is open.
  useEffect(() => {
    if (details.kind !== "files" || !keys.inventoryId) return;
    let live = true;
    setDetails((d) => ({ ...d, loading: true }));
    api
      .listSaveInventoryFiles({ inventoryId: keys.inventoryId, offset: details.page * PAGE_SIZE, limit: PAGE_SIZE })
      .then((a) => live && setDetails((d) => ({ ...d, rows: a?.files ?? [], loading: false })))
      .catch(() => {
        if (!live) return;
        setDetails((d) => ({ ...d, loading: false }));
        setScreenError(t("catalog.save.err.filePage"));
      });
    return () => {
      live = false;
    };
  }, [details.kind, details.page, keys.inventoryId, api, t]);

  // 7. The browse dialog's search.
  const browseQuery = browse ? `${browse.folder}\n${browse.search}\n${browse.page}` : "";
  useEffect(() => {
    if (!browse) return;
    let live = true;
    api
      .catalogSearchFiles({ rootPath: browse.folder, search: browse.search, offset: browse.page * PAGE_SIZE, limit: PAGE_SIZE })
      .then((a) => live && setBrowse((b) => (b ? { ...b, files: a?.files ?? [], count: a?.count ?? 0 } : b)))
      .catch(() => live && setScreenError(t("catalog.save.err.search")));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [browseQuery, api, t]);

  const stopScan = async () => {
    if (!keys.inventoryId || cancelling) return;
    setCancelling(true);
    try {
      await api.cancelSaveInventory({ inventoryId: keys.inventoryId });
      bump();
    } catch {
      setCancelling(false);
      setScreenError(t("catalog.save.err.stopScan"));
    }
  };

  const startSearch = async (reviewFirst: boolean) => {
    if (guards.current.search) return;
    if (walkRunning(keys.inventory) || keys.job?.status === "running") {
      store.set("saveStep", keys.job?.status === "running" ? "job" : "inventory");
      return;
    }
    const source = store.get<string>("saveSourcePath", "");
    if (!source) return;
    guards.current.search = true;
    if (isRescueFolder(store.get<string>("rescueDefaultDestination", ""))) store.set("rescueDefaultDestination", "");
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
    const inventory = store.get<SaveInventory | null>("saveInventorySummary", null);
    if (!inventory || inventory.status !== "complete" || guards.current.rescue) return;
    if ((inventory.coverage?.unreadableCount ?? 0) > 0 && !acknowledged) {
      store.setMany({ rescuePhase: "attention", rescueError: t("catalog.save.err.rescueGaps") });
      return;
    }
    if (!(inventory.filesSeen > 0)) {
      store.setMany({ rescuePhase: "attention", rescueError: t("catalog.save.err.rescueEmpty") });
      return;
    }
    const remembered = store.get<string>("rescueDefaultDestination", "");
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
        { inventoryId: inventory.id, folder: target, acknowledged, skipExactCopies: store.get<boolean>("saveSkipExactCopies", true), fallback: t("catalog.save.err.rescueNotStarted") },
        t,
      );
    } finally {
      guards.current.rescue = false;
    }
  };

  // The rescue goes on by itself once its scan completes (the monitor may be first).
  useEffect(() => {
    if (keys.journey !== "rescue" || keys.rescuePhase !== "scanning" || !keys.inventory || starting) return;
    if (keys.inventory.status === "complete") {
      if (catalogState(store).getOr("rescuePhase", "") === "scanning") void startRescue(false);
    } else if (keys.inventory.status === "partial") {
      store.setMany({ rescuePhase: "attention", rescueError: keys.inventory.error || t("catalog.save.err.rescuePartial") });
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [keys.journey, keys.rescuePhase, keys.inventory, starting]);

  const chooseRescueDestination = async () => {
    const folder = await chooseFolder("rescueDestination", t);
    if (folder) store.set("rescueDefaultDestination", folder);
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

  const openAttempts = async (id: string, page = 0) => {
    const job = await api.getSaveTransfer({ id });
    if (!job) throw new Error(t("catalog.save.err.jobGone"));
    store.setMany({ saveTransferSummary: job, saveTransferId: job.id });
    const rows = await api.listSaveAttempts({ id, offset: page * PAGE_SIZE, limit: PAGE_SIZE });
    setAttempts({ job, rows: Array.isArray(rows) ? rows : [], page });
  };

  const chooseSource = async (nas: boolean) => {
    const id = store.get<string | null>("saveInventoryId", null);
    const inventory = store.get<SaveInventory | null>("saveInventorySummary", null);
    if (id && (!inventory || walkRunning(inventory))) throw new Error(t("catalog.save.err.waitInventory"));
    const folder = await chooseFolder(nas ? "sourceNas" : "sourceFolder", t);
    if (!folder) return;
    store.setMany({ saveSourcePath: folder, saveInventoryId: null, saveCoverageAcknowledged: false, saveStep: "source" });
    setScreenError(null);
  };

  const resumeTransfer = async (id: string) => {
    await quillan.check();
    store.set("saveTransferId", id);
    const job = store.get<string>("saveStep", "home") === "job" ? await api.startSaveTransfer({ planId: id, confirmed: true }) : await api.getSaveTransfer({ id });
    store.setMany({ saveTransferSummary: job, saveStep: "job" });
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

  // Starts the save of the reviewed plan, once: the photo service is asked again first.
  const startTransfer = async (planId: string) => {
    const plan = store.get<SaveTransferPlan | null>("saveDraftPlan", null);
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

  // The open inventory goes back to its scan or its review; any other job is a save to resume.
  const resume = async (jobId: string) => {
    const inventory = store.get<SaveInventory | null>("saveInventorySummary", null);
    if (inventory && inventory.id === jobId) {
      store.set("saveStep", walkRunning(inventory) ? "inventory" : "review");
      bump();
      return;
    }
    return resumeTransfer(jobId);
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

  const onAction = async (action: SaveAction): Promise<void> => {
    switch (action.type) {
      case "selectRescueSource": {
        const folder = await chooseFolder("rescueSource", t);
        if (folder) store.set("saveSourcePath", folder);
        return;
      }
      case "rescue":
        return startSearch(action.reviewFirst);
      case "rescueDestination":
        return chooseRescueDestination();
      case "home":
        return store.set("saveStep", "home");
      case "back":
        return store.set("saveStep", store.get<string>("saveStep", "home") === "destination" ? "review" : "source");
      case "chooseDestinations":
        store.set("saveStep", "destination");
        return preparePlan(store.get<DraftTarget[]>("saveDraftTargets", []));
      case "chooseLocalDestination":
      case "chooseSynologyDestination":
        return addDestination(action.type === "chooseSynologyDestination");
      case "selectDestination":
        return preparePlan(store.get<DraftTarget[]>("saveDraftTargets", []).map((d) => (d.directoryIdentity === action.destinationId ? { ...d, selected: action.selected } : d)));
      case "start":
        return startTransfer(action.planId);
      case "pause":
        return pause(action.jobId);
      case "reviewCancellation":
        return setStopDialog(true);
      case "openCollection":
        return openCollection(action.collectionId);
      case "retryFailed":
        return openAttempts(action.collectionId);
      case "addCopy":
        return addCopy(action.collectionId);
      case "chooseFolder":
      case "chooseSynology":
        store.set("saveJourney", "manual");
        return chooseSource(action.type === "chooseSynology");
      case "scan":
        return startScan();
      case "cancelScan":
        return cancelScan();
      case "resume":
        return resume(action.jobId);
      case "selectCategory":
        return store.set<string[]>("saveSelectedCategories", (current) => {
          const without = current.filter((c) => c !== action.category);
          return action.selected ? [...without, action.category] : without;
        }, ALL_CATEGORY_IDS);
      case "acknowledgeCoverage":
        return store.set("saveCoverageAcknowledged", action.acknowledged);
      case "setSourceName":
        return setSourceName(action.name);
      case "checkFiles":
        return checkFiles();
      case "selectLayout":
        return store.setMany({ saveLayout: action.layout, saveDraftPlan: null });
      case "includeReviewPile": {
        const current = store.get<string[]>("saveExcludedReviewPiles", []).filter((r) => r !== action.reason);
        return store.setMany({ saveExcludedReviewPiles: action.included ? current : [...current, action.reason], saveDraftPlan: null });
      }
      case "selectQuillanAlbum": {
        const album = quillan.albums.find((a) => a.id === action.albumId) ?? null;
        store.set("saveQuillanAlbum", album ? { id: album.id, title: album.title } : null);
        return preparePlan(store.get<DraftTarget[]>("saveDraftTargets", []), album);
      }
      case "skipExactCopies":
        return store.setMany({ saveSkipExactCopies: action.skip, saveDraftPlan: null });
      case "compareSource": {
        const current = store.get<string[]>("saveCompareInventories", []).filter((id) => id !== action.inventoryId);
        return store.set("saveCompareInventories", action.selected ? [...current, action.inventoryId] : current);
      }
      case "reviewFolders":
        return setDetails({ kind: "files", page: 0, rows: [], loading: true });
      case "reviewCoverage":
        return setDetails({ kind: "coverage", page: 0, rows: [], loading: false });
    }
  };

  /** A rescue-panel or dialog button: its failure becomes the screen error. */
  const direct = (work: () => Promise<unknown> | unknown) => () => {
    void (async () => {
      try {
        await work();
      } catch (error) {
        setScreenError(errorText(error) ?? t("catalog.save.err.action"));
      }
    })();
  };

  const view = buildView({ keys, screenError, starting, cancelling, pausing, transfers: transfers.jobs, exact, candidates, quillan, t });

  return {
    keys,
    view,
    onAction,
    direct,
    screenError,
    retry: bump,
    starting,
    cancelling,
    pausing,
    stopScan,
    startRescue,
    chooseRescueDestination,
    continueTransfer,
    pause,
    stop,
    openAttempts,
    attempts,
    closeAttempts: () => {
      setAttempts(null);
      setArtifacts(null);
    },
    artifacts,
    loadArtifacts: async (page: number) => {
      if (!attempts) return;
      const answer = await api.listSaveArtifacts({ id: attempts.job.id, offset: page * PAGE_SIZE, limit: PAGE_SIZE });
      setArtifacts({ total: answer?.total ?? 0, paths: (answer?.artifacts ?? []).map((a) => a.path), page });
    },
    recheck: async () => {
      if (!attempts) return;
      await continueTransfer(attempts.job.id);
      setAttempts(null);
    },
    details,
    setDetailsPage: (page: number) => setDetails((d) => ({ ...d, page })),
    closeDetails: () => setDetails({ kind: null, page: 0, rows: [], loading: false }),
    browse,
    openBrowse: (folder: string) => setBrowse({ folder, search: "", page: 0, files: [], count: 0 }),
    setBrowse,
    stopDialog,
    setStopDialog,
    startOver: () => store.setMany({ saveSourcePath: "", saveStep: "home" }),
  };
}

export type SaveController = ReturnType<typeof useSaveController>;

interface ViewInputs {
  keys: SaveKeys;
  screenError: string | null;
  starting: boolean;
  cancelling: boolean;
  pausing: boolean;
  transfers: SaveTransferJob[];
  exact: ExactCopies;
  candidates: SaveInventory[];
  quillan: QuillanLink;
  t: Translator;
}

/** The rows of "Continue saving": unfinished transfers, then the inventory in view when nothing was made from it. */
export function continueRows(transfers: SaveTransferJob[], inventory: SaveInventory | null, job: SaveTransferJob | null, t: Translator): ContinueRow[] {
  const rows: ContinueRow[] = transfers
    .filter((j) => j.status !== "completed")
    .map((j) => ({
      id: j.id,
      label: j.plan.sourceRoot,
      detail: t("catalog.save.home.transferDetail", { verified: String(j.verifiedFiles), n: String(j.plan.selectedCount), status: j.status }),
      button: t("catalog.save.home.viewSave"),
    }));
  const madeFrom = (j: SaveTransferJob | null) => j?.plan?.inventoryId === inventory?.id;
  if (inventory && !transfers.some(madeFrom) && !madeFrom(job)) {
    const running = walkRunning(inventory);
    const state = running ? t("catalog.save.home.scanRunning") : inventory.status === "partial" ? t("catalog.save.home.scanIncomplete") : t("catalog.save.home.scanReady");
    rows.push({
      id: inventory.id,
      label: inventory.sourceRoot,
      detail: t("catalog.save.home.inventoryDetail", { n: String(inventory.filesSeen) }) + state,
      button: running ? t("catalog.save.home.viewScan") : t("catalog.save.home.reviewInventory"),
    });
  }
  return rows.slice(0, 8);
}

function buildView({ keys, screenError, starting, cancelling, pausing, transfers, exact, candidates, quillan, t }: ViewInputs): SaveViewRecord {
  const { step, job, inventory } = keys;
  let screen: SaveViewRecord["screen"] = "home";
  if (step === "job" && job) screen = job.status === "completed" || job.status === "attention" || job.status === "stopped" ? "result" : "progress";
  else if (step === "destination") screen = "destination";
  else if (step === "source") screen = "source";
  else if (step === "inventory" && inventory) screen = "inventory";
  else if (step === "review" && inventory) screen = "review";
  return {
    screen,
    source: keys.source,
    rescueDestination: keys.rescueDestination,
    inventory,
    inventoryLoading: !!keys.inventoryId && !inventory,
    screenError,
    starting,
    cancelling,
    pausing,
    continueRows: continueRows(transfers, inventory, job, t),
    selected: keys.selected,
    excluded: keys.excluded,
    acknowledged: keys.acknowledged,
    layout: keys.layout,
    skipExactCopies: keys.skipExactCopies,
    exact,
    candidates,
    compare: keys.compare,
    plan: keys.plan,
    targets: keys.targets,
    quillan: { connected: quillan.connected, albums: quillan.albums },
    album: quillan.connected ? keys.album : null,
    job,
  };
}
