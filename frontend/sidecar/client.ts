// The module sidecar client: one long-lived client per module over connections that each last one child
// process (an `EngineTransport`). By default a connection waits for the "ready" handshake, gives each
// command a time limit of silence and drops lines that are not envelopes; an engine's module may set
// other options (`EngineClientOptions`), as the audio engine does. After an exit the next use starts a
// new process.
//
// A sidecar that never announces itself, or stops answering, fails its callers with a sentence after a
// bounded wait instead of leaving them waiting for ever.
import { EngineTransport, type EngineTransportOptions } from "./transport";
import { engineAnalyticsEnv, subscribeAnalyticsPolicy, uvThreadpoolSize } from "./runtime";

/** How long a new process may take to announce a matching protocol version. */
export const ENGINE_READY_TIMEOUT_MS = 30_000;
/** How long a command may wait while the sidecar sends nothing at all (any output line restarts it). */
export const ENGINE_COMMAND_IDLE_TIMEOUT_MS = 120_000;

/** What an engine's module may set of its client beyond the program. */
export interface EngineClientOptions {
  /** A command's time limit in ms (null: wait without limit), or each command's own; default the idle time-out above. */
  commandTimeoutMs?: number | null | ((command: string) => number | null);
  /**
   * Writes commands at once instead of waiting for "ready" (which then only checks the protocol
   * version); a command's time limit then runs from its sending rather than from the last output.
   */
  writeAtOnce?: boolean;
  /** Starts the program with the analytics values in its environment; a policy line follows only a change. */
  analyticsInEnv?: boolean;
  /** Ends the process on any protocol fault, so the next command starts a fresh one (see `EngineTransportOptions`). */
  endOnFault?: boolean;
  /** Commands of which one at a time may wait for its answer, and the refusal of a second. */
  exclusive?: EngineTransportOptions["exclusive"];
  /** Settles a successful answer; default at once. */
  deliver?: EngineTransportOptions["deliver"];
  /** Lines at least this long are parsed when the page is idle. */
  longLineThreshold?: number;
  /** Hears every output chunk before its lines are read. */
  onChunk?: (chunk: string) => void;
}

export interface ModuleClientOptions extends EngineClientOptions {
  moduleId: string;
  binaryName: string;
  protocolVersion: number;
  bootArgs?: readonly string[];
  onUnavailable?: () => void;
  /** Override of the ready time-out above (null: wait without limit). */
  readyTimeoutMs?: number | null;
}

export interface SendOptions {
  /**
   * Longest silence of the sidecar while this command is pending, in ms; null waits without limit
   * (for long runs that report progress rarely). Default: the client's time-out of the command.
   */
  timeoutMs?: number | null;
}

export type EngineEventHandler = (payload: unknown) => void;

export interface EngineClient {
  /** Resolves once the sidecar has announced the expected protocol version (starts one if needed). */
  readonly ready: Promise<void>;
  send<T = unknown>(command: string, payload?: unknown, options?: SendOptions): Promise<T>;
  on(event: string, handler: EngineEventHandler): () => void;
  shutdown(): Promise<void>;
}

const shuttingDownText = (moduleId: string) => `Sidecar is shutting down (${moduleId})`;

/** Request ids: the time in base 36, a hyphen and up to 8 random base-36 characters. */
export function makeRequestId(now = Date.now(), random = Math.random()): string {
  return `${now.toString(36)}-${random.toString(36).slice(2, 10)}`;
}

/** One child process, from its start to its end. */
export class EngineConnection {
  readonly moduleId: string;
  readonly ready: Promise<void>;
  readonly #transport: EngineTransport;
  readonly #commandTimeout: (command: string) => number | null;
  readonly #handlers = new Map<string, Set<EngineEventHandler>>();

  constructor(options: ModuleClientOptions) {
    this.moduleId = options.moduleId;
    const timeout = options.commandTimeoutMs === undefined ? ENGINE_COMMAND_IDLE_TIMEOUT_MS : options.commandTimeoutMs;
    this.#commandTimeout = typeof timeout === "function" ? timeout : () => timeout;
    const env: Record<string, string> = { UV_THREADPOOL_SIZE: uvThreadpoolSize(), ...(options.analyticsInEnv ? engineAnalyticsEnv() : {}) };
    this.#transport = new EngineTransport({
      moduleId: options.moduleId,
      program: `binaries/${options.binaryName}`,
      args: options.bootArgs ?? ["--gui"],
      env,
      protocolVersion: options.protocolVersion,
      // Started with the analytics values, the engine already knows the policy they stand for.
      policy: (child) => (options.analyticsInEnv ? subscribeAnalyticsPolicy(child, false, "VORN_POSTHOG_KEY" in env) : subscribeAnalyticsPolicy(child)),
      requestId: () => makeRequestId(),
      shuttingDownText: shuttingDownText(options.moduleId),
      ready: options.writeAtOnce ? null : { timeoutMs: options.readyTimeoutMs === undefined ? ENGINE_READY_TIMEOUT_MS : options.readyTimeoutMs },
      endOnFault: options.endOnFault ?? false,
      ...(options.exclusive ? { exclusive: options.exclusive } : {}),
      ...(options.deliver ? { deliver: options.deliver } : {}),
      ...(options.longLineThreshold !== undefined ? { longLineThreshold: options.longLineThreshold } : {}),
      ...(options.onChunk ? { onChunk: options.onChunk } : {}),
      onEvent: (event, payload) => this.#onEvent(event, payload),
      onEnd: () => {
        if (liveConnections.get(this.moduleId) === this) liveConnections.delete(this.moduleId);
        options.onUnavailable?.();
      },
    });
    this.ready = this.#transport.ready;
  }

  get unavailable(): boolean {
    return this.#transport.ended;
  }

  send<T>(command: string, payload?: unknown, options: SendOptions = {}): Promise<T> {
    return this.#transport.send<T>(command, payload, { timeoutMs: options.timeoutMs === undefined ? this.#commandTimeout(command) : options.timeoutMs });
  }

  on(event: string, handler: EngineEventHandler): () => void {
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
    return this.#transport.shutdown();
  }

  #onEvent(event: string, payload: unknown): void {
    for (const handler of [...(this.#handlers.get(event) ?? [])]) {
      try {
        handler(payload);
      } catch (error) {
        console.error(`[sidecar:${this.moduleId}] event handler threw`, error);
      }
    }
  }
}

const liveClients = new Map<string, EngineClient>();
const liveConnections = new Map<string, EngineConnection>();

/** Starts one connection (one child process) and registers it under its module id. */
export function spawnEngineClient(options: ModuleClientOptions): EngineConnection {
  const connection = new EngineConnection(options);
  liveConnections.set(options.moduleId, connection);
  return connection;
}

/**
 * The long-lived client of a module: starts its sidecar on the first use (a command or `ready`), and a
 * fresh one on the next use after an exit. Subscribing starts nothing, so a module nobody uses (switched
 * off, or not visited) costs no process.
 */
export function createEngineClient(options: ModuleClientOptions): EngineClient {
  const { moduleId } = options;
  // Subscriptions outlive processes: each is attached to the current connection while there is one.
  const subscriptions = new Set<{ event: string; handler: EngineEventHandler; detach: (() => void) | null }>();
  let current: EngineConnection | null = null;
  let closed = false;

  const detachAll = () => {
    for (const sub of subscriptions) {
      sub.detach?.();
      sub.detach = null;
    }
  };

  const ensure = (): EngineConnection => {
    if (closed) throw new Error(shuttingDownText(moduleId));
    if (current) return current;
    const connection = spawnEngineClient({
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

  const client: EngineClient = {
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
  return client;
}

/** Shuts down every module client, then every connection still registered; failures are ignored. */
export async function shutdownAllEngines(): Promise<void> {
  const clients = [...liveClients.values()];
  liveClients.clear();
  await Promise.allSettled(clients.map((c) => c.shutdown()));
  const connections = [...liveConnections.values()];
  liveConnections.clear();
  await Promise.allSettled(connections.map((c) => c.shutdown()));
}
