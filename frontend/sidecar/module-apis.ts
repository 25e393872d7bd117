// The run controls of a conversion engine that screens outside its module use (the jobs page): each
// sends one command through the module's shared client. Pause, resume and cancel of a conversion are
// refused while the Watchdog (or a compress run) holds the engine.
import { engineLock, type EngineLock } from "./engine-lock";
import type { SidecarClient } from "./client";

/** What the jobs page needs of a conversion engine. */
export interface ConversionControls {
  pauseConversion(payload?: unknown): Promise<unknown>;
  resumeConversion(payload?: unknown): Promise<unknown>;
  cancelConversion(payload?: unknown): Promise<unknown>;
}

const CONTROL_BLOCKERS = new Set(["watchdog", "compress"]);

export function conversionControls(moduleId: string, screen: string, client: () => SidecarClient, lock: EngineLock = engineLock): ConversionControls {
  const controlled = (command: string) => (payload: unknown = {}) => {
    const holder = lock.holder(moduleId);
    if (holder && CONTROL_BLOCKERS.has(holder.owner)) return Promise.reject(new Error(`Cannot control ${holder.label} from ${screen}.`));
    return client().send(command, payload);
  };
  return {
    pauseConversion: controlled("pause_conversion"),
    resumeConversion: controlled("resume_conversion"),
    cancelConversion: controlled("cancel_conversion"),
  };
}
