// App confirmations: a change an assistant marks with `confirmation: "app"` is reviewed in this window.
// The controller builds the review of exactly what would happen, opens a confirmation in the shell,
// shows the review, and starts the change only once the user accepts it here. Meanwhile the assistant
// is told "pending" and asks again. A `humanConfirmed` sent along with such a request is dropped: the
// assistant asked for this window's review, so only the user's answer here counts.
import type { Translator } from "../services/i18n";
import { AutomationRefusal, isRecord, refusal, type AutomationRequest, type AutomationResponse, type NativeConfirmation } from "./ai-connection-api";
import { buildJobsConfirmationReview, buildServiceConfirmationReview, type AppConfirmationReview } from "./confirmation-review";
import { checkedRequest, errorCode } from "./dispatcher";

export type { AppConfirmationReview } from "./confirmation-review";

export const REVIEW_LIFE_MS = 600_000;
export const PENDING_MARGIN_MS = 15_000;
export const CONFIRMED_START_MS = 30_000;
const MEMORY_LIMIT = 128;

export interface ConfirmationControllerOptions {
  dispatch: (request: unknown, expires?: number) => Promise<AutomationResponse>;
  native: {
    open: (request: AutomationRequest) => Promise<NativeConfirmation>;
    cancel: (id: string) => Promise<void>;
    consume: (id: string, request: AutomationRequest) => Promise<void>;
  };
  /** The translator of the user's language at the moment a review is built. */
  translator: () => Translator;
  now?: () => number;
}

export interface AppConfirmationController {
  dispatch(request: unknown, expires?: number): Promise<AutomationResponse>;
  decide(id: string, accepted: boolean): void;
  readonly review: AppConfirmationReview | null;
  subscribe(listener: () => void): () => void;
  stop(): void;
}

type Outcome = "accepted" | "declined" | "expired" | "cancelled";

interface Pending {
  key: string;
  fingerprint: string;
  request: AutomationRequest;
  review: AppConfirmationReview;
  timer: ReturnType<typeof setTimeout>;
  settled: Promise<Outcome>;
  settle: (outcome: Outcome) => void;
  result?: Promise<AutomationResponse>;
}

type Decision = { fingerprint: string; result: Promise<AutomationResponse> } | { fingerprint: string; declined: true };

/** The first upper-case code (a capital, then at least three capitals or underscores) in an error's text. */
export function codeInText(error: unknown, fallback: string): string {
  const text = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return /[A-Z][A-Z_]{3,}/.exec(text)?.[0] ?? fallback;
}

/** A map that forgets its least recently written entry beyond `limit`. */
function remember<V>(map: Map<string, V>, key: string, value: V) {
  map.delete(key);
  map.set(key, value);
  while (map.size > MEMORY_LIMIT) map.delete(map.keys().next().value as string);
}

/** What one controller holds: the review on screen, the answers given, and the prepared plans it remembers. */
interface ControllerState {
  options: ConfirmationControllerOptions;
  now: () => number;
  listeners: Set<() => void>;
  decisions: Map<string, Decision>;
  prepared: Map<string, { data: unknown; expires: number }>;
  pending: Pending | null;
  opening: boolean;
  stopped: boolean;
}

function tell(s: ControllerState) {
  for (const l of [...s.listeners]) l();
}

/** Takes the review off the screen with its outcome (only while it is still the one shown). */
function close(s: ControllerState, p: Pending, outcome: Outcome) {
  if (s.pending !== p) return;
  clearTimeout(p.timer);
  s.pending = null;
  p.settle(outcome);
  tell(s);
}

function expire(s: ControllerState, p: Pending) {
  if (s.pending !== p) return;
  void s.options.native.cancel(p.review.id).catch(() => {});
  close(s, p, "expired");
}

/** Starts the accepted change, marked with the review it was accepted in. */
async function startConfirmed(s: ControllerState, p: Pending): Promise<AutomationResponse> {
  const request: AutomationRequest = { ...p.request, appConfirmation: p.review.id };
  try {
    if (request.mediaType === "watchdog") await s.options.native.consume(p.review.id, request);
    return await s.options.dispatch(request, s.now() + CONFIRMED_START_MS);
  } catch (error) {
    return refusal(codeInText(error, "CONFIRMED_START_FAILED"));
  }
}

/** Waits for the user's answer until shortly before the request's deadline; still open then, it answers "pending". */
async function answerFor(s: ControllerState, p: Pending, expires: number | undefined): Promise<AutomationResponse> {
  const now = s.now;
  // The review's own expiry settles it within 10 minutes; a far deadline needs no timer (and one
  // beyond the timer's range would fire at once).
  const wait = expires === undefined || expires - PENDING_MARGIN_MS - now() > REVIEW_LIFE_MS * 2 ? Infinity : Math.max(0, expires - PENDING_MARGIN_MS - now());
  let timer: ReturnType<typeof setTimeout> | undefined;
  const outcome = await Promise.race<Outcome | "open">([
    p.settled,
    new Promise<"open">((resolve) => {
      if (wait !== Infinity) timer = setTimeout(() => resolve("open"), wait);
    }),
  ]);
  clearTimeout(timer);
  if (outcome === "open")
    return { status: 202, data: { confirmation: { status: "pending", expiresInSeconds: Math.max(0, Math.ceil((p.review.expires - now()) / 1000)) } } };
  if (outcome === "accepted") return p.result ?? refusal("CONFIRMED_START_FAILED");
  return refusal(outcome === "declined" ? "CONFIRMATION_DECLINED" : outcome === "expired" ? "CONFIRMATION_EXPIRED" : "CONFIRMATION_CANCELLED");
}

/** The review's content: the jobs' own preview, or the plan prepared for a service change; an answer other than 200 is passed on. */
async function buildReview(s: ControllerState, request: AutomationRequest, expires: number | undefined) {
  const { options } = s;
  if (request.path === "/jobs") {
    const { key: _key, ...rest } = request;
    const preview = await options.dispatch({ ...rest, path: "/jobs/preview" }, expires);
    if (preview.status !== 200) return preview;
    return buildJobsConfirmationReview(request.mediaType, preview.data, options.translator());
  }
  const planId = isRecord(request.body) ? request.body.planId : undefined;
  const memory = planId === undefined || planId === null ? undefined : s.prepared.get(`${request.mediaType}:${String(planId)}`);
  if (!memory || memory.expires <= s.now()) throw new AutomationRefusal("PREVIEW_EXPIRED");
  return buildServiceConfirmationReview(request.path.slice("/service/".length), memory.data, options.translator());
}

/** The change a request asks to confirm: where its answer is kept and what it is exactly, or why it cannot be confirmed here. */
function confirmationSubject(raw: Record<string, unknown>): { request: AutomationRequest; key: string; fingerprint: string } | AutomationResponse {
  const { confirmation: _c, humanConfirmed: _h, ...rest } = raw;
  const request = checkedRequest(rest);
  if (!request) return refusal("INVALID_OR_UNAVAILABLE_OPERATION");
  const isJobs = request.path === "/jobs";
  if (request.method !== "POST" || !(isJobs || request.path.startsWith("/service/apply-")) || (isJobs && request.key === undefined))
    return refusal("APP_CONFIRMATION_INVALID");
  const planId = isRecord(request.body) ? request.body.planId : undefined;
  const key = `${request.mediaType}:${request.path}:${isJobs ? request.key : String(planId)}`;
  const fingerprint = JSON.stringify([request.method, request.path, request.mediaType, request.key ?? null, request.body ?? null]);
  return { request, key, fingerprint };
}

/** Builds the review, opens the shell's confirmation and shows the review until it is answered or expires. */
async function openReview(s: ControllerState, request: AutomationRequest, key: string, fingerprint: string, expires: number | undefined): Promise<AutomationResponse> {
  const { native } = s.options;
  const now = s.now;
  s.opening = true;
  try {
    const content = await buildReview(s, request, expires);
    if ("status" in content) return content;
    if (s.stopped || (expires !== undefined && expires <= now())) return refusal("COMMAND_EXPIRED");
    const opened = await native.open(request);
    if (s.stopped) {
      await native.cancel(opened.id).catch(() => {});
      return refusal("CONFIRMATION_CANCELLED");
    }
    const review: AppConfirmationReview = { ...content, id: opened.id, expires: Math.min(opened.expires, now() + REVIEW_LIFE_MS) };
    let settle!: (o: Outcome) => void;
    const settled = new Promise<Outcome>((resolve) => (settle = resolve));
    const p: Pending = { key, fingerprint, request, review, settled, settle, timer: setTimeout(() => expire(s, p), Math.max(0, review.expires - now())) };
    s.pending = p;
    tell(s);
    s.opening = false;
    return answerFor(s, p, expires);
  } catch (error) {
    return refusal(error instanceof AutomationRefusal ? error.message : codeInText(error, "CONFIRMATION_UNAVAILABLE"));
  } finally {
    s.opening = false;
  }
}

/** A request marked for this window's review: the answer already given, the review still open, or a new review. */
async function confirmed(s: ControllerState, raw: Record<string, unknown>, expires: number | undefined): Promise<AutomationResponse> {
  if (s.stopped || (expires !== undefined && expires <= s.now())) return refusal("COMMAND_EXPIRED");
  const subject = confirmationSubject(raw);
  if ("status" in subject) return subject;
  const { request, key, fingerprint } = subject;

  const decided = s.decisions.get(key);
  if (decided) {
    if (decided.fingerprint !== fingerprint) return refusal("CONFIRMATION_CONFLICT");
    return "result" in decided ? decided.result : refusal("CONFIRMATION_DECLINED");
  }
  const { pending } = s;
  if (pending && pending.key === key) return pending.fingerprint === fingerprint ? answerFor(s, pending, expires) : refusal("CONFIRMATION_CONFLICT");
  if (pending || s.opening) return refusal("CONFIRMATION_BUSY");
  return openReview(s, request, key, fingerprint, expires);
}

/** Any other request goes straight on; a prepared service plan is remembered for the review of its apply. */
async function passThrough(s: ControllerState, raw: unknown, expires: number | undefined): Promise<AutomationResponse> {
  const answer = await s.options.dispatch(raw, expires);
  if (isRecord(raw) && raw.method === "POST" && typeof raw.path === "string" && raw.path.startsWith("/service/prepare-") &&
    answer.status === 200 && isRecord(answer.data) && typeof answer.data.planId === "string")
    remember(s.prepared, `${String(raw.mediaType)}:${answer.data.planId}`, { data: answer.data, expires: s.now() + REVIEW_LIFE_MS });
  return answer;
}

/** The user's answer in the review: an accepted change starts, a declined one is cancelled in the shell; both are remembered. */
function decide(s: ControllerState, id: string, accepted: boolean) {
  const p = s.pending;
  if (!p || p.review.id !== id) return;
  if (p.review.expires <= s.now()) return expire(s, p);
  if (accepted) {
    p.result = startConfirmed(s, p);
    remember(s.decisions, p.key, { fingerprint: p.fingerprint, result: p.result });
    close(s, p, "accepted");
  } else {
    remember(s.decisions, p.key, { fingerprint: p.fingerprint, declined: true });
    void s.options.native.cancel(p.review.id).catch(() => {});
    close(s, p, "declined");
  }
}

function stop(s: ControllerState) {
  s.stopped = true;
  if (s.pending) {
    void s.options.native.cancel(s.pending.review.id).catch(() => {});
    close(s, s.pending, "cancelled");
  }
  s.prepared.clear();
}

export function createAppConfirmationController(options: ConfirmationControllerOptions): AppConfirmationController {
  const s: ControllerState = {
    options,
    now: options.now ?? Date.now,
    listeners: new Set(),
    decisions: new Map(),
    prepared: new Map(),
    pending: null,
    opening: false,
    stopped: false,
  };
  return {
    async dispatch(raw, expires) {
      if (isRecord(raw) && "appConfirmation" in raw) return refusal("INVALID_OR_UNAVAILABLE_OPERATION");
      if (!isRecord(raw) || raw.confirmation !== "app") return passThrough(s, raw, expires);
      try {
        return await confirmed(s, raw, expires);
      } catch (error) {
        return refusal(errorCode(error));
      }
    },
    decide: (id, accepted) => decide(s, id, accepted),
    get review() {
      return s.pending?.review ?? null;
    },
    subscribe(listener) {
      s.listeners.add(listener);
      return () => s.listeners.delete(listener);
    },
    stop: () => stop(s),
  };
}
