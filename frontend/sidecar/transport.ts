// What every engine client does alike with the requests it sends: the map of requests waiting for an
// answer, each one's time limit, failing them all at once, and the send path (write the command line,
// and when the write fails, answer with the reason the request was already settled with, if any).
// The module client and the audio client differ in how they start, frame and deliver; not in this.

/** A request waiting for its answer. */
export interface PendingRequest {
  readonly command: string;
  resolve(payload: unknown): void;
  reject(error: Error): void;
  timer: ReturnType<typeof setTimeout> | null;
}

export interface OpenOptions {
  /** The limit in ms; null waits without limit. */
  timeoutMs: number | null;
  /** With it, the limit is one of silence: any output since the request was sent moves it on. */
  lastActivity?: () => number;
}

export class PendingRequests<R extends PendingRequest = PendingRequest> {
  readonly #entries = new Map<string, R>();
  readonly #onSettled: (requestId: string) => void;

  /** `onSettled` hears every request that leaves the map (answered, failed, timed out or dropped). */
  constructor(onSettled: (requestId: string) => void = () => {}) {
    this.#onSettled = onSettled;
  }

  /** Registers a request and answers the promise its answer settles; `extra` adds the client's own fields. */
  open<T>(requestId: string, command: string, options: OpenOptions, extra?: (entry: PendingRequest) => R): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const base: PendingRequest = { command, resolve: resolve as (payload: unknown) => void, reject, timer: null };
      const entry = extra ? extra(base) : (base as R);
      this.#entries.set(requestId, entry);
      if (options.timeoutMs !== null) this.#arm(requestId, entry, options.timeoutMs, Date.now(), options.lastActivity);
    });
  }

  has(requestId: string): boolean {
    return this.#entries.has(requestId);
  }

  values(): IterableIterator<R> {
    return this.#entries.values();
  }

  /** Removes a request and answers it, to be settled by the caller; none when it is not waiting. */
  take(requestId: string): R | undefined {
    const entry = this.#entries.get(requestId);
    if (!entry) return undefined;
    if (entry.timer !== null) clearTimeout(entry.timer);
    entry.timer = null;
    this.#entries.delete(requestId);
    this.#onSettled(requestId);
    return entry;
  }

  /** Fails every waiting request with `error`. */
  rejectAll(error: Error): void {
    const entries = [...this.#entries.entries()];
    this.#entries.clear();
    for (const [requestId, entry] of entries) {
      if (entry.timer !== null) clearTimeout(entry.timer);
      entry.timer = null;
      this.#onSettled(requestId);
      entry.reject(error);
    }
  }

  #arm(requestId: string, entry: R, timeoutMs: number, sentAt: number, lastActivity?: () => number): void {
    const check = () => {
      entry.timer = null;
      if (this.#entries.get(requestId) !== entry) return;
      const idle = Date.now() - Math.max(sentAt, lastActivity ? lastActivity() : sentAt);
      if (idle < timeoutMs) {
        entry.timer = setTimeout(check, timeoutMs - idle);
        return;
      }
      this.take(requestId);
      entry.reject(new Error(`Sidecar command "${entry.command}" timed out after ${timeoutMs}ms`));
    };
    entry.timer = setTimeout(check, timeoutMs);
  }
}

/**
 * Writes a request's command line and hands back its answer. The answer can be settled while the write
 * is under way (the engine failed or ended, and was stopped, which is why the write failed): that reason
 * is the one the caller reads. Otherwise a failed write drops the request and fails with its own error.
 */
export async function writeRequest<T>(
  pending: PendingRequests<PendingRequest>,
  requestId: string,
  answer: Promise<T>,
  write: () => Promise<void>,
  writeError: (error: unknown) => Error,
): Promise<T> {
  // Settled before the caller holds the promise must not count as unhandled.
  answer.catch(() => {});
  try {
    await write();
  } catch (error) {
    if (!pending.has(requestId)) return answer;
    pending.take(requestId);
    throw writeError(error);
  }
  return answer;
}
