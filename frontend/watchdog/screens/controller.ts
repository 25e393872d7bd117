// The operations of the Watchdog engine that the screen uses, so that tests can hand in a small fake.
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
