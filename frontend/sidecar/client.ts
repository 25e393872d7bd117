// The module sidecar client: one long-lived client per module (pictures, video, catalog) over
// connections that each last one child process. A connection starts the program through the process
// service, writes the analytics-policy line first, waits for the "ready" handshake and then exchanges
// command, response, event and fatal-error envelopes. After an exit the next use starts a new process.
//
// A sidecar that never announces itself, or stops answering, fails its callers with a sentence after a
// bounded wait instead of leaving them waiting for ever.
import { spawnProcess, type ChildProcess, type ProcessEvent, type ProcessExit } from "../host";
import { LineBuffer, encodeCommand, parseSidecarEnvelope, type SidecarEnvelope } from "./envelopes";
import { PendingRequests, writeRequest } from "./transport";
import {
  appendStderrTail,
  publishSidecarNotice,
  reportSidecarFailure,
  sidecarExitError,
  subscribeAnalyticsPolicy,
  uvThreadpoolSize,
} from "./runtime";

/** How long a new process may take to announce a matching protocol version. */
export const SIDECAR_READY_TIMEOUT_MS = 30_000;
/** How long a command may wait while the sidecar sends nothing at all (any output line restarts it). */
export const SIDECAR_COMMAND_IDLE_TIMEOUT_MS = 120_000;

export interface SidecarClientOptions {
  moduleId: string;
  binaryName: string;
  protocolVersion: number;
  bootArgs?: readonly string[];
  onUnavailable?: () => void;
  /** Overrides of the time-outs above (null: wait without limit). */
  readyTimeoutMs?: number | null;
  commandTimeoutMs?: number | null;
}

export interface SendOptions {
  /**
   * Longest silence of the sidecar while this command is pending, in ms; null waits without limit
   * (for long runs that report progress rarely). Default: the client's command time-out.
   */
  timeoutMs?: number | null;
}

export type SidecarEventHandler = (payload: unknown) => void;

export interface SidecarClient {
  /** Resolves once the sidecar has announced the expected protocol version (starts one if needed). */
  readonly ready: Promise<void>;
  send<T = unknown>(command: string, payload?: unknown, options?: SendOptions): Promise<T>;
  on(event: string, handler: SidecarEventHandler): () => void;
  shutdown(): Promise<void>;
}

const shuttingDownText = (moduleId: string) => `Sidecar is shutting down (${moduleId})`;

/** Request ids: the time in base 36, a hyphen and up to 8 random base-36 characters. */
export function makeRequestId(now = Date.now(), random = Math.random()): string {
  return `${now.toString(36)}-${random.toString(36).slice(2, 10)}`;
}

function preview(line: string): string {
  return line.slice(0, 200);
}

/** One child process, from its start to its end. */
export class SidecarConnection {
  readonly moduleId: string;
  readonly ready: Promise<void>;
  #options: SidecarClientOptions;
  #child: ChildProcess | null = null;
  #starting: Promise<ChildProcess | null>;
  #pending = new PendingRequests();
  #handlers = new Map<string, Set<SidecarEventHandler>>();
  #lines = new LineBuffer();
  #stderrTail = "";
  #resolveReady!: () => void;
  #rejectReady!: (error: Error) => void;
  #readySettled = false;
  #readyTimer: ReturnType<typeof setTimeout> | null = null;
  #shuttingDown = false;
  #shutdownPromise: Promise<void> | null = null;
  #unavailable = false;
  #quietExit = false;
  #fatalReported = false;
  #closePolicy: (() => void) | null = null;
  #lastActivity = Date.now();

  constructor(options: SidecarClientOptions) {
    this.#options = options;
    this.moduleId = options.moduleId;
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
    const readyTimeout = options.readyTimeoutMs === undefined ? SIDECAR_READY_TIMEOUT_MS : options.readyTimeoutMs;
    if (readyTimeout !== null) this.#readyTimer = setTimeout(() => this.#onReadyTimeout(readyTimeout), readyTimeout);
    this.#starting = spawnProcess(
      `binaries/${options.binaryName}`,
      options.bootArgs ?? ["--gui"],
      { sidecar: true, env: { UV_THREADPOOL_SIZE: uvThreadpoolSize() } },
      (event) => this.#onProcessEvent(event),
    ).then(
      (child) => {
        if (this.#unavailable && !this.#shuttingDown) {
          // It ended (or was given up) before the start was confirmed: make sure it is gone.
          void child.kill().catch(() => {});
          return null;
        }
        this.#child = child;
        if (!this.#shuttingDown) this.#closePolicy = subscribeAnalyticsPolicy(child);
        return child;
      },
      (error: unknown) => {
        const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
        this.#fail(new Error(text), "Sidecar spawn failed", text, { kind: "spawn" });
        return null;
      },
    );
  }

  get unavailable(): boolean {
    return this.#unavailable;
  }

  async send<T>(command: string, payload?: unknown, options: SendOptions = {}): Promise<T> {
    await this.ready;
    await this.#starting;
    if (this.#shuttingDown) throw new Error(shuttingDownText(this.moduleId));
    const child = this.#child;
    if (!child) throw new Error("Sidecar not spawned");
    const requestId = makeRequestId();
    const timeoutMs = options.timeoutMs === undefined ? (this.#options.commandTimeoutMs === undefined ? SIDECAR_COMMAND_IDLE_TIMEOUT_MS : this.#options.commandTimeoutMs) : options.timeoutMs;
    const answer = this.#pending.open<T>(requestId, command, { timeoutMs, lastActivity: () => this.#lastActivity });
    return writeRequest(this.#pending, requestId, answer, () => child.write(encodeCommand(requestId, command, payload)), (error) =>
      error instanceof Error ? error : new Error(String(error)),
    );
  }

  on(event: string, handler: SidecarEventHandler): () => void {
    let set = this.#handlers.get(event);
    if (!set) {
      set = new Set();
      this.#handlers.set(event, set);
    }
    set.add(handler);
    return () => {
      this.#handlers.get(event)?.delete(handler);
    };
  }

  shutdown(): Promise<void> {
    this.#shutdownPromise ??= this.#doShutdown();
    return this.#shutdownPromise;
  }

  async #doShutdown(): Promise<void> {
    this.#shuttingDown = true;
    const error = new Error(shuttingDownText(this.moduleId));
    this.#rejectAll(error);
    const child = this.#child ?? (await this.#starting);
    if (child) {
      try {
        await child.kill();
      } catch (killError) {
        console.warn(`[sidecar:${this.moduleId}] kill failed`, killError);
      }
    }
    this.#child = null;
    this.#markUnavailable();
  }

  // --- process events -------------------------------------------------------------------------------

  #onProcessEvent(event: ProcessEvent): void {
    switch (event.event) {
      case "Stdout":
        this.#onStdout(event.payload);
        break;
      case "Stderr":
        this.#stderrTail = appendStderrTail(this.#stderrTail, event.payload);
        if (event.payload.trim()) console.debug(`[sidecar:${this.moduleId}:stderr]`, event.payload.trimEnd());
        break;
      case "Error":
        this.#onTransportError(event.payload);
        break;
      case "Terminated":
        this.#onExit(event.payload);
        break;
    }
  }

  #onStdout(chunk: string): void {
    this.#lastActivity = Date.now();
    for (const raw of this.#lines.push(chunk)) {
      const line = raw.trim();
      if (!line) continue;
      let parsed: unknown;
      try {
        parsed = JSON.parse(line);
      } catch {
        console.warn(`[sidecar:${this.moduleId}] non-JSON stdout line`, preview(line));
        continue;
      }
      const envelope = parseSidecarEnvelope(parsed);
      if (!envelope) {
        console.warn(`[sidecar:${this.moduleId}] dropping malformed envelope`, preview(line));
        continue;
      }
      this.#onEnvelope(envelope);
    }
  }

  #onEnvelope(envelope: SidecarEnvelope): void {
    switch (envelope.type) {
      case "ready": {
        if (envelope.protocolVersion !== this.#options.protocolVersion) {
          this.#onProtocolMismatch(envelope.protocolVersion);
          return;
        }
        if (!this.#readySettled) this.#resolveReady();
        return;
      }
      case "response": {
        const pending = this.#pending.take(envelope.requestId);
        if (!pending) return;
        if (envelope.ok) pending.resolve(envelope.payload);
        else pending.reject(new Error(typeof envelope.error === "string" ? envelope.error : "Unknown sidecar error"));
        return;
      }
      case "event": {
        for (const handler of [...(this.#handlers.get(envelope.event) ?? [])]) {
          try {
            handler(envelope.payload);
          } catch (error) {
            console.error(`[sidecar:${this.moduleId}] event handler threw`, error);
          }
        }
        return;
      }
      case "fatal-error": {
        const error = new Error(`Sidecar fatal: ${envelope.message}`);
        this.#rejectAll(error);
        if (!this.#readySettled) this.#rejectReady(error);
        if (!this.#fatalReported) {
          this.#fatalReported = true;
          reportSidecarFailure(error, { moduleId: this.moduleId, kind: "fatal_envelope" });
        }
        publishSidecarNotice({
          moduleId: this.moduleId,
          message: envelope.message,
          ...(typeof envelope.detail === "string" ? { detail: envelope.detail } : {}),
        });
        return;
      }
    }
  }

  #onProtocolMismatch(announced: number): void {
    const error = new Error(`Sidecar protocol version mismatch: expected ${this.#options.protocolVersion}, got ${announced}`);
    if (!this.#readySettled) this.#rejectReady(error);
    this.#rejectAll(error);
    publishSidecarNotice({ moduleId: this.moduleId, message: "Sidecar protocol version mismatch", detail: error.message });
    void this.#killQuietly(false);
    this.#markUnavailable();
  }

  #onReadyTimeout(ms: number): void {
    this.#readyTimer = null;
    if (this.#readySettled || this.#shuttingDown || this.#unavailable) return;
    const error = new Error(`Sidecar did not become ready within ${ms}ms (${this.moduleId})`);
    this.#rejectReady(error);
    this.#rejectAll(error);
    reportSidecarFailure(error, { moduleId: this.moduleId, kind: "spawn" });
    publishSidecarNotice({ moduleId: this.moduleId, message: "Sidecar did not start", detail: error.message });
    void this.#killQuietly(true);
    this.#markUnavailable();
  }

  /** Forgets the child and ends it; with `quiet`, its exit reports nothing more. */
  async #killQuietly(quiet: boolean): Promise<void> {
    this.#quietExit = this.#quietExit || quiet;
    const child = this.#child ?? (await this.#starting);
    this.#child = null;
    if (!child) return;
    try {
      await child.kill();
    } catch (error) {
      console.warn(`[sidecar:${this.moduleId}] kill failed`, error);
    }
  }

  #onTransportError(message: string): void {
    if (this.#shuttingDown) return;
    const error = new Error(`Sidecar spawn error (${this.moduleId}): ${message}`);
    this.#fail(error, "Sidecar spawn failed", error.message, { kind: "spawn" });
    // A process whose output can no longer be read is of no use: end it so it does not linger.
    void this.#killQuietly(true);
  }

  #onExit(exit: ProcessExit): void {
    this.#child = null;
    if (this.#shuttingDown || this.#quietExit) {
      this.#rejectAll(new Error(this.#shuttingDown ? shuttingDownText(this.moduleId) : sidecarExitError(exit, this.#stderrTail).message));
      this.#markUnavailable();
      return;
    }
    const text = `${sidecarExitError(exit, this.#stderrTail).message} [${this.moduleId}]`;
    const error = new Error(text);
    if (!this.#readySettled) this.#rejectReady(error);
    this.#rejectAll(error);
    this.#markUnavailable();
    if (exit.code === 0) return;
    if (!this.#fatalReported) reportSidecarFailure(error, { moduleId: this.moduleId, kind: "exit", exitCode: exit.code, signal: exit.signal });
    publishSidecarNotice({ moduleId: this.moduleId, message: "Sidecar exited unexpectedly", detail: text });
  }

  #fail(error: Error, notice: string, detail: string, failure: { kind: "spawn" }): void {
    if (!this.#readySettled) this.#rejectReady(error);
    this.#rejectAll(error);
    this.#child = null;
    this.#markUnavailable();
    reportSidecarFailure(error, { moduleId: this.moduleId, ...failure });
    publishSidecarNotice({ moduleId: this.moduleId, message: notice, detail });
  }

  // --- bookkeeping ----------------------------------------------------------------------------------

  #rejectAll(error: Error): void {
    this.#pending.rejectAll(error);
  }

  #clearReadyTimer(): void {
    if (this.#readyTimer !== null) clearTimeout(this.#readyTimer);
    this.#readyTimer = null;
  }

  #markUnavailable(): void {
    this.#clearReadyTimer();
    if (!this.#readySettled) this.#rejectReady(new Error(shuttingDownText(this.moduleId)));
    if (this.#unavailable) return;
    this.#unavailable = true;
    this.#closePolicy?.();
    this.#closePolicy = null;
    if (liveConnections.get(this.moduleId) === this) liveConnections.delete(this.moduleId);
    this.#options.onUnavailable?.();
  }
}

const liveClients = new Map<string, SidecarClient>();
const liveConnections = new Map<string, SidecarConnection>();

/** Starts one connection (one child process) and registers it under its module id. */
export function spawnSidecarClient(options: SidecarClientOptions): SidecarConnection {
  const connection = new SidecarConnection(options);
  liveConnections.set(options.moduleId, connection);
  return connection;
}

/** The long-lived client of a module: starts its sidecar now, and a fresh one on the next use after an exit. */
export function createSidecarClient(options: SidecarClientOptions): SidecarClient {
  const { moduleId } = options;
  // Subscriptions outlive processes: each is attached to the current connection while there is one.
  const subscriptions = new Set<{ event: string; handler: SidecarEventHandler; detach: (() => void) | null }>();
  let current: SidecarConnection | null = null;
  let closed = false;

  const detachAll = () => {
    for (const sub of subscriptions) {
      sub.detach?.();
      sub.detach = null;
    }
  };

  const ensure = (): SidecarConnection => {
    if (closed) throw new Error(shuttingDownText(moduleId));
    if (current) return current;
    const connection = spawnSidecarClient({
      ...options,
      onUnavailable: () => {
        if (current === connection) {
          detachAll();
          current = null;
        }
        options.onUnavailable?.();
      },
    });
    current = connection;
    for (const sub of subscriptions) sub.detach = connection.on(sub.event, sub.handler);
    return connection;
  };

  const client: SidecarClient = {
    get ready() {
      try {
        return ensure().ready;
      } catch (error) {
        return Promise.reject(error);
      }
    },
    async send<T>(command: string, payload?: unknown, sendOptions?: SendOptions): Promise<T> {
      return ensure().send<T>(command, payload, sendOptions);
    },
    on(event, handler) {
      const sub = { event, handler, detach: current ? current.on(event, handler) : null };
      subscriptions.add(sub);
      return () => {
        subscriptions.delete(sub);
        sub.detach?.();
        sub.detach = null;
      };
    },
    async shutdown() {
      closed = true;
      if (liveClients.get(moduleId) === client) liveClients.delete(moduleId);
      const connection = current;
      current = null;
      detachAll();
      subscriptions.clear();
      if (connection) await connection.shutdown();
    },
  };
  liveClients.set(moduleId, client);
  ensure();
  return client;
}

/** Shuts down every module client, then every connection still registered; failures are ignored. */
export async function shutdownAllSidecars(): Promise<void> {
  const clients = [...liveClients.values()];
  liveClients.clear();
  await Promise.allSettled(clients.map((c) => c.shutdown()));
  const connections = [...liveConnections.values()];
  liveConnections.clear();
  await Promise.allSettled(connections.map((c) => c.shutdown()));
}
