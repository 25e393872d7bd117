// Host events: page listeners (listen/unlisten) and page-sent events (emit).
import { invoke, onHostReset, transformCallback, unregisterCallback } from "./core";

export interface HostEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type EventCallback<T> = (event: HostEvent<T>) => void;
export type UnlistenFn = () => void;

// event name -> host listener id -> page callback id
const listeners = new Map<string, Map<number, number>>();

onHostReset(() => listeners.clear());

/**
 * Subscribes `handler` to the host event `event`. Resolves with the function that ends the
 * subscription; rejects with one string when the host refuses the subscription.
 */
export async function listen<T = unknown>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  const handlerId = transformCallback<HostEvent<T>>(handler);
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", { event, target: { kind: "Any" }, handler: handlerId });
  } catch (error) {
    unregisterCallback(handlerId);
    throw error;
  }
  let forEvent = listeners.get(event);
  if (!forEvent) {
    forEvent = new Map();
    listeners.set(event, forEvent);
  }
  forEvent.set(eventId, handlerId);
  return () => {
    void unlisten(event, eventId).catch((error) => console.warn("[host] unlisten failed", event, error));
  };
}

/** Like `listen`, but ends the subscription after the first delivery. */
export async function once<T = unknown>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  let stop: UnlistenFn | null = null;
  let fired = false;
  stop = await listen<T>(event, (e) => {
    if (fired) return;
    fired = true;
    stop?.();
    handler(e);
  });
  if (fired) stop();
  return stop;
}

/**
 * Ends one subscription. The page callback is freed at once; the host is told afterwards.
 * Ending a subscription twice, or one that is unknown, does nothing.
 */
export async function unlisten(event: string, eventId: number): Promise<void> {
  const forEvent = listeners.get(event);
  const handlerId = forEvent?.get(eventId);
  if (forEvent === undefined || handlerId === undefined) return;
  forEvent.delete(eventId);
  if (forEvent.size === 0) listeners.delete(event);
  unregisterCallback(handlerId);
  await invoke("plugin:event|unlisten", { event, eventId });
}

/** Sends an event to every listener of the app (the page's own and the host's). */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit", { event, payload });
}

/** Number of live page subscriptions of `event` (diagnostics and tests). */
export function listenerCount(event: string): number {
  return listeners.get(event)?.size ?? 0;
}
