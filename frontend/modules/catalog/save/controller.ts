// The Save files screen's controller: the screen's state, the loads that run while it is open, and the
// handlers of the step views, the rescue panel and the dialogs, brought together for the screen.
import type { FlowStore } from "../../../flows/flow-store";
import type { Translator } from "../../../services/i18n";
import { errorText } from "./model";
import { saveActionHandler } from "./on-action";
import type { SaveApi } from "./rescue";
import { rescueActions, useRescueGoesOn } from "./rescue-actions";
import { useReviewLoads, useSavePolls } from "./loads";
import { useSaveKeys } from "./save-keys";
import { scanActions } from "./scan-actions";
import { CLOSED_DETAILS, useSaveScreenState, type QuillanLink, type SaveContext } from "./screen-state";
import { transferActions } from "./transfer-actions";
import { buildView } from "./view-record";

export type { QuillanLink } from "./screen-state";
export const NO_QUILLAN: QuillanLink = { connected: false, albums: [], check: async () => {} };

export interface SaveControllerOptions {
  store: FlowStore;
  api: SaveApi;
  t: Translator;
  quillan: QuillanLink;
}

export function useSaveController({ store, api, t, quillan }: SaveControllerOptions) {
  const keys = useSaveKeys(store);
  const s = useSaveScreenState();
  const ctx: SaveContext = { store, api, t, quillan, keys, s };
  useSavePolls(ctx);
  useReviewLoads(ctx);
  const scan = scanActions(ctx);
  const rescue = rescueActions(ctx);
  useRescueGoesOn(ctx, rescue.startRescue);
  const transfers = transferActions(ctx);
  const onAction = saveActionHandler(ctx, { ...scan, ...rescue, ...transfers });

  /** A rescue-panel or dialog button: its failure becomes the screen error. */
  const direct = (work: () => Promise<unknown> | unknown) => () => {
    void (async () => {
      try {
        await work();
      } catch (error) {
        s.setScreenError(errorText(error) ?? t("catalog.save.err.action"));
      }
    })();
  };

  const { screenError, starting, cancelling, pausing, exact, candidates } = s;
  const view = buildView({ keys, screenError, starting, cancelling, pausing, transfers: s.transfers.jobs, exact, candidates, quillan, t });

  return {
    keys,
    view,
    onAction,
    direct,
    screenError,
    retry: s.bump,
    starting,
    cancelling,
    pausing,
    stopScan: scan.stopScan,
    startRescue: rescue.startRescue,
    chooseRescueDestination: rescue.chooseRescueDestination,
    continueTransfer: transfers.continueTransfer,
    pause: transfers.pause,
    stop: transfers.stop,
    openAttempts: transfers.openAttempts,
    attempts: s.attempts,
    closeAttempts: transfers.closeAttempts,
    artifacts: s.artifacts,
    loadArtifacts: transfers.loadArtifacts,
    recheck: transfers.recheck,
    details: s.details,
    setDetailsPage: (page: number) => s.setDetails((d) => ({ ...d, page })),
    closeDetails: () => s.setDetails(CLOSED_DETAILS),
    browse: s.browse,
    openBrowse: (folder: string) => s.setBrowse({ folder, search: "", page: 0, files: [], count: 0 }),
    setBrowse: s.setBrowse,
    stopDialog: s.stopDialog,
    setStopDialog: s.setStopDialog,
    startOver: () => store.setMany({ saveSourcePath: "", saveStep: "home" }),
  };
}

export type SaveController = ReturnType<typeof useSaveController>;
