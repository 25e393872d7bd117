// The automation dispatcher: every command an AI assistant sends through the relay passes here. It
// checks the request against the fixed list of paths, refuses expired commands and unconfirmed
// changes, answers Watchdog requests itself, guards conversion starts with an idempotency key and the
// module's engine lock, follows each started job until it ends, and remembers the catalog's prepared
// plans so that only a reviewed plan is applied. It answers with records, never with thrown errors.
import { MODULE_MEDIA_TYPES } from "../formats/formats.generated";
import { isFormatModule } from "../formats/media-kinds";
import { engineLock as pageEngineLock, type EngineLock, type ReleaseEngine } from "../sidecar/engine-lock";
import {
  AutomationRefusal,
  compactJson,
  isRecord,
  isWholeNumber,
  refusal,
  type AutomationRequest,
  type AutomationResponse,
} from "./ai-connection-api";
import { moduleOf, PLAN_MEDIA_TYPES } from "./module-automation";

/** One AI-started conversion as the Jobs page lists it. */
export interface AutomationJob {
  id: string;
  mediaType: string;
  status: string;
  count: number;
  updated: number;
}

export const FINAL_JOB_STATUSES: ReadonlySet<string> = new Set(["completed", "completed_with_errors", "cancelled", "failed"]);

export interface DispatcherOptions {
  api: (request: AutomationRequest, expires?: number) => Promise<AutomationResponse>;
  watchdog: (service: string, body: unknown) => Promise<unknown>;
  save: (job: AutomationJob) => void;
  /** Wait before each status poll, in ms. */
  delay?: number;
  /** Module ids of this installation. */
  modules?: readonly string[];
  lock?: EngineLock;
  now?: () => number;
  newId?: () => string;
}

export interface AutomationDispatcher {
  dispatch(request: unknown, expires?: number): Promise<AutomationResponse>;
  drain(): Promise<void>;
  quiesce(): void;
  stop(): void;
}

const SERVICES = [
  "health", "list", "runs", "prepare-rename", "apply-rename", "prepare-undo", "apply-undo", "prepare-scan", "apply-scan",
  "scan-status", "cancel-scan", "prepare-enabled", "apply-enabled", "prepare-run", "apply-run", "run-status", "cancel-run",
];
const PATH = new RegExp(
  `^/(?:health|presets|operation-presets(?:/(?:schema|save|validate))?|jobs(?:/preview|/[A-Za-z0-9_-]+(?:/results|/cancel)?)?|service/(?:${SERVICES.join("|")}))$`,
);
/** The converting modules' media types (from the formats vocabulary), the plan modules' and the Watchdog's. */
const MEDIA_TYPES = new Set<string>([...Object.values(MODULE_MEDIA_TYPES), ...PLAN_MEDIA_TYPES, "watchdog"]);
const REQUEST_KEYS = new Set(["method", "path", "mediaType", "body", "key", "humanConfirmed", "appConfirmation", "confirmation"]);
const STATUS_SERVICES = new Set(["run-status", "cancel-run", "scan-status", "cancel-scan", "prepare-undo", "apply-undo"]);
// Control characters (C0, DEL, C1): the key travels on as a request header.
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
const CODE = /^[A-Z_]+$/;

export const IDEMPOTENCY_LIMIT = 128;
/** How long a start's answer is kept for a repeat under the same key. */
export const IDEMPOTENCY_TTL_MS = 60 * 60_000;
export const PLAN_LIMIT = 32;
export const PLAN_TTL_MS = 600_000;
export const DRAIN_MS = 6_000;

/** Whether a change needs the user's confirmation: a job start or a catalog or Watchdog apply. */
export function needsConfirmation(method: string, path: string): boolean {
  return method === "POST" && (path === "/jobs" || path.startsWith("/service/apply-"));
}

/** The request checked against the list of paths and keys; null when it does not fit. */
export function checkedRequest(raw: unknown): AutomationRequest | null {
  if (!isRecord(raw)) return null;
  for (const key of Object.keys(raw)) if (!REQUEST_KEYS.has(key)) return null;
  const { method, path, mediaType, key, humanConfirmed, appConfirmation, confirmation } = raw;
  if (method !== "GET" && method !== "POST") return null;
  if (typeof path !== "string" || !PATH.test(path)) return null;
  if (typeof mediaType !== "string" || !MEDIA_TYPES.has(mediaType)) return null;
  if (key !== undefined && (typeof key !== "string" || key.length < 1 || key.length > 128 || CONTROL.test(key))) return null;
  if (humanConfirmed !== undefined && typeof humanConfirmed !== "boolean") return null;
  if (appConfirmation !== undefined && (typeof appConfirmation !== "string" || !/^[0-9a-f]{32}$/.test(appConfirmation))) return null;
  if (confirmation !== undefined && confirmation !== "app") return null;
  return raw as unknown as AutomationRequest;
}

function isStatusRequest(r: AutomationRequest): boolean {
  if (r.method === "GET" && /^\/jobs\/[A-Za-z0-9_-]+(?:\/results)?$/.test(r.path) && r.path !== "/jobs/preview") return true;
  if (r.method === "POST" && /^\/jobs\/[A-Za-z0-9_-]+\/cancel$/.test(r.path)) return true;
  return r.method === "POST" && r.path.startsWith("/service/") && STATUS_SERVICES.has(r.path.slice("/service/".length));
}

/** The code an error stands for: its message when that is an upper-case code. */
export function errorCode(error: unknown, fallback = "INVALID_OR_UNAVAILABLE_OPERATION"): string {
  return error instanceof Error && CODE.test(error.message) ? error.message : fallback;
}

const refuse = (code: string): never => {
  throw new AutomationRefusal(code);
};

interface Tracked {
  job: AutomationJob;
  release: ReleaseEngine;
}

interface Remembered {
  body: string;
  response: AutomationResponse;
  at: number;
}

const randomJobId = () => `job_${crypto.randomUUID()}`;

export function createAutomationDispatcher(options: DispatcherOptions): AutomationDispatcher {
  const { api, watchdog, save } = options;
  const delay = options.delay ?? 1_000;
  const lock = options.lock ?? pageEngineLock;
  const now = options.now ?? Date.now;
  const newId = options.newId ?? randomJobId;
  const modules = options.modules;

  let stopped = false;
  const tracked = new Map<string, Tracked>();
  const remembered = new Map<string, Remembered>();
  const starting = new Set<string>();
  const plans = new Map<string, { count: number; expires: number; action: string }>();
  let draining: Promise<void> | null = null;

  const expired = (expires: number | undefined) => expires !== undefined && expires <= now();

  /** Records a job's new state; a final or unconfirmable job gives its engine back at once. */
  const update = (entry: Tracked, status: string) => {
    entry.job = { ...entry.job, status, updated: now() };
    save(entry.job);
    if (FINAL_JOB_STATUSES.has(status) || status === "interrupted") entry.release();
  };

  const forget = (id: string) => {
    const entry = tracked.get(id);
    if (!entry) return;
    entry.release();
    tracked.delete(id);
  };

  const poll = (id: string, mediaType: AutomationRequest["mediaType"]) => {
    const step = async () => {
      const entry = tracked.get(id);
      if (stopped || !entry || FINAL_JOB_STATUSES.has(entry.job.status) || entry.job.status === "interrupted") return;
      const path = `/jobs/${id}`;
      try {
        const answer = await api({ method: "GET", path, mediaType });
        if (stopped || tracked.get(id) !== entry) return;
        const status = answer.status === 200 && isRecord(answer.data) ? answer.data.status : undefined;
        if (typeof status !== "string") return update(entry, "interrupted");
        if (!FINAL_JOB_STATUSES.has(status)) {
          update(entry, status);
          setTimeout(() => void step(), delay);
          return;
        }
        const results = await api({ method: "GET", path: `${path}/results`, mediaType });
        if (stopped || tracked.get(id) !== entry) return;
        const summary = results.status === 200 && isRecord(results.data) && isRecord(results.data.summary) ? results.data.summary : null;
        const outputs = summary?.outputs;
        if (!isWholeNumber(outputs) || outputs > entry.job.count) return update(entry, "interrupted");
        update(entry, status);
        forget(id);
      } catch {
        if (!stopped && tracked.get(id) === entry) update(entry, "interrupted");
      }
    };
    setTimeout(() => void step(), delay);
  };

  const startJob = async (request: AutomationRequest, expires: number | undefined, held: { release?: ReleaseEngine }, keyOut: { key?: string }) => {
    if (request.key === undefined) refuse("IDEMPOTENCY_KEY_REQUIRED");
    const key = `${request.mediaType}:${request.key}`;
    const body = compactJson(request.body ?? null);
    for (const [k, entry] of remembered) if (now() - entry.at >= IDEMPOTENCY_TTL_MS) remembered.delete(k);
    const known = remembered.get(key);
    if (known) return known.body === body ? known.response : refusal("IDEMPOTENCY_CONFLICT");
    if (starting.has(key)) refuse("JOB_START_IN_PROGRESS");
    if (remembered.size + starting.size >= IDEMPOTENCY_LIMIT) refuse("TOO_MANY_OPERATIONS");
    starting.add(key);
    keyOut.key = key;
    if (PLAN_MEDIA_TYPES.has(request.mediaType)) refuse("UNSUPPORTED_ENGINE");

    const { key: _engineKey, ...withoutKey } = request;
    const preview = await api({ ...withoutKey, path: "/jobs/preview" }, expires);
    if (preview.status !== 200) return preview;
    const data = isRecord(preview.data) ? preview.data : {};
    const { inputCount, outputCount } = data;
    if (!isWholeNumber(inputCount) || !isWholeNumber(outputCount) || inputCount < 1 || outputCount < 1) refuse("INVALID_OR_UNAVAILABLE_OPERATION");
    const count = Math.max(inputCount as number, outputCount as number);

    const module = moduleOf(request.mediaType);
    const release = lock.tryAcquire(module, "automation", "AI assistant conversion");
    if (!release) refuse("ENGINE_BUSY");
    held.release = release;
    const id = newId();
    if (stopped || expired(expires)) refuse("COMMAND_EXPIRED");

    const entry: Tracked = { job: { id, mediaType: module, status: "starting", count, updated: now() }, release: release! };
    tracked.set(id, entry);
    held.release = undefined; // from here on the tracking holds the lock
    save(entry.job);

    let answer: AutomationResponse | null = null;
    try {
      answer = await api({ ...request, key: id }, expires);
    } catch {
      answer = null;
    }
    const started = answer && answer.status >= 200 && answer.status < 300 && isRecord(answer.data) ? answer.data : null;
    const jobId = started && typeof started.jobId === "string" ? started.jobId : null;
    const status = started && typeof started.status === "string" ? started.status : null;
    if (!answer || answer.status >= 500 || (answer.status >= 200 && answer.status < 300 && (!jobId || !status))) {
      if (!stopped) update(entry, "interrupted");
      const uncertain = refusal("JOB_START_UNCERTAIN_CHECK_OUTPUTS");
      remembered.set(key, { body, response: uncertain, at: now() });
      return uncertain;
    }
    if (!jobId || !status) {
      forget(id);
      return answer;
    }
    remembered.set(key, { body, response: answer, at: now() });
    if (jobId !== id && tracked.has(jobId)) {
      forget(id);
      return answer;
    }
    const stillTracked = tracked.get(id) === entry;
    tracked.delete(id);
    if (stillTracked) tracked.set(jobId, entry);
    entry.job = { ...entry.job, id: jobId };
    if (stopped) {
      update(entry, "interrupted");
      return refusal("CONNECTION_STOPPED_CHECK_OUTPUTS");
    }
    update(entry, status);
    if (FINAL_JOB_STATUSES.has(status)) forget(jobId);
    else poll(jobId, request.mediaType);
    return answer;
  };

  const run = async (raw: unknown, expires: number | undefined, held: { release?: ReleaseEngine }, keyOut: { key?: string }) => {
    const request = checkedRequest(raw);
    if (!request || request.confirmation !== undefined) refuse("INVALID_OR_UNAVAILABLE_OPERATION");
    const r = request!;
    if (stopped || expired(expires)) refuse("COMMAND_EXPIRED");
    // The assistant's own `humanConfirmed` comes from the remote side and stands in for nothing: a
    // change starts only with a confirmation the user gave in this window (the shell holds the same rule).
    if (needsConfirmation(r.method, r.path) && r.appConfirmation === undefined) refuse("HUMAN_CONFIRMATION_REQUIRED");

    if (r.mediaType === "watchdog") {
      const service = r.path === "/health" ? "health" : r.path.startsWith("/service/") ? r.path.slice("/service/".length) : null;
      if (service === null) refuse("INVALID_OR_UNAVAILABLE_OPERATION");
      const data = await watchdog(service!, r.body ?? null);
      return { status: 200, data: service === "health" && isRecord(data) ? { ...data, apiVersion: "v1", version: "1.0.0", uptimeSeconds: 0 } : data };
    }
    if (modules && !modules.includes(moduleOf(r.mediaType)) && !isStatusRequest(r)) refuse("PRODUCT_NOT_AVAILABLE");
    if (r.method === "POST" && r.path === "/jobs") return startJob(r, expires, held, keyOut);

    const action = r.path.startsWith("/service/") ? r.path.slice("/service/".length) : "";
    if (PLAN_MEDIA_TYPES.has(r.mediaType) && action.startsWith("apply-")) {
      const planId = isRecord(r.body) ? r.body.planId : undefined;
      const plan = typeof planId === "string" ? plans.get(planId) : undefined;
      if (!plan || plan.expires <= now() || plan.action !== action) refuse("PREVIEW_EXPIRED");
    }
    const answer = await api(r, expires);
    if (PLAN_MEDIA_TYPES.has(r.mediaType) && action.startsWith("prepare-") && answer.status === 200) {
      for (const [id, plan] of plans) if (plan.expires <= now()) plans.delete(id);
      const data = isRecord(answer.data) ? answer.data : {};
      if (typeof data.planId !== "string" || !isWholeNumber(data.affectedCount)) refuse("INVALID_OR_UNAVAILABLE_OPERATION");
      if (plans.size >= PLAN_LIMIT && !plans.has(data.planId as string)) return refusal("TOO_MANY_PREVIEWS");
      plans.set(data.planId as string, { count: data.affectedCount as number, expires: now() + PLAN_TTL_MS, action: action.replace("prepare-", "apply-") });
    }
    return answer;
  };

  const dispatch = async (raw: unknown, expires?: number): Promise<AutomationResponse> => {
    const held: { release?: ReleaseEngine } = {};
    const keyOut: { key?: string } = {};
    try {
      return await run(raw, expires, held, keyOut);
    } catch (error) {
      return refusal(errorCode(error));
    } finally {
      if (keyOut.key !== undefined) starting.delete(keyOut.key);
      held.release?.();
    }
  };

  const drain = () => {
    if (draining) return draining;
    stopped = true;
    const deadline = now() + DRAIN_MS;
    const loop = async () => {
      for (const [id, entry] of [...tracked]) {
        if (now() >= deadline) return;
        if (!isFormatModule(entry.job.mediaType)) continue;
        const m = MODULE_MEDIA_TYPES[entry.job.mediaType];
        try {
          await api({ method: "POST", path: `/jobs/${id}/cancel`, mediaType: m }, deadline);
        } catch {
          // the results below tell what became of it
        }
        while (now() < deadline) {
          let answer: AutomationResponse;
          try {
            answer = await api({ method: "GET", path: `/jobs/${id}/results`, mediaType: m }, deadline);
          } catch {
            break;
          }
          if (answer.status === 409) {
            await new Promise((resolve) => setTimeout(resolve, 200));
            continue;
          }
          const data = isRecord(answer.data) ? answer.data : {};
          const outputs = isRecord(data.summary) ? data.summary.outputs : undefined;
          if (answer.status === 200 && data.jobId === id && typeof data.status === "string" && FINAL_JOB_STATUSES.has(data.status) &&
            isWholeNumber(outputs) && outputs <= entry.job.count)
            update(entry, data.status);
          break;
        }
      }
    };
    draining = new Promise<void>((resolve) => {
      const timer = setTimeout(resolve, DRAIN_MS);
      void loop().finally(() => {
        clearTimeout(timer);
        resolve();
      });
    });
    return draining;
  };

  return {
    dispatch,
    drain,
    quiesce() {
      stopped = true;
    },
    stop() {
      stopped = true;
      for (const [id, entry] of [...tracked]) {
        if (!FINAL_JOB_STATUSES.has(entry.job.status) && entry.job.status !== "interrupted") update(entry, "interrupted");
        forget(id);
      }
      plans.clear();
    },
  };
}

const drains = new WeakMap<AutomationDispatcher, Promise<void>>();

/** Quiesce, drain, disconnect (whether the drain worked or not), stop; once per dispatcher. */
export function drainAndDisconnect(dispatcher: AutomationDispatcher | null, disconnect: () => Promise<void>): Promise<void> {
  if (!dispatcher) return disconnect();
  const running = drains.get(dispatcher);
  if (running) return running;
  const done = (async () => {
    dispatcher.quiesce();
    try {
      await dispatcher.drain().catch(() => {});
      await disconnect();
    } finally {
      dispatcher.stop();
    }
  })();
  drains.set(dispatcher, done);
  return done;
}
