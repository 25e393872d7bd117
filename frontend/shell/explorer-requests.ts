// The file-manager requests as the page takes them from the shell: checked again field by field, the
// same selection sent to several modules narrowed to one, and queued without near-duplicates.
import { invoke, listen } from "../host";
import { EXPLORER_MODULES, findShippedConvertOutput, guessPathKind, pickModuleForPaths, type ExplorerModule, type ExplorerPathEntry } from "../wizard/explorer-convert";
import { stat } from "../host/plugins";

export const REQUEST_MAX_BYTES = 1_048_576;
export const REQUEST_MAX_PATHS = 10_000;
export const REQUESTS_EVENT = "explorer-convert://requests";
export const ACTION_CONVERT = "explorer-convert";
export const ACTION_CATALOG = "explorer-catalog-add-folder";

export type ExplorerRequest =
  | { version: 1; requestId: string; action: typeof ACTION_CONVERT; module: ExplorerModule; output: { kind: string; id: string }; paths: string[]; receivedAt: string }
  | { version: 1; requestId: string; action: typeof ACTION_CATALOG; paths: string[]; receivedAt: string };
export type ExplorerConvertRequest = Extract<ExplorerRequest, { action: typeof ACTION_CONVERT }>;

export type ParseResult = { ok: true; request: ExplorerRequest } | { ok: false; error: string; message: string };

const fail = (error: string, message: string): ParseResult => ({ ok: false, error, message });
const text = (v: unknown) => (typeof v === "string" ? v.trim() : "");
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function utf8Length(value: string): number {
  return typeof TextEncoder === "undefined" ? value.length : new TextEncoder().encode(value).length;
}

function cleanPaths(list: unknown[]): string[] {
  return list.filter((p): p is string => typeof p === "string").map((p) => p.trim()).filter((p) => p !== "");
}

export function parseExplorerConvertRequest(raw: string, byteLength = utf8Length(raw)): ParseResult {
  if (byteLength > REQUEST_MAX_BYTES) return fail("oversized", "Explorer convert request exceeds the size cap.");
  let doc: unknown;
  try {
    doc = JSON.parse(raw);
  } catch {
    return fail("invalid-json", "Explorer convert request is not valid JSON.");
  }
  if (!isObject(doc)) return fail("schema", "Explorer convert request must be an object.");
  if (doc.version !== 1) return fail("schema", "Explorer convert request version is not supported.");
  const requestId = text(doc.requestId);
  if (!requestId) return fail("schema", "Explorer convert request is missing requestId.");
  const action = text(doc.action);
  const receivedAt = text(doc.receivedAt) || "1970-01-01T00:00:00.000Z";
  if (action === ACTION_CATALOG) {
    if (!Array.isArray(doc.paths)) return fail("schema", "Explorer catalog request paths must be an array.");
    if (doc.paths.length > REQUEST_MAX_PATHS) return fail("path-count", "Explorer catalog request has too many paths.");
    const paths = cleanPaths(doc.paths);
    if (paths.length === 0) return fail("empty-paths", "Explorer catalog request has no paths.");
    return { ok: true, request: { version: 1, requestId, action: ACTION_CATALOG, paths, receivedAt } };
  }
  if (action !== ACTION_CONVERT) return fail("unknown-action", "Explorer request action is not supported.");
  const module = text(doc.module) as ExplorerModule;
  if (!EXPLORER_MODULES.includes(module)) return fail("schema", "Explorer convert request module is not supported.");
  if (!isObject(doc.output)) return fail("schema", "Explorer convert request is missing output.");
  const id = text(doc.output.id);
  const kind = text(doc.output.kind);
  if (!id || !kind) return fail("schema", "Explorer convert request output is incomplete.");
  const shipped = findShippedConvertOutput(module, id);
  if (!shipped || shipped.kind !== kind) return fail("unknown-output", "Explorer convert request output is not a shipped convert type.");
  if (!Array.isArray(doc.paths)) return fail("schema", "Explorer convert request paths must be an array.");
  if (doc.paths.length > REQUEST_MAX_PATHS) return fail("path-count", "Explorer convert request has too many paths.");
  const paths = cleanPaths(doc.paths);
  if (paths.length === 0) return fail("empty-paths", "Explorer convert request has no paths.");
  return { ok: true, request: { version: 1, requestId, action: ACTION_CONVERT, module, output: { kind: shipped.kind, id: shipped.id }, paths, receivedAt } };
}

export function explorerPathSetKey(paths: readonly string[]): string {
  return paths
    .map((p) => p.trim())
    .filter((p) => p !== "")
    .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))
    .join("\0");
}

export function explorerRequestKey(request: ExplorerConvertRequest): string {
  return [request.module, request.output.id, ...request.paths].join("\0");
}

/**
 * Narrows one selection sent to several modules to the module most of its files belong to. A request
 * for the kept module in another format is a choice of its own and stays; only the other modules'
 * requests are discarded, and the caller tells the user which.
 */
export function dedupeExplorerRequests(requests: readonly ExplorerConvertRequest[]): { keep: ExplorerConvertRequest[]; discard: ExplorerConvertRequest[] } {
  const groups = new Map<string, ExplorerConvertRequest[]>();
  for (const r of requests) {
    const key = explorerPathSetKey(r.paths);
    groups.set(key, [...(groups.get(key) ?? []), r]);
  }
  const dropped = new Set<ExplorerConvertRequest>();
  for (const group of groups.values()) {
    if (group.length < 2) continue;
    const entries: ExplorerPathEntry[] = group[0].paths.map((path) => ({ path, kind: guessPathKind(path) }));
    const winner = pickModuleForPaths(entries, group.map((r) => r.module));
    const stays = group.find((r) => r.module === winner) ?? group[0];
    for (const r of group) if (r.requestId !== stays.requestId && r.module !== stays.module) dropped.add(r);
  }
  return { keep: requests.filter((r) => !dropped.has(r)), discard: requests.filter((r) => dropped.has(r)) };
}

export const COALESCE_WINDOW_MS = 2000;

export class ExplorerRequestQueue {
  #items: { request: ExplorerConvertRequest; enqueuedAtMs: number }[] = [];

  /** False when the request was coalesced with one already waiting. */
  enqueue(request: ExplorerConvertRequest, now: number): boolean {
    if (this.#items.some((i) => i.request.requestId === request.requestId)) return false;
    const key = explorerRequestKey(request);
    for (let i = this.#items.length - 1; i >= 0; i--) {
      const item = this.#items[i];
      if (item.enqueuedAtMs < now - COALESCE_WINDOW_MS) break;
      if (explorerRequestKey(item.request) === key) return false;
    }
    this.#items.push({ request, enqueuedAtMs: now });
    return true;
  }
  peek() {
    return this.#items[0]?.request;
  }
  shift() {
    return this.#items.shift()?.request;
  }
  unshift(request: ExplorerConvertRequest, now: number) {
    this.#items.unshift({ request, enqueuedAtMs: now });
  }
  get length() {
    return this.#items.length;
  }
  clear() {
    this.#items = [];
  }
}

// ---- The shell's end ------------------------------------------------------------------------------

export async function drainExplorerRequests(): Promise<ExplorerRequest[]> {
  try {
    const answer = await invoke<unknown>("explorer_convert_drain_requests");
    if (!Array.isArray(answer)) return [];
    return answer.flatMap((element) => {
      const parsed = parseExplorerConvertRequest(JSON.stringify(element));
      return parsed.ok ? [parsed.request] : [];
    });
  } catch {
    return [];
  }
}

/** Why request files were refused by the shell since the last call (each sentence once). */
export async function drainExplorerRejections(): Promise<string[]> {
  try {
    const answer = await invoke<unknown>("explorer_convert_drain_rejections");
    return Array.isArray(answer) ? answer.filter((s): s is string => typeof s === "string") : [];
  } catch {
    return [];
  }
}

export async function acknowledgeExplorerRequest(requestId: string): Promise<void> {
  await invoke("explorer_convert_ack_request", { requestId }).catch(() => undefined);
}

export async function listenForExplorerRequests(callback: () => void): Promise<() => void> {
  try {
    return await listen(REQUESTS_EVENT, () => callback());
  } catch {
    return () => undefined;
  }
}

/** Each path as the disk says (a directory is a folder); a path the disk cannot answer for is guessed. */
export async function classifyExplorerPaths(paths: readonly string[]): Promise<ExplorerPathEntry[]> {
  const entries: ExplorerPathEntry[] = [];
  for (const path of paths) {
    try {
      const info = await stat(path);
      entries.push({ path, kind: info.isDirectory ? "folder" : "file" });
    } catch {
      entries.push({ path, kind: guessPathKind(path) });
    }
  }
  return entries;
}
