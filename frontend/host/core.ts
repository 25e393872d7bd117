// Page side of the bridge to the desktop host: command calls, callbacks, channels and file addresses.
// Every other module of the page reaches the host through this folder, so tests can replace the host.

/** What the host's bootstrap script puts on `window.__VORN_INTERNALS__` before any page script runs. */
export interface HostInternals {
  invoke(
    cmd: string,
    args?: Record<string, unknown> | Uint8Array | ArrayBuffer,
    options?: InvokeOptions,
  ): Promise<unknown>;
  transformCallback(fn: (payload: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  convertFileSrc(filePath: string, protocol?: FileProtocol): string;
  fileOrigin: string;
  metadata: {
    currentWindow: { label: string };
    currentWebview: { windowLabel: string; label: string };
  };
}

export interface InvokeOptions {
  headers?: Record<string, string>;
}

export type InvokeArgs = Record<string, unknown> | Uint8Array | ArrayBuffer;
export type FileProtocol = "asset" | "media";

declare global {
  interface Window {
    __VORN_INTERNALS__?: HostInternals;
    __VORN_DESKTOP__?: boolean;
  }
}

/** The rejection text of every call made while no desktop host is present (plain browser). */
export const NO_HOST_ERROR = "The desktop host is not available.";

interface TestHost {
  internals: HostInternals | null;
  desktop: boolean;
}

let testHost: TestHost | null = null;
const resetHooks = new Set<() => void>();

/**
 * Replaces the host for the tests of the page (jsdom has no shell). `null` returns to the real
 * `window.__VORN_INTERNALS__` and drops the page-side bookkeeping (event listeners).
 * Call it from the main thread of a test only.
 */
export function setHostForTests(internals: HostInternals | null, options: { desktop?: boolean } = {}): void {
  testHost = internals === null ? null : { internals, desktop: options.desktop ?? true };
  for (const hook of resetHooks) hook();
}

/** Lets a bindings module drop its page-side state when the host is replaced. */
export function onHostReset(hook: () => void): void {
  resetHooks.add(hook);
}

/** The current host, or undefined in a plain browser. */
export function hostInternals(): HostInternals | undefined {
  if (testHost) return testHost.internals ?? undefined;
  return typeof window === "undefined" ? undefined : window.__VORN_INTERNALS__;
}

/** True when the page runs inside the desktop shell (the host sets the marker before any page script). */
export function isDesktopRuntime(): boolean {
  if (testHost) return testHost.desktop;
  return typeof window !== "undefined" && window.__VORN_DESKTOP__ === true;
}

/** Turns whatever a failed call produced into the one string the page shows or inspects. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error === undefined || error === null) return "Unknown error";
  try {
    const text = JSON.stringify(error);
    return text === undefined ? String(error) : text;
  } catch {
    return String(error);
  }
}

/**
 * Calls a host command (`name` or `plugin:<plugin>|<command>`). Resolves with the host's JSON answer;
 * rejects with one string (the host's failure text, or NO_HOST_ERROR outside the desktop shell).
 */
export async function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}, options?: InvokeOptions): Promise<T> {
  const host = hostInternals();
  if (!host) throw NO_HOST_ERROR;
  try {
    return (await host.invoke(cmd, args, options)) as T;
  } catch (error) {
    throw errorText(error);
  }
}

/** Registers a page function the host can call back by id. Throws outside the desktop shell. */
export function transformCallback<T = unknown>(fn: (payload: T) => void, once = false): number {
  const host = hostInternals();
  if (!host) throw new Error(NO_HOST_ERROR);
  return host.transformCallback(fn as (payload: unknown) => void, once);
}

export function unregisterCallback(id: number): void {
  hostInternals()?.unregisterCallback(id);
}

type ChannelDelivery<T> = { index: number; message: T } | { index: number; end: true };

/**
 * A stream of messages from one host command (for example process output). The host numbers its
 * deliveries; the channel hands them to `onmessage` strictly in index order and frees its callback when
 * the closing delivery has been reached. In a command's arguments it stands as "__CHANNEL__:<id>".
 */
export class Channel<T = unknown> {
  readonly id: number;
  #onmessage: (message: T) => void;
  #nextIndex = 0;
  #pending = new Map<number, ChannelDelivery<T>>();
  #closed = false;

  constructor(onmessage?: (message: T) => void) {
    this.#onmessage = onmessage ?? (() => {});
    this.id = transformCallback<ChannelDelivery<T>>((delivery) => this.#receive(delivery));
  }

  set onmessage(handler: (message: T) => void) {
    this.#onmessage = handler;
  }

  get onmessage(): (message: T) => void {
    return this.#onmessage;
  }

  /** True once the host's closing delivery has been handed on (or the channel was closed here). */
  get closed(): boolean {
    return this.#closed;
  }

  /** Stops delivery and frees the callback; later deliveries are dropped. */
  close(): void {
    if (this.#closed) return;
    this.#closed = true;
    this.#pending.clear();
    unregisterCallback(this.id);
  }

  #receive(delivery: ChannelDelivery<T>): void {
    if (this.#closed || !delivery || typeof delivery.index !== "number") return;
    if (delivery.index < this.#nextIndex) return; // a repeat of a delivery already handed on
    this.#pending.set(delivery.index, delivery);
    for (let next = this.#pending.get(this.#nextIndex); next; next = this.#pending.get(this.#nextIndex)) {
      this.#pending.delete(this.#nextIndex);
      this.#nextIndex += 1;
      if ("end" in next && next.end) {
        this.close();
        return;
      }
      this.#onmessage((next as { message: T }).message);
    }
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

/**
 * The address under which the host's loopback endpoint serves a local file: `asset` for whole files
 * (pictures, text, audio for the waveform), `media` for ranged streaming. The path is percent-encoded
 * as one segment, so blanks, colons, `#`, `?` and both separators survive.
 */
export function convertFileSrc(filePath: string, protocol: FileProtocol = "asset"): string {
  const host = hostInternals();
  if (!host) return filePath;
  if (typeof host.fileOrigin === "string" && host.fileOrigin.length > 0) {
    return `${host.fileOrigin.replace(/\/+$/, "")}/${protocol}/${encodeURIComponent(filePath)}`;
  }
  return host.convertFileSrc(filePath, protocol);
}

/** Labels of the window and web view the page runs in ("main" in the shipped program). */
export function currentWindowLabel(): string {
  return hostInternals()?.metadata?.currentWindow?.label ?? "main";
}
