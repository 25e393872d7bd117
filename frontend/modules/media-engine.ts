// What the picture and video engines share: a module client for the engine program, the run controls
// the jobs page uses, the wiring of the engine's progress into the module's convert flow, and the
// engine as watch runs drive it.
import { engineSlot, type EngineSlot } from "../flows/job-kind";
import { wireMediaProgress } from "../flows/progress-wiring";
import type { EngineClient } from "../sidecar/client";
import { conversionControls, type ConversionControls } from "../sidecar/module-apis";
import { moduleClient, type EngineProgram } from "../sidecar/module-clients";
import type { ModuleEngine, WatchConvertRequests, WatchEngine } from "./registry";
import { answerText, watchBatchPlan, watchResultRows } from "./watch-plans";

export interface MediaEngine extends ModuleEngine {
  client: () => EngineClient;
  controls: ConversionControls;
  /** The run controls in the jobs page's action context, where they stand in for `controls`. */
  jobSlot: EngineSlot<ConversionControls>;
}

export function mediaEngine(moduleId: string, program: EngineProgram, screen: string, withItems: boolean): MediaEngine {
  const client = () => moduleClient(moduleId, program);
  return {
    program,
    client,
    controls: conversionControls(moduleId, screen, client),
    jobSlot: engineSlot<ConversionControls>(moduleId),
    wire: (engine, store, convertFlows) => wireMediaProgress(engine as EngineClient, convertFlows.map(store), { withItems }),
  };
}

/** The part of an engine client a watch run uses. */
export interface WatchEngineClient {
  send<T = unknown>(command: string, payload?: unknown): Promise<T>;
  on(event: string, handler: (payload: unknown) => void): () => void;
}

const pathOf = (value: unknown) => answerText((value as { path?: unknown } | null | undefined)?.path);

/**
 * A picture or video engine as watch runs drive it: "plan_conversions", then the module's convert command
 * on the kept plan. Plan rows name their source `input.path` and their output `outputFile` (pictures) or
 * `outputFiles` (video, the planned one first); result rows name `input` and `output` or `outputs`. The
 * engine's progress names no attempt, and a kept plan takes no row decisions.
 */
export function mediaWatchEngine(client: () => WatchEngineClient, convertCommand: string, requests: Pick<WatchConvertRequests, "prepare" | "run">): WatchEngine {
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
          watchResultRows(answer.results, (row) => ({
            source: answerText(row.input),
            status: row.status,
            ...(typeof row.detail === "string" ? { detail: row.detail } : {}),
            outputs: typeof row.output === "string" ? [row.output] : Array.isArray(row.outputs) ? row.outputs.map(pathOf).filter(Boolean) : [],
          })),
      };
    },
    cancel: (reason) => client().send("cancel_conversion", { reason }),
    onProgress: (_attemptId, listener) => client().on("convert-progress", (payload) => listener((payload ?? {}) as { completed?: unknown; total?: unknown })),
    skipsRows: false,
  };
}
