// What the picture and video engines share: a module client for the engine program, the run controls
// the jobs page uses, the wiring of the engine's progress into the module's convert flow, and the
// engine as watch runs drive it.
import { engineSlot, type EngineSlot } from "../flows/job-kind";
import { wireMediaProgress } from "../flows/progress-wiring";
import { ENGINE_COMMAND_IDLE_TIMEOUT_MS, type EngineClient } from "../sidecar/client";
import { declaredTimeouts, typedSend, type CommandSpec, type TypedSend } from "../sidecar/commands";
import { conversionControls, type ConversionControls, type RunControlCommands } from "../sidecar/module-apis";
import { moduleClient, type EngineProgram } from "../sidecar/module-clients";
import type { ModuleEngine, WatchConvertRequests, WatchEngine } from "./module-manifest";
import { answerText, watchBatchPlan, watchResultRows } from "./watch-plans";

/** The commands a picture or video engine declares that a watch run and the jobs page send. */
export type MediaEngineCommands = RunControlCommands & {
  planConversions: CommandSpec<unknown, unknown, "plan_conversions">;
};

export interface MediaEngine<T extends MediaEngineCommands = MediaEngineCommands> extends ModuleEngine {
  client: () => EngineClient;
  /** The engine's commands by name, typed by its declared table, with their declared time limits. */
  send: TypedSend<T>;
  /** Listens to one of the engine's events; answers the function that stops listening. */
  on(event: string, handler: (payload: unknown) => void): () => void;
  controls: ConversionControls;
  /** The run controls in the jobs page's action context, where they stand in for `controls`. */
  jobSlot: EngineSlot<ConversionControls>;
}

export function mediaEngine<T extends MediaEngineCommands>(moduleId: string, program: EngineProgram, commands: T, screen: string, withItems: boolean): MediaEngine<T> {
  // Every command the page sends (screens, watch runs, the jobs page) waits as its declaration says.
  const client = () => moduleClient(moduleId, program, { commandTimeoutMs: declaredTimeouts(commands, ENGINE_COMMAND_IDLE_TIMEOUT_MS) });
  return {
    program,
    client,
    send: typedSend(commands, (name, payload) => client().send(name, payload)),
    on: (event, handler) => client().on(event, handler),
    controls: conversionControls(moduleId, screen, client, commands),
    jobSlot: engineSlot<ConversionControls>(moduleId),
    wire: (engine, store, convertFlows) => wireMediaProgress(engine as EngineClient, convertFlows.map(store), { withItems }),
  };
}

/** The part of an engine a watch run uses: its plan, convert and cancel commands, and its events. */
export interface WatchEngineClient<C extends string = string> {
  send(command: "plan_conversions" | "cancel_conversion" | C, payload: unknown): Promise<unknown>;
  on(event: string, handler: (payload: unknown) => void): () => void;
}

const pathOf = (value: unknown) => answerText((value as { path?: unknown } | null | undefined)?.path);

/**
 * A picture or video engine as watch runs drive it: "plan_conversions", then the module's convert command
 * on the kept plan. Plan rows name their source `input.path` and their output `outputFile` (pictures) or
 * `outputFiles` (video, the planned one first); result rows name `input` and `output` or `outputs`. The
 * engine's progress names no attempt, and a kept plan takes no row decisions.
 */
export function mediaWatchEngine<C extends string>(client: () => WatchEngineClient<C>, convertCommand: C, requests: Pick<WatchConvertRequests, "prepare" | "run">): WatchEngine {
  return {
    async plan(watch, files, { withRows }) {
      const answer = await client().send("plan_conversions", { ...requests.prepare(watch, files), ...(withRows ? { omitRows: false } : {}) });
      return watchBatchPlan(answer, (row) => ({
        id: answerText(row.id),
        source: pathOf(row.input),
        output: answerText(row.outputFile) || (Array.isArray(row.outputFiles) ? answerText(row.outputFiles[0]) : ""),
        decision: answerText(row.decision),
      }));
    },
    async run(watch, planId, attemptId) {
      const answer = ((await client().send(convertCommand, requests.run(watch, planId, attemptId))) ?? {}) as Record<string, unknown>;
      return {
        cancelled: answer.cancelled === true,
        rows: async () =>
          watchResultRows(answer.results, (row) => {
            const outputs = typeof row.output === "string" ? [row.output] : Array.isArray(row.outputs) ? row.outputs.map(pathOf).filter(Boolean) : [];
            return {
              source: answerText(row.input),
              status: row.status,
              ...(typeof row.detail === "string" ? { detail: row.detail } : {}),
              outputs,
              written: outputs,
            };
          }),
      };
    },
    cancel: (reason) => client().send("cancel_conversion", { reason }),
    onProgress: (_attemptId, listener) => client().on("convert-progress", (payload) => listener((payload ?? {}) as { completed?: unknown; total?: unknown })),
    skipsRows: false,
  };
}
