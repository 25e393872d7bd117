// The jobs provider: the page's audio client and every flow store. It restores the stores before the
// first render, saves them as they change, starts the picture, video and organize sidecars at mount and
// writes their progress (and the audio sidecar's) into the stores.
import { useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { isDesktopRuntime } from "../host";
import { AudioClientContext, AudioSidecarProvider } from "./audio-provider";
import type { SidecarClient } from "./client";
import { FLOW_IDS, FlowStore, JobsContext, collectFlowStores, createActiveRoutes, isFlowId, unknownFlowError, type FlowId, type JobsContextValue } from "./flow-store";
import { installFlowPersistence, restoreFlowStores } from "./flow-persistence";
import { CloseGuardDialog } from "../jobs/close-guard";
import { deriveJobs, unfinishedJobs } from "../jobs/derive";
import { registeredModules } from "../modules/registry";
import { getOrganizeSidecar, getPicturesSidecar, getVideoSidecar } from "./module-clients";
import { wireAudioProgress, wireCatalogScanProgress, wireMediaProgress } from "./progress-wiring";
import { SidecarHostContext } from "./sidecar-host";
import { installTestSeam } from "./test-seam";

function obtain(get: () => SidecarClient): SidecarClient | null {
  try {
    return get();
  } catch {
    return null; // that wiring is simply absent
  }
}

export function FlowStoresHost({ children }: { children?: ReactNode }) {
  const [stores] = useState(() => {
    const map = new Map<FlowId, FlowStore>(FLOW_IDS.map((id) => [id, new FlowStore()]));
    restoreFlowStores(map);
    return map;
  });
  const active = useMemo(() => createActiveRoutes(stores), [stores]);
  const { client: audioClient } = useContext(AudioClientContext);
  const host = useContext(SidecarHostContext);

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
    const teardowns: (() => void)[] = [installFlowPersistence(stores), installTestSeam(value, audioClient)];
    if (audioClient && host) teardowns.push(host.register("audio", audioClient));
    if (audioClient) {
      teardowns.push(wireAudioProgress(audioClient, { convert: stores.get("audio.convert")!, metadata: stores.get("audio.metadata")!, rip: stores.get("audio.rip-cd")! }));
    }
    if (isDesktopRuntime()) {
      const pictures = obtain(getPicturesSidecar);
      if (pictures) teardowns.push(wireMediaProgress(pictures, stores.get("pictures.convert")!, { withItems: true }));
      const video = obtain(getVideoSidecar);
      if (video) teardowns.push(wireMediaProgress(video, stores.get("video.convert")!, { withItems: false }));
      const organize = obtain(getOrganizeSidecar);
      if (organize) teardowns.push(wireCatalogScanProgress(organize, stores.get("cleanup")!));
    }
    return () => {
      for (const teardown of teardowns.reverse()) teardown();
    };
  }, [stores, audioClient, host, value]);

  // The close guard counts the work of every module of the suite, switched on or not.
  const getUnfinishedJobs = useCallback(() => unfinishedJobs(deriveJobs(collectFlowStores((id) => stores.get(id)!), registeredModules)), [stores]);

  return (
    <JobsContext.Provider value={value}>
      {children}
      <CloseGuardDialog getJobs={getUnfinishedJobs} />
    </JobsContext.Provider>
  );
}

/** The audio client around the flow stores, so the client exists before the stores are wired to it. */
export function JobsProvider({ children }: { children?: ReactNode }) {
  return (
    <AudioSidecarProvider>
      <FlowStoresHost>{children}</FlowStoresHost>
    </AudioSidecarProvider>
  );
}
