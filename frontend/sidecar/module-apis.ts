// The run controls of a conversion engine that screens outside its module use (the jobs page): each
// sends one command of the engine's declared table through the module's shared client. Pause, resume
// and cancel of a conversion are refused while the Watchdog (or a compress run) holds the engine.
import type { EngineClient } from "./client";
import { commandMethods, type CommandMethods, type CommandSpec } from "./commands";
import { engineLock, type EngineLock } from "./engine-lock";

/** The run controls every converting engine declares, with the payloads each of them takes. */
export type RunControlCommands = {
  pauseConversion: CommandSpec<Record<string, never> | undefined>;
  resumeConversion: CommandSpec<Record<string, never> | undefined>;
  cancelConversion: CommandSpec<{ reason?: string } | undefined>;
};

/** What the jobs page needs of a conversion engine. */
export type ConversionControls = CommandMethods<RunControlCommands>;

const absent = () => Promise.reject(new Error("The module's engine is not available."));
/** The controls of an engine that is not there: each one fails, so no control silently does nothing. */
export const ABSENT_ENGINE_CONTROLS: ConversionControls = { pauseConversion: absent, resumeConversion: absent, cancelConversion: absent };

const CONTROL_BLOCKERS = new Set(["watchdog", "compress"]);

/** The run controls of an engine's command table, answering as the table declares. */
export function conversionControls<T extends RunControlCommands>(
  moduleId: string,
  screen: string,
  client: () => EngineClient,
  commands: T,
  lock: EngineLock = engineLock,
): CommandMethods<Pick<T, keyof RunControlCommands>> {
  const { pauseConversion, resumeConversion, cancelConversion } = commands;
  return commandMethods({ pauseConversion, resumeConversion, cancelConversion }, (name, payload = {}) => {
    const holder = lock.holder(moduleId);
    if (holder && CONTROL_BLOCKERS.has(holder.owner)) return Promise.reject(new Error(`Cannot control ${holder.label} from ${screen}.`));
    return client().send(name, payload);
  });
}
