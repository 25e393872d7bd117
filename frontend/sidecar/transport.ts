// The one transport of every engine client: one child process of an engine program from its start to
// its end (spawn, line framing, envelopes, the ready handshake, the requests waiting for an answer and
// their time limits, fatal errors, faults, exit and shutdown). Failures the user must see go to the
// notice bus (`publishEngineNotice`). The module client (`client.ts`) sets its options: by default it
// waits for "ready" and drops lines that are not envelopes; an engine may ask it to write at once, end
// the process on any protocol fault, let one conversion run at a time and settle answers on the next
// frame (the audio engine does).
import { spawnProcess, type ChildProcess, type ProcessEvent, type ProcessExit } from "../host";
import { LineBuffer, encodeCommand, parseEngineEnvelope, type EngineEnvelope } from "./envelopes";
import {
  appendStderrTail,
  describeTermination,
  normalizeEngineError,
  publishEngineNotice,
  reportEngineFailure,
  engineExitError,
} from "./runtime";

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

export class PendingRequests {
  readonly #entries = new Map<string, PendingRequest>();
  readonly #onSettled: (requestId: string) => void;

  /** `onSettled` hears every request that leaves the map (answered, failed, timed out or dropped). */
  constructor(onSettled: (requestId: string) => void = () => {}) {
    this.#onSettled = onSettled;
  }

  /** Registers a request and answers the promise its answer settles. */
  open<T>(requestId: string, command: string, options: OpenOptions): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const entry: PendingRequest = { command, resolve: resolve as (payload: unknown) => void, reject, timer: null };
      this.#entries.set(requestId, entry);
      if (options.timeoutMs !== null) this.#arm(requestId, entry, options.timeoutMs, Date.now(), options.lastActivity);
    });
  }

  has(requestId: string): boolean {
    return this.#entries.has(requestId);
  }

  /** Removes a request and answers it, to be settled by the caller; none when it is not waiting. */
  take(requestId: string): PendingRequest | undefined {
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

  #arm(requestId: string, entry: PendingRequest, timeoutMs: number, sentAt: number, lastActivity?: () => number): void {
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
  pending: PendingRequests,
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

export interface EngineTransportOptions {
  moduleId: string;
  /** The program as the process service resolves it ("binaries/<name>"). */
  program: string;
  args: readonly string[];
  env: Record<string, string>;
  protocolVersion: number;
  /** Starts the analytics-policy lines of a started child; answers their close function. */
  policy: (child: ChildProcess) => () => void;
  requestId: () => string;
  shuttingDownText: string;
  /**
   * With it, commands wait for the engine's "ready" line, within `timeoutMs` (null: without limit),
   * and a time limit of a command is one of silence. Without it, commands are written at once, "ready"
   * only checks the protocol version and a command's limit runs from its sending.
   */
  ready: { timeoutMs: number | null } | null;
  /**
   * Ends the process on any protocol fault (a line that is not JSON or no envelope, a version
   * mismatch, unreadable output) so the next command starts a fresh one; a failed start is told to the
   * caller only; a failed answer without text reads "<command> failed"; a clean exit fails what waits
   * with "stopped before completing"; the exit text quotes the unfinished standard-error line; a late
   * answer is warned of. Without it, bad lines are dropped with a warning and start failures go to the
   * notice bus as well.
   */
  endOnFault: boolean;
  /** Commands of which one at a time may wait for its answer, and the refusal of a second. */
  exclusive?: { commands: ReadonlySet<string>; refusal: string };
  /** Settles a successful answer; default at once. */
  deliver?: (settle: () => void) => void;
  /** Lines at least this long are parsed when the page is idle. */
  longLineThreshold?: number;
  /** Hears every output chunk before its lines are read. */
  onChunk?: (chunk: string) => void;
  onEvent: (event: string, payload: unknown) => void;
  /** Called once when the process is of no more use (ended, failed, stopped); the next use starts another. */
  onEnd: () => void;
}

export interface EngineSendOptions {
  timeoutMs: number | null;
}

/** Runs `fn` once when the page is idle (or soon after, when it never is). */
function whenIdle(fn: () => void): void {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    fn();
  };
  const w = typeof window !== "undefined" ? window : undefined;
  if (w && typeof w.requestIdleCallback === "function") {
    w.requestIdleCallback(run, { timeout: 50 });
    setTimeout(run, 100);
  } else if (typeof requestAnimationFrame === "function") {
    requestAnimationFrame(run);
    setTimeout(run, 100);
  } else setTimeout(run, 0);
}

const preview = (line: string): string => line.slice(0, 200);

/** One child process of an engine program, from its start to its end. */
export class EngineTransport {
  readonly ready: Promise<void>;
  readonly #o: EngineTransportOptions;
  readonly #pending: PendingRequests;
  readonly #started: Promise<ChildProcess | null>;
  #child: ChildProcess | null = null;
  #startError: Error | null = null;
  #lines = new LineBuffer();
  #stderr = "";
  #lastActivity = Date.now();
  #resolveReady!: () => void;
  #rejectReady!: (error: Error) => void;
  #readySettled = false;
  #readyTimer: ReturnType<typeof setTimeout> | null = null;
  #activeExclusive: string | null = null;
  #stopping = false;
  #shutdown: Promise<void> | null = null;
  #ended = false;
  #exited = false;
  #quietExit = false;
  #fatalReported = false;
  #closePolicy: (() => void) | null = null;

  constructor(options: EngineTransportOptions) {
    this.#o = options;
    this.#pending = new PendingRequests((requestId) => {
      if (this.#activeExclusive === requestId) this.#activeExclusive = null;
    });
    this.ready = new Promise<void>((resolve, reject) => {
      this.#resolveReady = () => {
        this.#readySettled = true;
        this.#clearReadyTimer();
        resolve();
      };
      this.#rejectReady = (error) => {
        this.#readySettled = true;
        this.#clearReadyTimer();
        reject(error);
      };
    });
    this.ready.catch(() => {});
    const readyTimeout = options.ready?.timeoutMs ?? null;
    if (readyTimeout !== null) this.#readyTimer = setTimeout(() => this.#onReadyTimeout(readyTimeout), readyTimeout);
    this.#started = spawnProcess(options.program, [...options.args], { sidecar: true, env: options.env }, (event) => this.#onProcessEvent(event)).then(
      (child) => {
        if (this.#ended && !this.#stopping) {
          // It ended (or was given up) before the start was confirmed: make sure it is gone.
          void child.kill().catch(() => {});
          return null;
        }
        this.#child = child;
        if (!this.#stopping && !this.#exited) this.#closePolicy = options.policy(child);
        return child;
      },
      (error: unknown) => {
        const failure = normalizeEngineError(error);
        this.#startError = failure;
        if (options.endOnFault) {
          this.#end();
          return null;
        }
        this.#fail(failure, "Sidecar spawn failed", failure.message);
        return null;
      },
    );
  }

  /** True once the process is of no more use. */
  get ended(): boolean {
    return this.#ended;
  }

  async send<T>(command: string, payload: unknown, options: EngineSendOptions): Promise<T> {
    if (this.#o.ready) await this.ready;
    await this.#started;
    if (this.#stopping) throw new Error(this.#o.shuttingDownText);
    const child = this.#child;
    if (!child) throw this.#startError ?? new Error("Sidecar process is not running");
    const requestId = this.#o.requestId();
    const exclusive = this.#o.exclusive;
    if (exclusive?.commands.has(command)) {
      if (this.#activeExclusive !== null) throw new Error(exclusive.refusal);
      this.#activeExclusive = requestId;
    }
    const answer = this.#pending.open<T>(requestId, command, { timeoutMs: options.timeoutMs, ...(this.#o.ready ? { lastActivity: () => this.#lastActivity } : {}) });
    return writeRequest(this.#pending, requestId, answer, () => child.write(encodeCommand(requestId, command, payload)), normalizeEngineError);
  }

  shutdown(): Promise<void> {
    this.#shutdown ??= this.#doShutdown();
    return this.#shutdown;
  }

  async #doShutdown(): Promise<void> {
    this.#stopping = true;
    this.#rejectAll(new Error(this.#o.shuttingDownText));
    const child = this.#child ?? (await this.#started);
    this.#child = null;
    this.#end();
    if (child) {
      try {
        await child.kill();
      } catch (killError) {
        console.warn(`[sidecar:${this.#o.moduleId}] kill failed`, killError);
      }
    }
  }

  // --- process events -------------------------------------------------------------------------------

  #onProcessEvent(event: ProcessEvent): void {
    if (event.event === "Terminated") {
      this.#onExit(event.payload);
      return;
    }
    if (this.#ended || this.#stopping) return; // output of a process given up: its callers were already answered
    switch (event.event) {
      case "Stdout":
        this.#onStdout(event.payload);
        break;
      case "Stderr":
        if (this.#o.endOnFault) {
          const lines = (this.#stderr + event.payload).split("\n");
          this.#stderr = lines.pop() ?? "";
        } else {
          this.#stderr = appendStderrTail(this.#stderr, event.payload);
          if (event.payload.trim()) console.debug(`[sidecar:${this.#o.moduleId}:stderr]`, event.payload.trimEnd());
        }
        break;
      case "Error":
        if (this.#o.endOnFault) this.#fault(new Error(event.payload));
        else {
          const error = new Error(`Sidecar spawn error (${this.#o.moduleId}): ${event.payload}`);
          this.#fail(error, "Sidecar spawn failed", error.message);
          // A process whose output can no longer be read is of no use: end it so it does not linger.
          void this.#kill(true);
        }
        break;
    }
  }

  #onStdout(chunk: string): void {
    this.#lastActivity = Date.now();
    if (chunk.length > 0) this.#o.onChunk?.(chunk);
    const threshold = this.#o.longLineThreshold;
    for (const raw of this.#lines.push(chunk)) {
      if (this.#ended) return; // a fault in an earlier line ended this process
      const line = raw.trim();
      if (!line) continue;
      if (threshold !== undefined && line.length >= threshold) whenIdle(() => !this.#ended && this.#dispatch(line));
      else this.#dispatch(line);
    }
  }

  #dispatch(line: string): void {
    let parsed: unknown;
    try {
      parsed = JSON.parse(line);
    } catch {
      if (this.#o.endOnFault) this.#fault(new Error(`Sidecar emitted invalid JSON: ${preview(line)}…`));
      else console.warn(`[sidecar:${this.#o.moduleId}] non-JSON stdout line`, preview(line));
      return;
    }
    const envelope = parseEngineEnvelope(parsed);
    if (!envelope) {
      if (this.#o.endOnFault) this.#fault(new Error(`Unsupported sidecar message: ${preview(line)}…`));
      else console.warn(`[sidecar:${this.#o.moduleId}] dropping malformed envelope`, preview(line));
      return;
    }
    this.#onEnvelope(envelope);
  }

  #onEnvelope(envelope: EngineEnvelope): void {
    switch (envelope.type) {
      case "ready":
        if (envelope.protocolVersion !== this.#o.protocolVersion) this.#onProtocolMismatch(envelope.protocolVersion);
        else if (!this.#readySettled) this.#resolveReady();
        return;
      case "response": {
        const entry = this.#pending.take(envelope.requestId);
        if (!entry) {
          if (this.#o.endOnFault) console.warn(`[sidecar] Discarding response for unknown requestId="${envelope.requestId}"`);
          return;
        }
        if (!envelope.ok) {
          const fallback = this.#o.endOnFault ? `${entry.command} failed` : "Unknown sidecar error";
          entry.reject(new Error(typeof envelope.error === "string" ? envelope.error : fallback));
          return;
        }
        const payload = envelope.payload;
        if (this.#o.deliver) this.#o.deliver(() => entry.resolve(payload));
        else entry.resolve(payload);
        return;
      }
      case "event":
        this.#o.onEvent(envelope.event, envelope.payload);
        return;
      case "fatal-error": {
        const error = new Error(`Sidecar fatal: ${envelope.message}`);
        if (!this.#fatalReported) {
          this.#fatalReported = true;
          reportEngineFailure(error, { moduleId: this.#o.moduleId, kind: "fatal_envelope" });
        }
        this.#notice(envelope.message, envelope.detail);
        this.#rejectAll(error);
        if (!this.#readySettled) this.#rejectReady(error);
        return;
      }
    }
  }

  #onProtocolMismatch(announced: number): void {
    const error = new Error(`Sidecar protocol version mismatch: expected ${this.#o.protocolVersion}, got ${announced}`);
    if (this.#o.endOnFault) {
      this.#fault(error);
      return;
    }
    if (!this.#readySettled) this.#rejectReady(error);
    this.#rejectAll(error);
    this.#notice("Sidecar protocol version mismatch", error.message);
    void this.#kill(false);
    this.#end();
  }

  #onReadyTimeout(ms: number): void {
    this.#readyTimer = null;
    if (this.#readySettled || this.#stopping || this.#ended) return;
    const error = new Error(`Sidecar did not become ready within ${ms}ms (${this.#o.moduleId})`);
    this.#rejectReady(error);
    this.#rejectAll(error);
    reportEngineFailure(error, { moduleId: this.#o.moduleId, kind: "spawn" });
    this.#notice("Sidecar did not start", error.message);
    void this.#kill(true);
    this.#end();
  }

  #onExit(exit: ProcessExit): void {
    this.#exited = true;
    this.#child = null;
    this.#closePolicy?.();
    this.#closePolicy = null;
    const id = this.#o.moduleId;
    if (this.#stopping || this.#quietExit) {
      this.#rejectAll(new Error(this.#stopping ? this.#o.shuttingDownText : engineExitError(exit, this.#stderr).message));
      this.#end();
      return;
    }
    if (this.#ended && this.#o.endOnFault) return; // given up after a fault: its callers were already answered
    if (exit.code === 0 && this.#o.endOnFault) {
      this.#rejectAll(new Error(`Sidecar stopped before completing the request (${describeTermination(exit)})`));
      this.#end();
      return;
    }
    const text = `${engineExitError(exit, this.#stderr).message} [${id}]`;
    const error = new Error(text);
    if (!this.#readySettled) this.#rejectReady(error);
    this.#rejectAll(error);
    this.#end();
    if (exit.code === 0) return;
    if (!this.#fatalReported) reportEngineFailure(error, { moduleId: id, kind: "exit", exitCode: exit.code, signal: exit.signal });
    this.#notice("Sidecar exited unexpectedly", text);
  }

  // --- failures -------------------------------------------------------------------------------------

  /** A protocol fault: told to the user, every waiting request failed, the process ended. */
  #fault(error: Error): void {
    reportEngineFailure(error, { moduleId: this.#o.moduleId, kind: "spawn" });
    this.#notice("Sidecar transport failed", error.message);
    this.#rejectAll(error);
    void this.#kill(true);
    this.#end();
  }

  /** A failed start or unreadable output: the process is given up and the user told. */
  #fail(error: Error, notice: string, detail: string): void {
    if (!this.#readySettled) this.#rejectReady(error);
    this.#rejectAll(error);
    this.#child = null;
    this.#end();
    reportEngineFailure(error, { moduleId: this.#o.moduleId, kind: "spawn" });
    this.#notice(notice, detail);
  }

  #notice(message: string, detail?: string): void {
    publishEngineNotice({ moduleId: this.#o.moduleId, message, ...(typeof detail === "string" ? { detail } : {}) });
  }

  /** Forgets the child and ends it; with `quiet`, its exit reports nothing more. */
  async #kill(quiet: boolean): Promise<void> {
    this.#quietExit = this.#quietExit || quiet;
    const child = this.#child ?? (await this.#started);
    this.#child = null;
    if (!child) return;
    try {
      await child.kill();
    } catch (error) {
      console.warn(`[sidecar:${this.#o.moduleId}] kill failed`, error);
    }
  }

  // --- bookkeeping ----------------------------------------------------------------------------------

  #rejectAll(error: Error): void {
    this.#activeExclusive = null;
    this.#pending.rejectAll(error);
  }

  #clearReadyTimer(): void {
    if (this.#readyTimer !== null) clearTimeout(this.#readyTimer);
    this.#readyTimer = null;
  }

  #end(): void {
    this.#clearReadyTimer();
    if (!this.#readySettled) this.#rejectReady(new Error(this.#o.shuttingDownText));
    if (this.#ended) return;
    this.#ended = true;
    this.#closePolicy?.();
    this.#closePolicy = null;
    this.#o.onEnd();
  }
}
