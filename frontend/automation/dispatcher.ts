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

/** A dispatcher's options with their defaults, and what it holds between commands. */
interface DispatcherState {
  api: DispatcherOptions["api"];
  watchdog: DispatcherOptions["watchdog"];
  save: DispatcherOptions["save"];
  delay: number;
  lock: EngineLock;
  now: () => number;
  newId: () => string;
  modules: readonly string[] | undefined;
  /** Set once the connection winds down: no new command runs and no job is followed any more. */
  stopped: boolean;
  tracked: Map<string, Tracked>;
  remembered: Map<string, Remembered>;
  starting: Set<string>;
  plans: Map<string, { count: number; expires: number; action: string }>;
}

/** What one command holds until it ends: the engine lock it took, the idempotency key it claimed. */
interface Held {
  release?: ReleaseEngine;
  key?: string;
}

const expired = (s: DispatcherState, expires: number | undefined) => expires !== undefined && expires <= s.now();
const isSettled = (job: AutomationJob) => FINAL_JOB_STATUSES.has(job.status) || job.status === "interrupted";

/** Records a job's new state; a final or unconfirmable job gives its engine back at once. */
function updateJob(s: DispatcherState, entry: Tracked, status: string) {
  entry.job = { ...entry.job, status, updated: s.now() };
  s.save(entry.job);
  if (FINAL_JOB_STATUSES.has(status) || status === "interrupted") entry.release();
}

function forgetJob(s: DispatcherState, id: string) {
  const entry = s.tracked.get(id);
  if (!entry) return;
  entry.release();
  s.tracked.delete(id);
}

/** Follows a started job until it ends; its results must account for no more outputs than it announced. */
function pollJob(s: DispatcherState, id: string, mediaType: AutomationRequest["mediaType"]) {
  const step = async () => {
    const entry = s.tracked.get(id);
    if (s.stopped || !entry || isSettled(entry.job)) return;
    const path = `/jobs/${id}`;
    try {
      const answer = await s.api({ method: "GET", path, mediaType });
      if (s.stopped || s.tracked.get(id) !== entry) return;
      const status = answer.status === 200 && isRecord(answer.data) ? answer.data.status : undefined;
      if (typeof status !== "string") return updateJob(s, entry, "interrupted");
      if (!FINAL_JOB_STATUSES.has(status)) {
        updateJob(s, entry, status);
        setTimeout(() => void step(), s.delay);
        return;
      }
      const results = await s.api({ method: "GET", path: `${path}/results`, mediaType });
      if (s.stopped || s.tracked.get(id) !== entry) return;
      const summary = results.status === 200 && isRecord(results.data) && isRecord(results.data.summary) ? results.data.summary : null;
      const outputs = summary?.outputs;
      if (!isWholeNumber(outputs) || outputs > entry.job.count) return updateJob(s, entry, "interrupted");
      updateJob(s, entry, status);
      forgetJob(s, id);
    } catch {
      if (!s.stopped && s.tracked.get(id) === entry) updateJob(s, entry, "interrupted");
    }
  };
  setTimeout(() => void step(), s.delay);
}

/** A repeat of a start under the same key gets the first answer; a new key is claimed for this start. */
function claimStartKey(s: DispatcherState, key: string, body: string, held: Held): AutomationResponse | null {
  for (const [k, entry] of s.remembered) if (s.now() - entry.at >= IDEMPOTENCY_TTL_MS) s.remembered.delete(k);
  const known = s.remembered.get(key);
  if (known) return known.body === body ? known.response : refusal("IDEMPOTENCY_CONFLICT");
  if (s.starting.has(key)) refuse("JOB_START_IN_PROGRESS");
  if (s.remembered.size + s.starting.size >= IDEMPOTENCY_LIMIT) refuse("TOO_MANY_OPERATIONS");
  s.starting.add(key);
  held.key = key;
  return null;
}

/** Takes the module's engine and tracks the job under a page id until the engine names it. */
function trackNewJob(s: DispatcherState, request: AutomationRequest, expires: number | undefined, count: number, held: Held): Tracked {
  const module = moduleOf(request.mediaType);
  const release = s.lock.tryAcquire(module, "automation", "AI assistant conversion");
  if (!release) refuse("ENGINE_BUSY");
  held.release = release;
  const id = s.newId();
  if (s.stopped || expired(s, expires)) refuse("COMMAND_EXPIRED");

  const entry: Tracked = { job: { id, mediaType: module, status: "starting", count, updated: s.now() }, release: release! };
  s.tracked.set(id, entry);
  held.release = undefined; // from here on the tracking holds the lock
  s.save(entry.job);
  return entry;
}

/** What the engine's answer to a start means for the tracked job, and the answer the assistant gets. */
function settleStart(s: DispatcherState, entry: Tracked, answer: AutomationResponse | null, remember: (response: AutomationResponse) => void, mediaType: AutomationRequest["mediaType"]): AutomationResponse {
  const id = entry.job.id;
  const started = answer && answer.status >= 200 && answer.status < 300 && isRecord(answer.data) ? answer.data : null;
  const jobId = started && typeof started.jobId === "string" ? started.jobId : null;
  const status = started && typeof started.status === "string" ? started.status : null;
  if (!answer || answer.status >= 500 || (answer.status >= 200 && answer.status < 300 && (!jobId || !status))) {
    if (!s.stopped) updateJob(s, entry, "interrupted");
    const uncertain = refusal("JOB_START_UNCERTAIN_CHECK_OUTPUTS");
    remember(uncertain);
    return uncertain;
  }
  if (!jobId || !status) {
    forgetJob(s, id);
    return answer;
  }
  remember(answer);
  if (jobId !== id && s.tracked.has(jobId)) {
    forgetJob(s, id);
    return answer;
  }
  const stillTracked = s.tracked.get(id) === entry;
  s.tracked.delete(id);
  if (stillTracked) s.tracked.set(jobId, entry);
  entry.job = { ...entry.job, id: jobId };
  if (s.stopped) {
    updateJob(s, entry, "interrupted");
    return refusal("CONNECTION_STOPPED_CHECK_OUTPUTS");
  }
  updateJob(s, entry, status);
  if (FINAL_JOB_STATUSES.has(status)) forgetJob(s, jobId);
  else pollJob(s, jobId, mediaType);
  return answer;
}

async function startJob(s: DispatcherState, request: AutomationRequest, expires: number | undefined, held: Held) {
  if (request.key === undefined) refuse("IDEMPOTENCY_KEY_REQUIRED");
  const key = `${request.mediaType}:${request.key}`;
  const body = compactJson(request.body ?? null);
  const repeated = claimStartKey(s, key, body, held);
  if (repeated) return repeated;
  if (PLAN_MEDIA_TYPES.has(request.mediaType)) refuse("UNSUPPORTED_ENGINE");

  const { key: _engineKey, ...withoutKey } = request;
  const preview = await s.api({ ...withoutKey, path: "/jobs/preview" }, expires);
  if (preview.status !== 200) return preview;
  const data = isRecord(preview.data) ? preview.data : {};
  const { inputCount, outputCount } = data;
  if (!isWholeNumber(inputCount) || !isWholeNumber(outputCount) || inputCount < 1 || outputCount < 1) refuse("INVALID_OR_UNAVAILABLE_OPERATION");
  const count = Math.max(inputCount as number, outputCount as number);

  const entry = trackNewJob(s, request, expires, count, held);
  let answer: AutomationResponse | null = null;
  try {
    answer = await s.api({ ...request, key: entry.job.id }, expires);
  } catch {
    answer = null;
  }
  return settleStart(s, entry, answer, (response) => void s.remembered.set(key, { body, response, at: s.now() }), request.mediaType);
}

/** A Watchdog request, answered by the Watchdog itself. */
async function runWatchdog(s: DispatcherState, r: AutomationRequest): Promise<AutomationResponse> {
  const service = r.path === "/health" ? "health" : r.path.startsWith("/service/") ? r.path.slice("/service/".length) : null;
  if (service === null) refuse("INVALID_OR_UNAVAILABLE_OPERATION");
  const data = await s.watchdog(service!, r.body ?? null);
  return { status: 200, data: service === "health" && isRecord(data) ? { ...data, apiVersion: "v1", version: "1.0.0", uptimeSeconds: 0 } : data };
}

/** Any other request; a catalog apply needs a plan this dispatcher saw prepared, for the same action, and not expired. */
async function runPlanned(s: DispatcherState, r: AutomationRequest, expires: number | undefined): Promise<AutomationResponse> {
  const action = r.path.startsWith("/service/") ? r.path.slice("/service/".length) : "";
  if (PLAN_MEDIA_TYPES.has(r.mediaType) && action.startsWith("apply-")) {
    const planId = isRecord(r.body) ? r.body.planId : undefined;
    const plan = typeof planId === "string" ? s.plans.get(planId) : undefined;
    if (!plan || plan.expires <= s.now() || plan.action !== action) refuse("PREVIEW_EXPIRED");
  }
  const answer = await s.api(r, expires);
  if (PLAN_MEDIA_TYPES.has(r.mediaType) && action.startsWith("prepare-") && answer.status === 200) {
    for (const [id, plan] of s.plans) if (plan.expires <= s.now()) s.plans.delete(id);
    const data = isRecord(answer.data) ? answer.data : {};
    if (typeof data.planId !== "string" || !isWholeNumber(data.affectedCount)) refuse("INVALID_OR_UNAVAILABLE_OPERATION");
    if (s.plans.size >= PLAN_LIMIT && !s.plans.has(data.planId as string)) return refusal("TOO_MANY_PREVIEWS");
    s.plans.set(data.planId as string, { count: data.affectedCount as number, expires: s.now() + PLAN_TTL_MS, action: action.replace("prepare-", "apply-") });
  }
  return answer;
}

async function runRequest(s: DispatcherState, raw: unknown, expires: number | undefined, held: Held) {
  const request = checkedRequest(raw);
  if (!request || request.confirmation !== undefined) refuse("INVALID_OR_UNAVAILABLE_OPERATION");
  const r = request!;
  if (s.stopped || expired(s, expires)) refuse("COMMAND_EXPIRED");
  // The assistant's own `humanConfirmed` comes from the remote side and stands in for nothing: a
  // change starts only with a confirmation the user gave in this window (the shell holds the same rule).
  if (needsConfirmation(r.method, r.path) && r.appConfirmation === undefined) refuse("HUMAN_CONFIRMATION_REQUIRED");

  if (r.mediaType === "watchdog") return runWatchdog(s, r);
  if (s.modules && !s.modules.includes(moduleOf(r.mediaType)) && !isStatusRequest(r)) refuse("PRODUCT_NOT_AVAILABLE");
  if (r.method === "POST" && r.path === "/jobs") return startJob(s, r, expires, held);
  return runPlanned(s, r, expires);
}

/** Cancels each followed conversion and waits for its results, until the drain's deadline. */
async function cancelTracked(s: DispatcherState, deadline: number) {
  for (const [id, entry] of [...s.tracked]) {
    if (s.now() >= deadline) return;
    if (!isFormatModule(entry.job.mediaType)) continue;
    const m = MODULE_MEDIA_TYPES[entry.job.mediaType];
    try {
      await s.api({ method: "POST", path: `/jobs/${id}/cancel`, mediaType: m }, deadline);
    } catch {
      // the results below tell what became of it
    }
    while (s.now() < deadline) {
      let answer: AutomationResponse;
      try {
        answer = await s.api({ method: "GET", path: `/jobs/${id}/results`, mediaType: m }, deadline);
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
        updateJob(s, entry, data.status);
      break;
    }
  }
}

export function createAutomationDispatcher(options: DispatcherOptions): AutomationDispatcher {
  const s: DispatcherState = {
    api: options.api,
    watchdog: options.watchdog,
    save: options.save,
    delay: options.delay ?? 1_000,
    lock: options.lock ?? pageEngineLock,
    now: options.now ?? Date.now,
    newId: options.newId ?? randomJobId,
    modules: options.modules,
    stopped: false,
    tracked: new Map(),
    remembered: new Map(),
    starting: new Set(),
    plans: new Map(),
  };
  let draining: Promise<void> | null = null;

  const dispatch = async (raw: unknown, expires?: number): Promise<AutomationResponse> => {
    const held: Held = {};
    try {
      return await runRequest(s, raw, expires, held);
    } catch (error) {
      return refusal(errorCode(error));
    } finally {
      if (held.key !== undefined) s.starting.delete(held.key);
      held.release?.();
    }
  };

  const drain = () => {
    if (draining) return draining;
    s.stopped = true;
    const deadline = s.now() + DRAIN_MS;
    draining = new Promise<void>((resolve) => {
      const timer = setTimeout(resolve, DRAIN_MS);
      void cancelTracked(s, deadline).finally(() => {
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
      s.stopped = true;
    },
    stop() {
      s.stopped = true;
      for (const [id, entry] of [...s.tracked]) {
        if (!isSettled(entry.job)) updateJob(s, entry, "interrupted");
        forgetJob(s, id);
      }
      s.plans.clear();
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
