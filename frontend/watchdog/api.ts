// The Watchdog's automation service: what local automation clients (through the shell's bridge) and
// AI assistants may see and do. Changes go through a preview that states what would happen and hands
// out a plan id, and an apply step that acts on that plan only. Watches that move or delete sources, or
// may overwrite or rename outputs, can be looked at but not run or enabled this way.
import { startWatchdogApiBridge as startBridge, WATCHDOG_CAPABILITIES, type StopWatchdogBridge, type WatchdogApiHandler } from "../automation/watchdog-bridge";
import type { ReviewedRun, WatchdogEngine } from "./watch-runner";
import { watchRequests } from "./conversions";
import { newUuid, type Watch, type WatchRun } from "./model";

export type { WatchdogApiHandler };

export const API_PREVIEW_TTL_MS = 600_000;
export const MAX_API_PREVIEWS = 32;
export const MAX_API_OPERATIONS = 32;

export interface WatchdogApiPreview {
  watch: Watch;
  enabled: boolean;
  run?: ReviewedRun;
  expires: number;
  result?: unknown;
}

export interface WatchdogApiOperation {
  watchId: string;
  status: "running" | WatchRun["status"];
  result?: WatchRun | { error: "WATCH_CHANGED_OR_RUN_FAILED" };
}

/** The engine operations the service uses. */
export type WatchdogApiEngine = Pick<WatchdogEngine, "listWatches" | "getWatch" | "listRuns" | "previewApiRun" | "runReviewedApi" | "cancelApiRun" | "setEnabled">;

const RUN_EFFECTS = "Retain source files, skip existing outputs, and use the saved output settings. Read operation status for completion.";
const ENABLE_EFFECTS = "Enable automatic processing of eligible files, including future files, while Vorn is open. Existing outputs are skipped and source files are retained.";
const PAUSE_EFFECTS = "Pause future automatic runs. An active run may finish.";
const ATTEMPTED = { status: "attempted", recovery: "Read the current watch before retrying." } as const;
const WATCH_ID = /^[A-Za-z0-9_-]{1,128}$/;

/** Sources stay where they are and existing outputs are skipped (by every conflict policy of the plan). */
export function isNonDestructiveWatch(watch: Watch): boolean {
  if (watch.onSuccess.sourceAction !== "leave") return false;
  return watchRequests(watch.module).conflictPolicies(watch.output.plan).every((policy) => policy === "skip");
}

const fail = (code: string): never => {
  throw new Error(code);
};
const isObject = (body: unknown): body is Record<string, unknown> => typeof body === "object" && body !== null && !Array.isArray(body);
const sameJson = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

export function createWatchdogApiHandler(engine: WatchdogApiEngine, now: () => number = () => Date.now()): WatchdogApiHandler {
  const previews = new Map<string, WatchdogApiPreview>();
  const operations = new Map<string, WatchdogApiOperation>();

  const textField = (body: Record<string, unknown>, key: string): string => {
    const value = body[key];
    return typeof value === "string" ? value : fail("INVALID_REQUEST");
  };
  const purgeAndCheckRoom = () => {
    const at = now();
    for (const [id, p] of previews) if (p.expires < at) previews.delete(id);
    if (previews.size >= MAX_API_PREVIEWS) fail("TOO_MANY_PREVIEWS");
  };
  const livePreview = (planId: string, kind: "run" | "enable"): WatchdogApiPreview => {
    const preview = previews.get(planId);
    if (!preview || preview.expires < now() || (kind === "run") !== (preview.run !== undefined)) fail("PREVIEW_EXPIRED");
    return preview!;
  };
  const operationOf = (body: Record<string, unknown>) => operations.get(textField(body, "operationId")) ?? fail("OPERATION_NOT_FOUND");

  return async (action, body) => {
    if (action === "health") return { status: "ok", capabilities: [...WATCHDOG_CAPABILITIES] };
    if (action === "list") return { watches: engine.listWatches() };
    if (!isObject(body)) fail("INVALID_REQUEST");
    const request = body as Record<string, unknown>;
    switch (action) {
      case "runs": {
        const watchId = textField(request, "watchId");
        if (!WATCH_ID.test(watchId)) fail("INVALID_REQUEST");
        return { runs: await engine.listRuns(watchId) };
      }
      case "run-status":
        return operationOf(request);
      case "cancel-run": {
        const id = textField(request, "operationId");
        const operation = operationOf(request);
        if (operation.status !== "running") fail("WATCH_RUN_NOT_ACTIVE");
        await engine.cancelApiRun(operation.watchId, id);
        return operations.get(id);
      }
      case "prepare-run": {
        const watchId = textField(request, "watchId");
        purgeAndCheckRoom();
        const run = await engine.previewApiRun(watchId);
        if (!isNonDestructiveWatch(run.watch)) fail("USE_APP_TO_RUN_DESTRUCTIVE_WATCH");
        const planId = newUuid();
        previews.set(planId, { watch: structuredClone(run.watch), enabled: true, run, expires: now() + API_PREVIEW_TTL_MS });
        return {
          planId,
          affectedCount: run.candidates.length,
          operation: "Convert the reviewed eligible Watchdog files once",
          watch: run.watch,
          candidates: run.candidates.map((c) => ({ path: c.path, size: c.size, mtimeMs: c.mtimeMs, identity: c.identity })),
          effects: RUN_EFFECTS,
        };
      }
      case "apply-run": {
        const planId = textField(request, "planId");
        const preview = livePreview(planId, "run");
        if (preview.result !== undefined) return preview.result;
        if (operations.size >= MAX_API_OPERATIONS) for (const [id, op] of operations) if (op.status !== "running") operations.delete(id);
        if (operations.size >= MAX_API_OPERATIONS) fail("TOO_MANY_OPERATIONS");
        const operationId = newUuid();
        const operation: WatchdogApiOperation = { watchId: preview.watch.id, status: "running" };
        operations.set(operationId, operation);
        preview.result = { operationId, status: "running" };
        engine.runReviewedApi(preview.watch.id, preview.run!, operationId).then(
          (run) => {
            operation.result = run;
            operation.status = run.status;
          },
          () => {
            operation.status = "failed";
            operation.result = { error: "WATCH_CHANGED_OR_RUN_FAILED" };
          },
        );
        return preview.result;
      }
      case "prepare-enabled": {
        const watchId = textField(request, "watchId");
        const enabled = request.enabled;
        if (typeof enabled !== "boolean") return fail("INVALID_REQUEST");
        const watch = engine.getWatch(watchId) ?? fail("WATCH_NOT_FOUND");
        if (enabled && (!isNonDestructiveWatch(watch) || watch.existingFilesPolicy !== "new-only")) fail("USE_APP_TO_ENABLE_DESTRUCTIVE_WATCH");
        purgeAndCheckRoom();
        const planId = newUuid();
        previews.set(planId, { watch: structuredClone(watch), enabled, expires: now() + API_PREVIEW_TTL_MS });
        return { planId, affectedCount: 1, watch, enabled, effects: enabled ? ENABLE_EFFECTS : PAUSE_EFFECTS };
      }
      case "apply-enabled": {
        const planId = textField(request, "planId");
        const preview = livePreview(planId, "enable");
        if (preview.result !== undefined) return preview.result;
        const current = engine.getWatch(preview.watch.id);
        if (!current || !sameJson(current, preview.watch)) fail("WATCH_CHANGED_REVIEW_AGAIN");
        preview.result = { ...ATTEMPTED };
        const saved = await engine.setEnabled(preview.watch.id, preview.enabled, preview.watch);
        preview.result = { watch: saved };
        return preview.result;
      }
      default:
        return fail("UNKNOWN_WATCHDOG_OPERATION");
    }
  };
}

/** Connects a handler over `engine` to the shell's local automation bridge; resolves to its stop function. */
export function startWatchdogApiBridge(engine: WatchdogApiEngine): Promise<StopWatchdogBridge> {
  return startBridge(createWatchdogApiHandler(engine));
}
