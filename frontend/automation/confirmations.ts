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

export function createAppConfirmationController(options: ConfirmationControllerOptions): AppConfirmationController {
  const { native } = options;
  const now = options.now ?? Date.now;
  const listeners = new Set<() => void>();
  const decisions = new Map<string, Decision>();
  const prepared = new Map<string, { data: unknown; expires: number }>();
  let pending: Pending | null = null;
  let opening = false;
  let stopped = false;

  const tell = () => {
    for (const l of [...listeners]) l();
  };

  const close = (p: Pending, outcome: Outcome) => {
    if (pending !== p) return;
    clearTimeout(p.timer);
    pending = null;
    p.settle(outcome);
    tell();
  };

  const start = async (p: Pending): Promise<AutomationResponse> => {
    const request: AutomationRequest = { ...p.request, appConfirmation: p.review.id };
    try {
      if (request.mediaType === "watchdog") await native.consume(p.review.id, request);
      return await options.dispatch(request, now() + CONFIRMED_START_MS);
    } catch (error) {
      return refusal(codeInText(error, "CONFIRMED_START_FAILED"));
    }
  };

  const answerFor = async (p: Pending, expires: number | undefined): Promise<AutomationResponse> => {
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
  };

  const buildReview = async (request: AutomationRequest, expires: number | undefined) => {
    if (request.path === "/jobs") {
      const { key: _key, ...rest } = request;
      const preview = await options.dispatch({ ...rest, path: "/jobs/preview" }, expires);
      if (preview.status !== 200) return preview;
      return buildJobsConfirmationReview(request.mediaType, preview.data, options.translator());
    }
    const planId = isRecord(request.body) ? request.body.planId : undefined;
    const memory = planId === undefined || planId === null ? undefined : prepared.get(`${request.mediaType}:${String(planId)}`);
    if (!memory || memory.expires <= now()) throw new AutomationRefusal("PREVIEW_EXPIRED");
    return buildServiceConfirmationReview(request.path.slice("/service/".length), memory.data, options.translator());
  };

  const confirmed = async (raw: Record<string, unknown>, expires: number | undefined): Promise<AutomationResponse> => {
    const { confirmation: _c, humanConfirmed: _h, ...rest } = raw;
    if (stopped || (expires !== undefined && expires <= now())) return refusal("COMMAND_EXPIRED");
    const request = checkedRequest(rest);
    if (!request) return refusal("INVALID_OR_UNAVAILABLE_OPERATION");
    const isJobs = request.path === "/jobs";
    if (request.method !== "POST" || !(isJobs || request.path.startsWith("/service/apply-")) || (isJobs && request.key === undefined))
      return refusal("APP_CONFIRMATION_INVALID");
    const planId = isRecord(request.body) ? request.body.planId : undefined;
    const key = `${request.mediaType}:${request.path}:${isJobs ? request.key : String(planId)}`;
    const fingerprint = JSON.stringify([request.method, request.path, request.mediaType, request.key ?? null, request.body ?? null]);

    const decided = decisions.get(key);
    if (decided) {
      if (decided.fingerprint !== fingerprint) return refusal("CONFIRMATION_CONFLICT");
      return "result" in decided ? decided.result : refusal("CONFIRMATION_DECLINED");
    }
    if (pending && pending.key === key) return pending.fingerprint === fingerprint ? answerFor(pending, expires) : refusal("CONFIRMATION_CONFLICT");
    if (pending || opening) return refusal("CONFIRMATION_BUSY");

    opening = true;
    try {
      const content = await buildReview(request, expires);
      if ("status" in content) return content;
      if (stopped || (expires !== undefined && expires <= now())) return refusal("COMMAND_EXPIRED");
      const opened = await native.open(request);
      if (stopped) {
        await native.cancel(opened.id).catch(() => {});
        return refusal("CONFIRMATION_CANCELLED");
      }
      const review: AppConfirmationReview = { ...content, id: opened.id, expires: Math.min(opened.expires, now() + REVIEW_LIFE_MS) };
      let settle!: (o: Outcome) => void;
      const settled = new Promise<Outcome>((resolve) => (settle = resolve));
      const p: Pending = { key, fingerprint, request, review, settled, settle, timer: setTimeout(() => expire(p), Math.max(0, review.expires - now())) };
      pending = p;
      tell();
      opening = false;
      return answerFor(p, expires);
    } catch (error) {
      return refusal(error instanceof AutomationRefusal ? error.message : codeInText(error, "CONFIRMATION_UNAVAILABLE"));
    } finally {
      opening = false;
    }
  };

  const expire = (p: Pending) => {
    if (pending !== p) return;
    void native.cancel(p.review.id).catch(() => {});
    close(p, "expired");
  };

  return {
    async dispatch(raw, expires) {
      if (isRecord(raw) && "appConfirmation" in raw) return refusal("INVALID_OR_UNAVAILABLE_OPERATION");
      if (!isRecord(raw) || raw.confirmation !== "app") {
        const answer = await options.dispatch(raw, expires);
        if (isRecord(raw) && raw.method === "POST" && typeof raw.path === "string" && raw.path.startsWith("/service/prepare-") &&
          answer.status === 200 && isRecord(answer.data) && typeof answer.data.planId === "string")
          remember(prepared, `${String(raw.mediaType)}:${answer.data.planId}`, { data: answer.data, expires: now() + REVIEW_LIFE_MS });
        return answer;
      }
      try {
        return await confirmed(raw, expires);
      } catch (error) {
        return refusal(errorCode(error));
      }
    },
    decide(id, accepted) {
      const p = pending;
      if (!p || p.review.id !== id) return;
      if (p.review.expires <= now()) return expire(p);
      if (accepted) {
        p.result = start(p);
        remember(decisions, p.key, { fingerprint: p.fingerprint, result: p.result });
        close(p, "accepted");
      } else {
        remember(decisions, p.key, { fingerprint: p.fingerprint, declined: true });
        void native.cancel(p.review.id).catch(() => {});
        close(p, "declined");
      }
    },
    get review() {
      return pending?.review ?? null;
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    stop() {
      stopped = true;
      if (pending) {
        void native.cancel(pending.review.id).catch(() => {});
        close(pending, "cancelled");
      }
      prepared.clear();
    },
  };
}
