// The run controls of a conversion engine that screens outside its module use (the jobs page): each
// sends one command through the module's shared client. Pause, resume and cancel of a conversion are
// refused while the Watchdog (or a compress run) holds the engine.
import type { EngineClient } from "./client";
import { command, commandMethods, type CommandMethods } from "./commands";
import { engineLock, type EngineLock } from "./engine-lock";

const CONVERSION_CONTROLS = {
  pauseConversion: command("pause_conversion"),
  resumeConversion: command("resume_conversion"),
  cancelConversion: command("cancel_conversion"),
};

/** What the jobs page needs of a conversion engine. */
export type ConversionControls = CommandMethods<typeof CONVERSION_CONTROLS>;

/** The controls of an engine that is not there: each one fails, so no control silently does nothing. */
export const ABSENT_ENGINE_CONTROLS: ConversionControls = commandMethods(CONVERSION_CONTROLS, () => Promise.reject(new Error("The module's engine is not available.")));

const CONTROL_BLOCKERS = new Set(["watchdog", "compress"]);

export function conversionControls(moduleId: string, screen: string, client: () => EngineClient, lock: EngineLock = engineLock): ConversionControls {
  return commandMethods(CONVERSION_CONTROLS, (name, payload = {}) => {
    const holder = lock.holder(moduleId);
    if (holder && CONTROL_BLOCKERS.has(holder.owner)) return Promise.reject(new Error(`Cannot control ${holder.label} from ${screen}.`));
    return client().send(name, payload);
  });
}
