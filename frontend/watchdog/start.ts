// The Watchdog as the page starts it, in a chunk of its own that its provider loads once mounted (the
// first screen needs none of it): its saved files opened, its engine built over the module engines and
// its watches loaded, then its scheduler and the local automation bridge. It runs before the English
// texts left out of the first screen are in: the texts it names are in locales/en-start.ts.
import type { FlowStore } from "../flows/flow-store";
import { createWatchdogSourceActions, manifestWatchEngines } from "./conversions";
import { WatchdogEngine } from "./watch-runner";
import { openWatchdogPersistence } from "./persistence";
import { listWatchCandidates } from "./scan";

export { startWatchdogApiBridge } from "./api";
export { WatchdogScheduler } from "./scheduler";

/** The Watchdog's engine over `store`, its saved watches loaded. */
export async function openWatchdog(store: FlowStore): Promise<WatchdogEngine> {
  const persistence = await openWatchdogPersistence();
  const sourceActions = await createWatchdogSourceActions();
  const engine = new WatchdogEngine({
    persistence,
    scanner: { listCandidates: listWatchCandidates },
    watchEngine: manifestWatchEngines(),
    store,
    sourceActions,
  });
  await engine.hydrate();
  return engine;
}
