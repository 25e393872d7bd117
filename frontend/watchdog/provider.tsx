// Brings the Watchdog to life with the page: opens its saved files, builds the engine over the module
// engines, loads the watches, starts the scheduler and connects the local automation bridge. Mounted
// whether or not the Watchdog's screen is shown, so enabled watches keep running.
import { createContext, useContext, useEffect, useState, type ReactNode } from "react";
import { useFlowStore } from "../modules/flow-table";
import { moduleById } from "../modules/registry";
import { startWatchdogApiBridge } from "./api";
import { createWatchdogSourceActions, mediaWatchAdapter, type ProgressPayload, type WatchAudioAdapter, type WatchMediaAdapter } from "./conversions";
import { WatchdogEngine } from "./engine";
import { openWatchdogPersistence } from "./persistence";
import { listWatchCandidates } from "./scan";
import { WatchdogScheduler } from "./scheduler";

export interface WatchdogContextValue {
  controller: WatchdogEngine | null;
  loadError: string | null;
}

export const WatchdogContext = createContext<WatchdogContextValue>({ controller: null, loadError: null });

export function useWatchdogController(): WatchdogEngine | null {
  return useContext(WatchdogContext).controller;
}

export function useWatchdogLoadError(): string | null {
  return useContext(WatchdogContext).loadError;
}

// The module's engine client as its manifest declares it.
const mediaAdapter = (id: "pictures" | "video"): WatchMediaAdapter | null => {
  const client = moduleById(id)?.engine?.client;
  if (!client) return null;
  return mediaWatchAdapter(client, id === "pictures" ? "convert_images" : "convert_videos");
};

// The audio engine's run commands without the page's lock rules: the Watchdog holds the engine itself.
const audioAdapter = (): WatchAudioAdapter | null => {
  const client = moduleById("audio")?.engine?.client;
  if (!client) return null;
  return {
    prepareBatch: (request) => client().send("prepare_batch", request),
    runConversion: (request) => client().send("run_conversion", request),
    getConversionResultWindow: (request) => client().send("get_conversion_result_window", request),
    cancelConversion: (request) => client().send("cancel_conversion", request),
    onProgress: (callback) => client().on("conversion-progress", (payload) => callback((payload ?? {}) as ProgressPayload)),
  };
};

export function WatchdogProvider({ children }: { children?: ReactNode }) {
  const store = useFlowStore("watchdog");
  const [value, setValue] = useState<WatchdogContextValue>({ controller: null, loadError: null });

  useEffect(() => {
    let live = true;
    let scheduler: WatchdogScheduler | null = null;
    let stopBridge: (() => void) | null = null;
    setValue({ controller: null, loadError: null });
    void (async () => {
      let engine: WatchdogEngine;
      try {
        const persistence = await openWatchdogPersistence();
        const sourceActions = await createWatchdogSourceActions();
        const audio = audioAdapter();
        const pictures = mediaAdapter("pictures");
        const video = mediaAdapter("video");
        engine = new WatchdogEngine({
          persistence,
          scanner: { listCandidates: listWatchCandidates },
          getAudioClient: () => audio,
          getPicturesClient: () => pictures,
          getVideoClient: () => video,
          store,
          sourceActions,
        });
        await engine.hydrate();
      } catch (error) {
        const message = error instanceof Error && error.message ? error.message : "Watchdog could not load saved watches.";
        if (live) setValue({ controller: null, loadError: message });
        return;
      }
      if (!live) return;
      scheduler = new WatchdogScheduler({ controller: engine });
      scheduler.start();
      setValue({ controller: engine, loadError: null });
      try {
        const stop = await startWatchdogApiBridge(engine);
        if (live) stopBridge = stop;
        else stop();
      } catch {
        // the Watchdog works without the bridge
      }
    })();
    return () => {
      live = false;
      scheduler?.stop();
      stopBridge?.();
    };
  }, [store]);

  return <WatchdogContext.Provider value={value}>{children}</WatchdogContext.Provider>;
}
