// What every sidecar conversation shares: the notice bus of sidecar failures the user must see, the
// environment added to a started sidecar, the analytics-policy lines, exit texts and failure reports.
import type { ProcessExit } from "../host";
import { SettingsStore } from "../services/settings-store";
import { reportAnalyticsException, engineAnalyticsEnabled, engineAnalyticsEnv } from "../analytics/analytics";
import { encodeAnalyticsPolicy } from "./envelopes";

export { engineAnalyticsEnv };

export const STDERR_TAIL_LIMIT = 12_000;
export const EXIT_STDERR_LIMIT = 2_000;

/** A sidecar failure that the user must see. */
export interface EngineNotice {
  moduleId: string;
  message: string;
  detail?: string;
  receivedAt: number;
}

type NoticeListener = (notice: EngineNotice) => void;
const noticeListeners = new Set<NoticeListener>();

export function publishEngineNotice(notice: Omit<EngineNotice, "receivedAt"> & { receivedAt?: number }): void {
  const full: EngineNotice = { ...notice, receivedAt: notice.receivedAt ?? Date.now() };
  if (full.detail === undefined) delete full.detail;
  for (const listener of [...noticeListeners]) {
    try {
      listener(full);
    } catch (error) {
      console.warn("[sidecar] notice listener threw", error);
    }
  }
}

export function subscribeEngineNotices(listener: NoticeListener): () => void {
  noticeListeners.add(listener);
  return () => {
    noticeListeners.delete(listener);
  };
}

/** UV_THREADPOOL_SIZE for a sidecar: twice the processor count, held within 128 and 1024. */
export function uvThreadpoolSize(reported: unknown = typeof navigator !== "undefined" ? navigator.hardwareConcurrency : undefined): string {
  const n = typeof reported === "number" && reported > 0 ? reported : 8;
  return String(Math.min(1024, Math.max(128, 2 * Math.max(n, 8))));
}

/** What a policy subscription writes to and ends. */
export interface PolicyTarget {
  write(text: string): Promise<void>;
  kill(): Promise<void>;
}

/**
 * Writes an "analytics-policy" line to `child` now and whenever the analytics switch changes (reading
 * the settings afresh each time); a pair equal to the last one sent is not written again. With both
 * initial flags given, that pair counts as already sent. Returns the close function.
 */
export function subscribeAnalyticsPolicy(child: PolicyTarget, initialExcluded?: boolean, initialEnabled?: boolean): () => void {
  let open = true;
  let last: string | null = initialExcluded === undefined || initialEnabled === undefined ? null : `${initialExcluded}|${initialEnabled}`;
  let queue: Promise<void> = Promise.resolve();
  const evaluate = () => {
    if (!open) return;
    const excluded = false;
    const enabled = engineAnalyticsEnabled();
    const pair = `${excluded}|${enabled}`;
    if (pair === last) return;
    last = pair;
    const line = encodeAnalyticsPolicy(excluded, enabled, enabled ? engineAnalyticsEnv() : {});
    queue = queue.then(async () => {
      if (!open) return;
      try {
        await child.write(line);
      } catch {
        // A sidecar that could not be told to stop sending analytics is stopped instead.
        if (!enabled && open) await child.kill().catch(() => {});
      }
    });
  };
  evaluate();
  const unsubscribe = SettingsStore.subscribe(evaluate);
  return () => {
    open = false;
    unsubscribe();
  };
}

export function describeTermination(exit: Partial<ProcessExit> | null | undefined): string {
  if (exit && exit.code !== null && exit.code !== undefined) return `exit code ${exit.code}`;
  if (exit && exit.signal !== null && exit.signal !== undefined) return `signal ${exit.signal}`;
  return "unknown termination";
}

export function engineExitError(exit: Partial<ProcessExit> | null | undefined, stderr: string): Error {
  const tail = stderr.trim();
  const quoted = tail ? ` stderr: ${tail.slice(-EXIT_STDERR_LIMIT)}` : "";
  return new Error(`Sidecar process exited (${describeTermination(exit)})${quoted}`);
}

export function appendStderrTail(tail: string, chunk: string): string {
  return (tail + chunk).slice(-STDERR_TAIL_LIMIT);
}

export interface EngineFailure {
  moduleId: string;
  kind: "spawn" | "exit" | "fatal_envelope";
  exitCode?: number | null;
  signal?: number | null;
}

/** Reports a failure to analytics without its text (standard error never leaves the page). */
export function reportEngineFailure(_error: unknown, failure: EngineFailure): void {
  const reason =
    failure.kind === "spawn"
      ? "spawn failed"
      : failure.exitCode !== undefined && failure.exitCode !== null
        ? `exit code ${failure.exitCode}`
        : failure.signal !== undefined && failure.signal !== null
          ? `signal ${failure.signal}`
          : failure.kind;
  const properties: Record<string, unknown> = { source: "sidecar_failure", module_id: failure.moduleId, failure_kind: failure.kind };
  if ("exitCode" in failure) properties.exit_code = failure.exitCode;
  if ("signal" in failure) properties.signal = failure.signal;
  try {
    reportAnalyticsException(new Error(`Sidecar process exited (${reason})`), properties);
  } catch {
    // a report never fails its caller
  }
}

/** An error as the callers receive it: errors stay, texts become errors, anything else a fixed text. */
export function normalizeEngineError(error: unknown, fallback = "Unknown sidecar transport error"): Error {
  if (error instanceof Error) return error;
  if (typeof error === "string") return new Error(error);
  return new Error(fallback);
}
