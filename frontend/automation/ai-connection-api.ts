// The page's side of the shell's AI connection: pairing, polling the relay, replying, calls to a
// module's engine in API mode and the app confirmations. A failing command rejects with the shell's
// error text (an upper-case code).
import type { MediaType } from "../formats/media-kinds";
import { invoke, isDesktopRuntime } from "../host";

/** One request of an assistant, as the relay hands it over. */
export interface AutomationRequest {
  method: "GET" | "POST";
  path: string;
  /** A converting module's media type, a plan module's name (as its manifest gives it) or the Watchdog's. */
  mediaType: MediaType | "watchdog" | (string & {});
  body?: unknown;
  key?: string;
  humanConfirmed?: boolean;
  appConfirmation?: string;
  confirmation?: "app";
}

/** An HTTP-like answer: the status number and a JSON value. */
export interface AutomationResponse {
  status: number;
  data: unknown;
}

/** One unit of work from the relay. */
export interface AutomationCommand {
  id: string;
  request: unknown;
  expires: number;
}

export interface AiConnectionPoll {
  command?: AutomationCommand | null;
  longPoll?: boolean;
}

export interface AiConnectionInfo {
  configured: boolean;
  connected: boolean;
  connectorUrl?: string;
}

export interface AiPairingReview {
  client: string;
  callback: string;
  expires: number;
}

export interface NativeConfirmation {
  id: string;
  expires: number;
}

export const aiConnectionApi = {
  info: (): Promise<AiConnectionInfo> =>
    isDesktopRuntime() ? invoke<AiConnectionInfo>("ai_connection_info") : Promise.resolve({ configured: false, connected: false }),
  review: (code: string) => invoke<AiPairingReview>("ai_connection_review", { code }),
  approve: () => invoke<void>("ai_connection_approve"),
  disconnect: () => invoke<void>("ai_connection_disconnect"),
  poll: () => invoke<AiConnectionPoll>("ai_connection_poll"),
  reply: (id: string, result: AutomationResponse) => invoke<void>("ai_connection_reply", { id, result }),
  api: (request: AutomationRequest, expires?: number) =>
    invoke<AutomationResponse>("ai_connection_api", expires === undefined ? { request } : { request, expires }),
  openConfirmation: (request: AutomationRequest) => invoke<NativeConfirmation>("ai_connection_confirmation_open", { request }),
  cancelConfirmation: (id: string) => invoke<void>("ai_connection_confirmation_cancel", { id }),
  consumeConfirmation: (id: string, request: AutomationRequest) => invoke<void>("ai_connection_confirmation_consume", { id, request }),
};

export type AiConnectionApi = typeof aiConnectionApi;

/** A refusal of the page's own automation code: status 409 with the code as its message. */
export function refusal(code: string): AutomationResponse {
  return { status: 409, data: { error: { code, message: code } } };
}

/** An error whose message is the code to answer with. */
export class AutomationRefusal extends Error {}

export const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
export const isWholeNumber = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v >= 0;

/** JSON text with object members in ascending key order, as the shell writes it. */
export function compactJson(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map(compactJson).join(",")}]`;
  if (isRecord(value)) {
    const keys = Object.keys(value)
      .filter((k) => value[k] !== undefined)
      .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
    return `{${keys.map((k) => `${JSON.stringify(k)}:${compactJson(value[k])}`).join(",")}}`;
  }
  return JSON.stringify(value ?? null);
}
