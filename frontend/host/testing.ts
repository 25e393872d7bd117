// An in-memory stand-in for the desktop host, for the page's tests (never imported by shipped code).
import { setHostForTests, type HostInternals, type InvokeArgs } from "./core";

export type MockHandler = (args: Record<string, unknown>, raw: InvokeArgs | undefined) => unknown;

export interface MockCall {
  cmd: string;
  args: Record<string, unknown>;
}

export interface MockHost {
  internals: HostInternals;
  /** Every command call, in order, with its arguments as the host would see them (JSON round trip). */
  calls: MockCall[];
  /** Answers `cmd` with `handler`; a handler that throws makes the call fail with that value. */
  handle(cmd: string, handler: MockHandler): void;
  /** Calls of one command. */
  callsOf(cmd: string): MockCall[];
  /** Delivers a host event to every page listener of `event`. */
  emitEvent(event: string, payload: unknown): void;
  /** Calls a registered page callback the way the host's `runCallback` does. */
  runCallback(id: number, value: unknown): void;
  /** Ids of the page callbacks that are still registered. */
  callbackIds(): number[];
}

export const MOCK_FILE_ORIGIN = "http://127.0.0.1:40123/secret";

/** Makes a mock host and installs it with `setHostForTests`. */
export function installMockHost(options: { desktop?: boolean } = {}): MockHost {
  const callbacks = new Map<number, { fn: (payload: unknown) => void; once: boolean }>();
  const handlers = new Map<string, MockHandler>();
  const eventListeners = new Map<number, { event: string; handler: number }>();
  const calls: MockCall[] = [];
  let nextCallback = 1;
  let nextEventId = 1;

  const runCallback = (id: number, value: unknown) => {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.fn(value);
  };

  const emitEvent = (event: string, payload: unknown) => {
    for (const [id, listener] of [...eventListeners]) {
      if (listener.event === event) runCallback(listener.handler, { event, id, payload });
    }
  };

  handlers.set("plugin:event|listen", (args) => {
    const id = nextEventId++;
    eventListeners.set(id, { event: String(args.event), handler: Number(args.handler) });
    return id;
  });
  handlers.set("plugin:event|unlisten", (args) => {
    eventListeners.delete(Number(args.eventId));
    return null;
  });
  handlers.set("plugin:event|emit", (args) => {
    emitEvent(String(args.event), args.payload);
    return null;
  });

  const internals: HostInternals = {
    async invoke(cmd, args, _options) {
      const plain =
        args instanceof Uint8Array || args instanceof ArrayBuffer || args === undefined
          ? {}
          : (JSON.parse(JSON.stringify(args)) as Record<string, unknown>);
      calls.push({ cmd, args: plain });
      const handler = handlers.get(cmd);
      if (!handler) throw `Command ${cmd} not allowed by ACL`;
      return handler(plain, args);
    },
    transformCallback(fn, once = false) {
      const id = nextCallback++;
      callbacks.set(id, { fn, once });
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    convertFileSrc(filePath, protocol = "asset") {
      return `${MOCK_FILE_ORIGIN}/${protocol}/${encodeURIComponent(filePath)}`;
    },
    fileOrigin: MOCK_FILE_ORIGIN,
    metadata: { currentWindow: { label: "main" }, currentWebview: { windowLabel: "main", label: "main" } },
  };

  setHostForTests(internals, options);

  return {
    internals,
    calls,
    handle: (cmd, handler) => void handlers.set(cmd, handler),
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd),
    emitEvent,
    runCallback,
    callbackIds: () => [...callbacks.keys()],
  };
}
