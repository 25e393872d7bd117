// Brings the Watchdog to life with the page, once its first frame is drawn: loads its code (start.ts, a
// chunk of its own), opens its saved files, builds the engine over the module engines (each module's, as
// its manifest declares it for watches), loads the watches, starts the scheduler and connects the local
// automation bridge. Mounted whether or not the Watchdog's screen is shown, so enabled watches keep running.
import { createContext, useContext, useEffect, useState, type ReactNode } from "react";
import { afterNextFrame } from "../kit/after-frame";
import { useFlowStore } from "../modules/flow-table";
import type { WatchdogEngine } from "./watch-runner";
import type { WatchdogScheduler } from "./scheduler";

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

const NOT_LOADED: WatchdogContextValue = { controller: null, loadError: null };

export function WatchdogProvider({ children }: { children?: ReactNode }) {
  const store = useFlowStore("watchdog");
  const [value, setValue] = useState<WatchdogContextValue>(NOT_LOADED);

  useEffect(() => {
    let live = true;
    let scheduler: WatchdogScheduler | null = null;
    let stopBridge: (() => void) | null = null;
    // Back to "not loaded" for a new store; at mount it is that already, and the page renders nothing again.
    setValue(NOT_LOADED);
    const bringUp = async () => {
      let start: typeof import("./start");
      let engine: WatchdogEngine;
      try {
        start = await import("./start");
        engine = await start.openWatchdog(store);
      } catch (error) {
        const message = error instanceof Error && error.message ? error.message : "Watchdog could not load saved watches.";
        if (live) setValue({ controller: null, loadError: message });
        return;
      }
      if (!live) return;
      scheduler = new start.WatchdogScheduler({ controller: engine });
      scheduler.start();
      setValue({ controller: engine, loadError: null });
      try {
        const stop = await start.startWatchdogApiBridge(engine);
        if (live) stopBridge = stop;
        else stop();
      } catch {
        // the Watchdog works without the bridge
      }
    };
    // Its code and saved files load once the first frame is drawn: asked for at mount, its script could
    // arrive and run before that frame, and no watch is due that soon.
    const cancelStart = afterNextFrame(() => void bringUp());
    return () => {
      live = false;
      cancelStart();
      scheduler?.stop();
      stopBridge?.();
    };
  }, [store]);

  return <WatchdogContext.Provider value={value}>{children}</WatchdogContext.Provider>;
}
