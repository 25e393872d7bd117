// The Watchdog as the page sees it: the engine once it has loaded, or the reason it could not load.
// The screen needs only these operations of the engine, so that tests can hand in a small fake.
import { createContext, useContext } from "react";
import type { Watch, WatchRun, WatchTrigger } from "../model";

export interface WatchdogController {
  subscribe(listener: () => void): () => void;
  listWatches(): Watch[];
  saveWatch(watch: Watch): Promise<Watch>;
  deleteWatch(id: string): Promise<void>;
  setEnabled(id: string, enabled: boolean): Promise<Watch>;
  runNow(id: string, trigger?: WatchTrigger): Promise<WatchRun>;
  previewCandidates(watch: Watch): Promise<readonly unknown[]>;
  listRuns(id: string): Promise<WatchRun[]>;
  resetWatchFailures(id: string): Promise<void>;
  clearWatchLedger(id: string): Promise<void>;
}

export interface WatchdogContextValue {
  /** Null while loading and after a failure. */
  controller: WatchdogController | null;
  loadError: string | null;
}

export const WatchdogContext = createContext<WatchdogContextValue>({ controller: null, loadError: null });

export const useWatchdogController = () => useContext(WatchdogContext).controller;
export const useWatchdogLoadError = () => useContext(WatchdogContext).loadError;
