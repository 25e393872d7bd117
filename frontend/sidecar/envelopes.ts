// The JSON-lines envelopes between the front end and a sidecar program: their shape check, their
// encoding (compact JSON, keys in protocol order, one line feed) and the line framing of output text.

export const ENGINE_PROTOCOL_VERSION = 1;


export interface ReadyEnvelope {
  type: "ready";
  protocolVersion: number;
  instanceId?: string;
}
export interface ResponseEnvelope {
  type: "response";
  requestId: string;
  command: string;
  ok: boolean;
  payload?: unknown;
  error?: string;
}
export interface EventEnvelope {
  type: "event";
  event: string;
  payload?: unknown;
}
export interface FatalErrorEnvelope {
  type: "fatal-error";
  message: string;
  detail?: string;
}
export type EngineEnvelope = ReadyEnvelope | ResponseEnvelope | EventEnvelope | FatalErrorEnvelope;

/** The parsed line when it is an envelope a sidecar may send, else undefined. Other fields are not checked. */
export function parseEngineEnvelope(value: unknown): EngineEnvelope | undefined {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return undefined;
  const v = value as Record<string, unknown>;
  switch (v.type) {
    case "ready":
      return typeof v.protocolVersion === "number" ? (v as unknown as ReadyEnvelope) : undefined;
    case "response":
      return typeof v.requestId === "string" && typeof v.command === "string" && typeof v.ok === "boolean"
        ? (v as unknown as ResponseEnvelope)
        : undefined;
    case "event":
      return typeof v.event === "string" ? (v as unknown as EventEnvelope) : undefined;
    case "fatal-error":
      return typeof v.message === "string" ? (v as unknown as FatalErrorEnvelope) : undefined;
    default:
      return undefined;
  }
}

/** One "command" line; `payload` is left out when the caller passed none. */
export function encodeCommand(requestId: string, command: string, payload?: unknown): string {
  const envelope: Record<string, unknown> = { type: "command", requestId, command };
  if (payload !== undefined) envelope.payload = payload;
  return `${JSON.stringify(envelope)}\n`;
}

/** One "analytics-policy" line; credentials go only with `enabled` true. */
export function encodeAnalyticsPolicy(excluded: boolean, enabled: boolean, credentials: Record<string, string>): string {
  const envelope: Record<string, unknown> = { type: "analytics-policy", excluded, enabled };
  if (enabled) envelope.credentials = credentials;
  return `${JSON.stringify(envelope)}\n`;
}

/**
 * Cuts output text into lines at line feeds. Text after the last line feed waits for more output, so
 * the process service may deliver lines or arbitrary chunks.
 */
export class LineBuffer {
  #rest = "";

  /** The complete lines of `chunk` (with what was waiting before it), not trimmed. */
  push(chunk: string): string[] {
    const text = this.#rest + chunk;
    const parts = text.split("\n");
    this.#rest = parts.pop() ?? "";
    return parts;
  }

  /** The text after the last line feed. */
  get rest(): string {
    return this.#rest;
  }

  clear(): void {
    this.#rest = "";
  }
}
