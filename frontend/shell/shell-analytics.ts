// The application shell's own analytics: the session events once per page, a page view, the module
// opened and the workflow step on each route change, the consent change, and the start and end of every
// workflow run, learnt by watching the flow stores. Everything goes through captureAnalyticsEvent with
// the current activity, so nothing is sent while analytics is not active.
import { useContext, useEffect, useRef } from "react";
import { captureAnalyticsEvent, consumeFirstRunFlag, randomId, useAnalyticsSettings } from "../analytics/analytics";
import { durationBucket, errorClassOf, runOutcome, workflowRunProperties } from "../analytics/analytics-scrub";
import { FlowState, JobsContext, type FlowStore } from "../flows/flow-store";
import { isRunCancelled } from "../flows/run-state";
import { FLOW_ACTIVITY, FLOW_IDS, type FlowId } from "../modules/flow-table";
import { registeredModules } from "../modules/registry";

/** The module a route belongs to: the registered module whose id is the route's first segment. */
export function moduleIdForRoute(path: string | null | undefined): string | null {
  if (typeof path !== "string") return null;
  return registeredModules.find((m) => path.startsWith(`/${m.id}/`))?.id ?? null;
}

/** The id a flow's events carry: its own, unless its definition names another ("cleanup.scan" for the catalog's flow). */
export function reportFlowId(flowId: FlowId): string {
  return FLOW_ACTIVITY[flowId]?.reportId ?? flowId;
}

/** The workflow step a route shows: the first flow (table order) that lists the route, and its last segment. */
export function stepViewed(route: string): { flow_id: string; step_id: string; route_path: string } | null {
  const flow = FLOW_IDS.find((id) => FLOW_ACTIVITY[id].routes.includes(route));
  if (!flow) return null;
  const segments = route.split("/").filter(Boolean);
  return { flow_id: reportFlowId(flow), step_id: segments[segments.length - 1] ?? "root", route_path: route };
}

interface RunRecord {
  wasActive: boolean;
  runId: string | null;
  startedAt: number;
  resultAtStart: unknown;
  errorAtStart: string | null;
}

export type RunRecords = Map<string, RunRecord>;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const CANCEL_WORD = /\b(cancelled|canceled)\b/i;

/** What the run watcher reads of any flow's store to tell a run's end and size: each flow keeps those of its kind. */
const RUN_FACTS = {
  runtimeError: null as unknown,
  errorMessage: null as unknown,
  error: null as unknown,
  runResult: undefined as unknown,
  result: undefined as unknown,
  runTotalCount: 0 as unknown,
  scanFilesFound: 0 as unknown,
  total: 0 as unknown,
  scanStatus: "" as unknown,
  writeProgress: {} as unknown,
};
const runFacts = (store: FlowStore) => new FlowState(store, RUN_FACTS);

function errorText(store: FlowStore): string | null {
  for (const key of ["runtimeError", "errorMessage", "error"] as const) {
    const value = runFacts(store).get(key);
    if (typeof value === "string" && value.trim() !== "") return value;
  }
  return null;
}

function resultOf(store: FlowStore): unknown {
  return runFacts(store).get("runResult") ?? runFacts(store).get("result");
}

function countProperties(flowId: FlowId, store: FlowStore): Record<string, unknown> {
  if (flowId.endsWith(".convert") || flowId.endsWith(".compress")) return { ...workflowRunProperties(store) };
  const largest = Math.max(
    ...(["runTotalCount", "scanFilesFound", "total"] as const).map((key) => {
      const value = runFacts(store).get(key);
      return typeof value === "number" && Number.isFinite(value) ? value : 0;
    }),
  );
  return largest > 0 ? { file_count: largest } : {};
}

export interface RunEvent {
  name: "workflow.run_started" | "workflow.run_completed" | "workflow.run_cancelled";
  properties: Record<string, unknown>;
}

/**
 * One pass of the run watcher over every flow: a flow that became active starts a run, one that stopped
 * ends it with its outcome. `records` carries the runs between passes.
 */
export function watchRuns(records: RunRecords, getStore: (id: FlowId) => FlowStore, activeRoutes: ReadonlySet<string>, now: number): RunEvent[] {
  const events: RunEvent[] = [];
  for (const flowId of FLOW_IDS) {
    const activity = FLOW_ACTIVITY[flowId];
    if (!activity) continue;
    const store = getStore(flowId);
    const reportId = reportFlowId(flowId);
    let record = records.get(reportId);
    if (!record) {
      record = { wasActive: false, runId: null, startedAt: 0, resultAtStart: undefined, errorAtStart: null };
      records.set(reportId, record);
    }
    const active = activity.isActive(store);
    const routePath = activity.routes.find((r) => activeRoutes.has(r)) ?? activity.routes[0] ?? "unknown";
    const base = { flow_id: reportId, module_id: flowId.split(".")[0], route_path: routePath };
    if (active && !record.wasActive) {
      record.runId = randomId("run");
      record.startedAt = now;
      record.resultAtStart = resultOf(store);
      record.errorAtStart = errorText(store);
      events.push({ name: "workflow.run_started", properties: { ...base, run_id: record.runId, ...countProperties(flowId, store) } });
    } else if (!active && record.wasActive) {
      const result = resultOf(store);
      const summary = isObject(result) && isObject(result.summary) ? result.summary : null;
      const error = errorText(store);
      const newError = error !== null && error !== record.errorAtStart ? error : null;
      const resultChanged = result !== undefined && result !== null && result !== record.resultAtStart;
      const scanStatus = String(runFacts(store).get("scanStatus") ?? "");
      const writeProgress = runFacts(store).get("writeProgress");
      const progress = isObject(writeProgress) ? writeProgress : {};
      const convertLike = flowId.endsWith(".convert") || flowId.endsWith(".compress");
      const cancelled =
        (resultChanged && isObject(result) && (result.cancelled === true || result.outcome === "cancelled")) ||
        scanStatus === "cancelled" ||
        (error !== null && CANCEL_WORD.test(error)) ||
        (convertLike && isRunCancelled(store));
      const failedCount = resultChanged && isObject(result) ? [result.failedCount, result.failed, summary?.failedCount].find((v) => typeof v === "number") : undefined;
      const total = typeof progress.total === "number" ? progress.total : 0;
      const resultKnown =
        resultChanged ||
        ["complete", "completed", "error", "failed", "cancelled"].includes(scanStatus) ||
        (total > 0 && progress.completed === total) ||
        (typeof failedCount === "number" && failedCount > 0) ||
        newError !== null;
      const hasRuntimeError =
        scanStatus === "error" || (resultChanged && isObject(result) && result.success === false) || (newError !== null && !CANCEL_WORD.test(newError));
      const outcome = runOutcome({ cancelled, hasRuntimeError, failedCount, resultKnown });
      const errorClass = newError !== null ? errorClassOf(newError) : outcome === "mixed" ? "partial-failure" : outcome === "unknown" ? "unknown" : null;
      events.push({
        name: outcome === "cancelled" ? "workflow.run_cancelled" : "workflow.run_completed",
        properties: {
          ...base,
          run_id: record.runId,
          outcome,
          duration_bucket: durationBucket(now - record.startedAt),
          ...(errorClass !== null ? { error_class: errorClass } : {}),
          ...countProperties(flowId, store),
        },
      });
      record.runId = null;
      record.startedAt = 0;
    }
    record.wasActive = active;
  }
  return events;
}

let sessionEventsSent = false;

/** Forgets that the session events were sent, as a new page would (tests only). */
export function resetShellAnalyticsForTests(): void {
  sessionEventsSent = false;
}

export function useShellAnalytics(route: string, enabledModuleCount: number, activeJobRoutes: ReadonlySet<string>): void {
  const { isActive } = useAnalyticsSettings();
  const jobs = useContext(JobsContext);
  const runs = useRef<RunRecords>(new Map());
  const launchTime = useRef(Date.now());
  const lastModule = useRef<string | null>(null);
  const wasActive = useRef<boolean | null>(null);

  useEffect(() => {
    const activity = { isActive };
    const before = wasActive.current;
    wasActive.current = isActive;
    if (!isActive) {
      lastModule.current = null;
      return;
    }
    if (!sessionEventsSent) {
      sessionEventsSent = true;
      captureAnalyticsEvent("app.session_started", { initial_route: route, first_run: consumeFirstRunFlag() }, activity);
      captureAnalyticsEvent(
        "app.ready",
        { initial_route: route, enabled_module_count: enabledModuleCount, startup_duration_bucket: durationBucket(Date.now() - launchTime.current) },
        activity,
      );
    }
    // Turned on after the first render (never at the first render itself).
    if (before === false) captureAnalyticsEvent("analytics.consent_changed", { enabled: true, source: "consent_or_settings" }, activity);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the session events read the route at that moment only
  }, [isActive]);

  useEffect(() => {
    if (!isActive) return;
    const activity = { isActive };
    captureAnalyticsEvent("$pageview", { $current_url: `vorn-app:${route}` }, activity);
    const moduleId = moduleIdForRoute(route);
    if (moduleId && moduleId !== lastModule.current) {
      lastModule.current = moduleId;
      captureAnalyticsEvent("app.module_opened", { module_id: moduleId, route_path: route }, activity);
    }
    const step = stepViewed(route);
    if (step) captureAnalyticsEvent("workflow.step_viewed", step, activity);
  }, [route, isActive]);

  // The run watcher: every change of the active job routes (or of the activity) walks the flows.
  useEffect(() => {
    if (!isActive || !jobs) {
      // While analytics is off no run is followed: one still active when it comes back is a new start.
      runs.current.clear();
      return;
    }
    const activity = { isActive };
    for (const event of watchRuns(runs.current, (id) => jobs.getStore(id), activeJobRoutes, Date.now())) {
      captureAnalyticsEvent(event.name, event.properties, activity);
    }
  }, [activeJobRoutes, isActive, jobs]);
}
