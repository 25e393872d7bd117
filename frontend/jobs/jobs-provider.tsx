// The jobs provider: every flow store. It restores the stores before the first render, saves them as
// they change, and wires every module engine's events into its flows. The wiring starts no engine: a
// module's shared client starts its program on the first command a screen or the jobs page sends.
import { useCallback, useEffect, useMemo, useState, type ReactNode } from "react";
import { isDesktopRuntime } from "../host";
import { FlowStore, JobsContext, createActiveRoutes, type JobsContextValue } from "../flows/flow-store";
import { installFlowPersistence, restoreFlowStores } from "../flows/flow-persistence";
import { runHistory } from "../flows/run-history";
import { CloseGuardDialog } from "./close-guard";
import { deriveJobs, unfinishedJobs } from "./derive";
import { registeredModules } from "../modules/registry";
import { FLOW_IDS, FLOW_PERSISTENCE, FLOW_TABLE, isFlowId, unknownFlowError } from "../modules/flow-table";
import { installTestSeam } from "./test-seam";

function obtain<T>(get: () => T): T | null {
  try {
    return get();
  } catch {
    return null; // that wiring is simply absent
  }
}

export function FlowStoresHost({ children }: { children?: ReactNode }) {
  const [stores] = useState(() => {
    const map = new Map<string, FlowStore>(FLOW_IDS.map((id) => [id, new FlowStore()]));
    restoreFlowStores(map, FLOW_PERSISTENCE);
    return map;
  });
  const active = useMemo(() => createActiveRoutes(stores, FLOW_TABLE), [stores]);

  const value = useMemo<JobsContextValue>(
    () => ({
      getStore: (flowId: string) => {
        if (!isFlowId(flowId)) throw unknownFlowError(flowId);
        return stores.get(flowId)!;
      },
      subscribeActive: active.subscribeActive,
      getActiveSnapshot: active.getActiveSnapshot,
    }),
    [stores, active],
  );

  useEffect(() => {
    const teardowns: (() => void)[] = [installFlowPersistence(stores, FLOW_PERSISTENCE), installTestSeam(value)];
    const store = (flowId: string) => stores.get(flowId)!;
    // The module clients are wired in the desktop app only.
    const desktop = isDesktopRuntime();
    for (const module of registeredModules) {
      const engine = module.engine;
      if (!engine?.wire || !engine.client || !desktop) continue;
      const client = obtain(engine.client);
      if (client) teardowns.push(engine.wire(client, store, module.convert?.flows ?? []));
    }
    return () => {
      for (const teardown of teardowns.reverse()) teardown();
    };
  }, [stores, value]);

  // Every run of a flow goes into the run history, once, whichever screen or engine event ends it.
  useEffect(() => {
    const store = (flowId: string) => stores.get(flowId)!;
    const teardowns = registeredModules.flatMap((module) => module.jobs.flatMap((kind) => (kind.recordRuns ? [kind.recordRuns(module.id, store, runHistory)] : [])));
    return () => teardowns.forEach((teardown) => teardown());
  }, [stores]);

  // The close guard counts the work of every module of the suite, switched on or not.
  const getUnfinishedJobs = useCallback(() => unfinishedJobs(deriveJobs((id) => stores.get(id)!, registeredModules)), [stores]);

  return (
    <JobsContext.Provider value={value}>
      {children}
      <CloseGuardDialog getJobs={getUnfinishedJobs} />
    </JobsContext.Provider>
  );
}

/** The page's flow stores and the jobs they make. */
export const JobsProvider = FlowStoresHost;
