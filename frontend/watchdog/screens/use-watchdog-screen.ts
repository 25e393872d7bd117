// The Watchdog screen's state: the saved watches, the one shown (a new draft or the working copy of a
// saved watch), the editor's passing state (busy, last error, pending confirmations, the files count)
// and the actions that reach the engine, each saving the working copy first.
import { useEffect, useMemo, useState, type Dispatch, type SetStateAction } from "react";
import type { ModuleManifest } from "../../modules/registry";
import type { Translator } from "../../services/i18n";
import { createDefaultWatch, WATCH_MODULES, validateWatchForEnable, validateWatchForRun, type Watch, type WatchRun } from "../model";
import { useWatchdogController, useWatchdogLoadError } from "../provider";
import type { WatchdogController } from "./controller";
import { effectiveSelectedId, offeredWatchModules, shownWatch } from "./editor-state";
import { errorMessage } from "./messages";

export type WatchMode = "editor" | "activity";

/** The saved watches, read again after every change the engine announces. */
function useSavedWatches(controller: WatchdogController | null): [Watch[], number] {
  const [state, setState] = useState<[Watch[], number]>(() => [controller?.listWatches() ?? [], 0]);
  useEffect(() => {
    if (!controller) return setState([[], 0]);
    const read = () => setState(([, version]) => [controller.listWatches(), version + 1]);
    read();
    return controller.subscribe(read);
  }, [controller]);
  return state;
}

/** What the editor shows between actions; opening another watch forgets it. */
function useEditorTransient(t: Translator) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [confirmClear, setConfirmClear] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [attempted, setAttempted] = useState(false);
  const [count, setCount] = useState<number | null>(null);
  const reset = () => {
    setConfirmClear(false);
    setConfirmDelete(false);
    setAttempted(false);
    setError(null);
    setCount(null);
  };
  const showError = (e: unknown) => setError(errorMessage(t, e, t("watchdog.error.generic")));
  /** Runs one action of the editor: clears the last error, shows this one's failure. */
  const act = async (work: () => Promise<void>, showBusy = true) => {
    setError(null);
    if (showBusy) setBusy(true);
    try {
      await work();
    } catch (e) {
      showError(e);
    } finally {
      if (showBusy) setBusy(false);
    }
  };
  return { busy, error, setError, confirmClear, setConfirmClear, confirmDelete, setConfirmDelete, attempted, setAttempted, count, setCount, reset, showError, act };
}
type EditorTransient = ReturnType<typeof useEditorTransient>;

/** The history of the watch in the activity view: on opening, on another selection, after each change. */
function useWatchRuns(controller: WatchdogController | null, historyId: string | null, version: number, t: Translator, setError: Dispatch<SetStateAction<string | null>>) {
  const [runs, setRuns] = useState<WatchRun[] | null>(null);
  useEffect(() => {
    if (!controller || historyId === null) return setRuns(null);
    let live = true;
    controller.listRuns(historyId).then(
      (list) => live && setRuns(list),
      (e: unknown) => live && setError(errorMessage(t, e, t("watchdog.error.generic"))),
    );
    return () => {
      live = false;
    };
  }, [controller, historyId, version, t, setError]);
  return [runs, setRuns] as const;
}

interface ShownWatch {
  controller: WatchdogController | null;
  shown: Watch | null;
  isDraft: boolean;
  setDraft: Dispatch<SetStateAction<Watch | null>>;
  setCopy: Dispatch<SetStateAction<Watch | null>>;
  setChosenId: (id: string | null) => void;
  setMode: (mode: WatchMode) => void;
  setRuns: (runs: WatchRun[]) => void;
}

/** The editor's and the activity view's buttons. */
function watchActions({ controller, shown, isDraft, setDraft, setCopy, setChosenId, setMode, setRuns }: ShownWatch, transient: EditorTransient) {
  const { act, count, setCount, setAttempted, confirmDelete, setConfirmDelete, confirmClear, setConfirmClear } = transient;

  /** Saves the working copy; from then on the working copy is the saved watch. */
  const saveShown = async (): Promise<Watch> => {
    const result = await controller!.saveWatch(shown!);
    setCopy(result);
    setDraft((d) => (d?.id === result.id ? null : d));
    return result;
  };

  const onSave = () => {
    setAttempted(true);
    void act(async () => void (await saveShown()), false);
  };

  const onEnable = () => {
    if (!shown || !controller) return;
    if (shown.enabled) {
      void act(async () => {
        await saveShown();
        setCopy(await controller.setEnabled(shown.id, false));
      });
      return;
    }
    if (!validateWatchForEnable(shown).canEnable) return setAttempted(true);
    if (shown.existingFilesPolicy === "convert-existing" && count === null) {
      void act(async () => setCount((await controller.previewCandidates(shown)).length));
      return;
    }
    void act(async () => {
      await saveShown();
      setCopy(await controller.setEnabled(shown.id, true));
      setCount(null);
    });
  };

  const onRun = () => {
    if (!shown || !controller) return;
    if (!validateWatchForRun(shown).canEnable) return setAttempted(true);
    void act(async () => {
      await saveShown();
      await controller.runNow(shown.id, "manual");
      setMode("activity");
      setRuns(await controller.listRuns(shown.id));
    });
  };

  const onDelete = () => {
    if (!shown || !controller) return;
    if (isDraft) {
      setDraft(null);
      setChosenId(null);
      transient.reset();
      return;
    }
    if (!confirmDelete) return setConfirmDelete(true);
    void act(async () => {
      await controller.deleteWatch(shown.id);
      setChosenId(null);
      setCopy(null);
      transient.reset();
    });
  };

  const onClearLedger = () => {
    if (!shown || !controller) return;
    if (!confirmClear) return setConfirmClear(true);
    void act(async () => {
      await controller.clearWatchLedger(shown.id);
      setConfirmClear(false);
    });
  };
  const onResetFailures = () => {
    if (!shown || !controller) return;
    void act(() => controller.resetWatchFailures(shown.id));
  };

  return { onSave, onEnable, onRun, onDelete, onClearLedger, onResetFailures };
}

export function useWatchdogScreen(modules: readonly ModuleManifest[], t: Translator) {
  const controller = useWatchdogController();
  const loadError = useWatchdogLoadError();
  const [saved, version] = useSavedWatches(controller);
  const offered = useMemo(() => offeredWatchModules(modules.map((m) => m.id)), [modules]);

  const [chosenId, setChosenId] = useState<string | null>(null);
  const [mode, setMode] = useState<WatchMode>("editor");
  // A new watch not saved yet, and the working copy of a saved watch.
  const [draft, setDraft] = useState<Watch | null>(null);
  const [copy, setCopy] = useState<Watch | null>(null);
  const transient = useEditorTransient(t);

  // The draft leaves the list once a watch with its id is saved.
  const pendingDraft = draft && !saved.some((w) => w.id === draft.id) ? draft : null;
  const selectedId = effectiveSelectedId(chosenId, pendingDraft, saved);
  const isDraft = pendingDraft !== null && pendingDraft.id === selectedId;
  // Whether a saved watch is on is the engine's to say (automation may pause it meanwhile): a working
  // copy never carries an older state back, which would switch a watch on without its new baseline.
  const stored = saved.find((w) => w.id === selectedId);
  const edited = isDraft ? pendingDraft : shownWatch(selectedId, copy, saved);
  const shown = edited && stored && edited.enabled !== stored.enabled ? { ...edited, enabled: stored.enabled } : edited;

  const open = (id: string, nextMode: WatchMode) => {
    setChosenId(id);
    setMode(nextMode);
    if (pendingDraft?.id === id) return;
    const watch = saved.find((w) => w.id === id);
    setCopy(watch ? structuredClone(watch) : null);
    transient.reset();
  };

  const newWatch = () => {
    if (pendingDraft) {
      setChosenId(pendingDraft.id);
      setMode("editor");
      return;
    }
    const watch = createDefaultWatch(offered[0] ?? WATCH_MODULES[0]);
    setDraft(watch);
    setChosenId(watch.id);
    setMode("editor");
    transient.reset();
  };

  const update = (change: (watch: Watch) => Watch) => {
    if (!shown) return;
    if (isDraft) setDraft((d) => (d ? change(d) : d));
    else setCopy((c) => change(c?.id === shown.id ? c : shown));
  };
  // A change of the folders or of what enabling does with files already there forgets the count.
  const countKey = shown ? `${shown.id}\n${shown.existingFilesPolicy}\n${shown.input.folders.join("\n")}` : "";
  const { setCount } = transient;
  useEffect(() => setCount(null), [countKey, setCount]);

  const [runs, setRuns] = useWatchRuns(controller, mode === "activity" && shown ? shown.id : null, version, t, transient.setError);
  const actions = watchActions({ controller, shown, isDraft, setDraft, setCopy, setChosenId, setMode, setRuns }, transient);

  return { controller, loadError, saved, offered, pendingDraft, mode, setMode, shown, isDraft, runs, transient, open, newWatch, update, ...actions };
}
