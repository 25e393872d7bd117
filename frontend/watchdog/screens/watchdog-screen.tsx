// The Watchdog screen: the list of watches beside the editor of the one shown or its activity. Edits
// stay in a working copy and reach the engine only by Save, the enable button or Run now, each of which
// saves first. A new watch lives only on this screen until then; it keeps its place at the top of the
// list while other watches are opened.
import { EyeIcon, PlusIcon } from "lucide-react";
import { useCallback, useEffect, useMemo, useState } from "react";
import { Alert, AlertDescription } from "../../kit/alert";
import { Button } from "../../kit/button";
import { Spinner } from "../../kit/controls";
import type { ModuleManifest } from "../../modules/registry";
import { useT } from "../../services/i18n-provider";
import { createDefaultWatch, WATCH_MODULES, validateWatchForEnable, validateWatchForRun, type Watch, type WatchRun } from "../model";
import { useWatchdogController, useWatchdogLoadError } from "../provider";
import type { WatchdogController } from "./controller";
import { effectiveSelectedId, offeredWatchModules, shownWatch, watchListEntries } from "./editor-state";
import { errorMessage, watchdogMessage } from "./messages";
import { WatchActivity } from "./watch-activity";
import { WatchEditor } from "./watch-editor";
import { WatchList } from "./watch-list";
import "./watchdog.css";

type Mode = "editor" | "activity";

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

export function WatchdogScreen({ modules }: { modules: readonly ModuleManifest[] }) {
  const t = useT();
  const controller = useWatchdogController();
  const loadError = useWatchdogLoadError();
  const [saved, version] = useSavedWatches(controller);
  const offered = useMemo(() => offeredWatchModules(modules.map((m) => m.id)), [modules]);

  const [chosenId, setChosenId] = useState<string | null>(null);
  const [mode, setMode] = useState<Mode>("editor");
  // A new watch not saved yet, and the working copy of a saved watch.
  const [draft, setDraft] = useState<Watch | null>(null);
  const [copy, setCopy] = useState<Watch | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [runs, setRuns] = useState<WatchRun[] | null>(null);
  const [confirmClear, setConfirmClear] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [attempted, setAttempted] = useState(false);
  const [count, setCount] = useState<number | null>(null);

  // The draft leaves the list once a watch with its id is saved.
  const pendingDraft = draft && !saved.some((w) => w.id === draft.id) ? draft : null;
  const selectedId = effectiveSelectedId(chosenId, pendingDraft, saved);
  const isDraft = pendingDraft !== null && pendingDraft.id === selectedId;
  // Whether a saved watch is on is the engine's to say (automation may pause it meanwhile): a working
  // copy never carries an older state back, which would switch a watch on without its new baseline.
  const stored = saved.find((w) => w.id === selectedId);
  const edited = isDraft ? pendingDraft : shownWatch(selectedId, copy, saved);
  const shown = edited && stored && edited.enabled !== stored.enabled ? { ...edited, enabled: stored.enabled } : edited;

  const resetTransient = () => {
    setConfirmClear(false);
    setConfirmDelete(false);
    setAttempted(false);
    setError(null);
    setCount(null);
  };

  const open = (id: string, nextMode: Mode) => {
    setChosenId(id);
    setMode(nextMode);
    if (pendingDraft?.id === id) return;
    const watch = saved.find((w) => w.id === id);
    setCopy(watch ? structuredClone(watch) : null);
    resetTransient();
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
    resetTransient();
  };

  const update = (change: (watch: Watch) => Watch) => {
    if (!shown) return;
    if (isDraft) setDraft((d) => (d ? change(d) : d));
    else setCopy((c) => change(c?.id === shown.id ? c : shown));
  };
  // A change of the folders or of what enabling does with files already there forgets the count.
  const countKey = shown ? `${shown.id}\n${shown.existingFilesPolicy}\n${shown.input.folders.join("\n")}` : "";
  useEffect(() => setCount(null), [countKey]);

  /** Runs one action of the editor: clears the last error, shows this one's failure. */
  const act = async (work: () => Promise<void>, showBusy = true) => {
    setError(null);
    if (showBusy) setBusy(true);
    try {
      await work();
    } catch (e) {
      setError(errorMessage(t, e, t("watchdog.error.generic")));
    } finally {
      if (showBusy) setBusy(false);
    }
  };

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
      resetTransient();
      return;
    }
    if (!confirmDelete) return setConfirmDelete(true);
    void act(async () => {
      await controller.deleteWatch(shown.id);
      setChosenId(null);
      setCopy(null);
      resetTransient();
    });
  };

  // The history of the watch in the activity view: on opening, on another selection, after each change.
  const historyId = mode === "activity" && shown ? shown.id : null;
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
  }, [controller, historyId, version, t]);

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

  const message = useCallback((text: string) => watchdogMessage(t, text), [t]);
  const entries = watchListEntries(saved, pendingDraft);
  const loading = !controller && !loadError;

  let main;
  if (mode === "activity" && shown) {
    main = (
      <WatchActivity
        watch={shown}
        runs={runs}
        busy={busy}
        confirmClear={confirmClear}
        onBack={() => setMode("editor")}
        onResetFailures={onResetFailures}
        onClearLedger={onClearLedger}
        message={message}
      />
    );
  } else if (shown) {
    main = (
      <WatchEditor
        watch={shown}
        unsaved={isDraft}
        modules={offered}
        busy={busy}
        attempted={attempted}
        count={count}
        confirmDelete={confirmDelete}
        message={message}
        onUpdate={update}
        onSave={onSave}
        onEnable={onEnable}
        onRun={onRun}
        onActivity={() => open(shown.id, "activity")}
        onDelete={onDelete}
        onAttempt={() => setAttempted(true)}
        onError={(e) => setError(errorMessage(t, e, t("watchdog.error.generic")))}
      />
    );
  } else {
    main = <p className="watchdog-screen__placeholder">{t("watchdog.selectWatch")}</p>;
  }

  return (
    <div className="watchdog-screen">
      <header className="watchdog-screen__header">
        <div className="watchdog-screen__heading">
          <div className="watchdog-screen__title-row">
            <EyeIcon className="watchdog-screen__icon" aria-hidden />
            <h1>{t("nav.watchdog")}</h1>
          </div>
          <p className="watchdog-screen__subtitle">{t("watchdog.subtitle")}</p>
        </div>
        {entries.length > 0 ? (
          <Button variant="outline" onClick={newWatch} disabled={!controller}>
            <PlusIcon aria-hidden />
            {t("watchdog.newWatch")}
          </Button>
        ) : null}
      </header>
      {loadError ? (
        <Alert variant="error">
          <AlertDescription>{watchdogMessage(t, loadError)}</AlertDescription>
        </Alert>
      ) : null}
      {error ? (
        <Alert variant="error">
          <AlertDescription>{error}</AlertDescription>
        </Alert>
      ) : null}
      {loading ? (
        <p className="watchdog-screen__placeholder" role="status">
          <Spinner aria-hidden />
          {t("watchdog.loading")}
        </p>
      ) : entries.length === 0 ? (
        <div className="watchdog-screen__empty">
          <p>{t("watchdog.empty")}</p>
          <Button variant="proceed" onClick={newWatch} disabled={!controller}>
            <PlusIcon aria-hidden />
            {t("watchdog.newWatch")}
          </Button>
        </div>
      ) : (
        <div className="watchdog-screen__columns">
          <WatchList entries={entries} shownId={shown?.id ?? null} onOpen={(id) => open(id, "editor")} />
          <div className="watchdog-screen__main">{main}</div>
        </div>
      )}
    </div>
  );
}
