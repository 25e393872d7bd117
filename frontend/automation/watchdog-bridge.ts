// The page's side of the shell's local automation bridge: requests arrive as the event
// "vorn-watchdog-api", run through a Watchdog automation handler, and go back with
// `watchdog_bridge_reply`. Only requests that carry this page's own lease are answered.
import { invoke, isDesktopRuntime, listen, type UnlistenFn } from "../host";

export const WATCHDOG_API_EVENT = "vorn-watchdog-api";

/** One request of an automation client, as the shell hands it over. */
export interface WatchdogBridgeRequest {
  id: string;
  lease: string | null;
  action: string;
  body: unknown;
}

/** Answers one service action with a JSON value, or fails with an error whose message is its code. */
export type WatchdogApiHandler = (action: string, body: unknown) => Promise<unknown>;

/** Stops this page's bridge: removes the listener and tells the shell. */
export type StopWatchdogBridge = () => void;

const ERROR_CODE = /^[A-Z_]+$/;

function messageOf(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return "";
}

/** The reply for a failed action: its code when the message is one, else "WATCHDOG_OPERATION_FAILED". */
export function bridgeErrorRecord(error: unknown): { error: { code: string } } {
  const message = messageOf(error);
  return { error: { code: ERROR_CODE.test(message) ? message : "WATCHDOG_OPERATION_FAILED" } };
}

/**
 * Connects `handler` to the shell's bridge. Listens before it starts the bridge; the lease of the
 * start (null when the shell has no API token) decides which requests are this page's. Resolves to the
 * stop function, or fails with the start's error after removing the listener.
 */
export async function startWatchdogApiBridge(handler: WatchdogApiHandler): Promise<StopWatchdogBridge> {
  let lease: string | null = null;
  const unlisten: UnlistenFn = await listen<WatchdogBridgeRequest>(WATCHDOG_API_EVENT, (event) => {
    const request = event.payload;
    if (lease === null || request.lease !== lease) return;
    void (async () => {
      let body: unknown;
      try {
        body = await handler(request.action, request.body);
      } catch (error) {
        body = bridgeErrorRecord(error);
      }
      await invoke("watchdog_bridge_reply", { id: request.id, body: body === undefined ? null : body }).catch(() => {});
    })();
  });
  try {
    lease = await invoke<string | null>("watchdog_bridge_start");
  } catch (error) {
    unlisten();
    throw error;
  }
  let stopped = false;
  return () => {
    if (stopped) return;
    stopped = true;
    unlisten();
    void invoke("watchdog_bridge_stop", { lease }).catch(() => {});
  };
}

/**
 * The service's health answer; the other actions need the Watchdog engine, which this page does not
 * run yet, and answer "WATCHDOG_UNAVAILABLE" until it does.
 */
export const WATCHDOG_CAPABILITIES = [
  "watchdog",
  "watches",
  "run-history",
  "reviewed-enable",
  "pause",
  "reviewed-run",
  "run-cancel",
] as const;

export const engineLessWatchdogHandler: WatchdogApiHandler = async (action) => {
  if (action === "health") return { status: "ok", capabilities: [...WATCHDOG_CAPABILITIES] };
  throw new Error("WATCHDOG_UNAVAILABLE");
};

/**
 * Keeps the bridge connected while mounted (inside the desktop shell only). A failed start is logged;
 * the page goes on without the bridge.
 */
export function connectWatchdogBridge(handler: WatchdogApiHandler): () => void {
  if (!isDesktopRuntime()) return () => {};
  let stop: StopWatchdogBridge | null = null;
  let unmounted = false;
  startWatchdogApiBridge(handler).then(
    (s) => {
      if (unmounted) s();
      else stop = s;
    },
    (error) => console.warn("[watchdog] the automation bridge did not start:", error),
  );
  return () => {
    unmounted = true;
    stop?.();
  };
}
