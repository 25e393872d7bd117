// Privacy scrubbing of everything analytics sends (e-mail addresses and file paths masked, long texts
// cut, personal property names dropped) and the coarse values made from run data and error texts.

export const SCRUB_TEXT_LIMIT = 240;
export const SCRUB_STACK_LIMIT = 960;
const ELLIPSIS = "…";

const DROPPED_WORDS = [
  "path", "file_name", "filename", "basename", "directory", "folder", "email", "account", "customer",
  "media_title", "track_title", "track", "artist", "album", "title", "name", "metadata", "artwork",
  "cover_art", "thumbnail", "feedback", "message_text",
];
const NEVER_DROPPED = new Set(["route_path", "product_name"]);
const MESSAGE_LIKE: Readonly<Record<string, number>> = {
  componentStack: SCRUB_STACK_LIMIT,
  stack: SCRUB_STACK_LIMIT,
  detail: SCRUB_TEXT_LIMIT,
  message: SCRUB_TEXT_LIMIT,
  error_message: SCRUB_TEXT_LIMIT,
};
/** Properties that hold a route of the page, not a file path: cut, never masked. */
const ROUTE_LIKE = new Set(["route_path", "initial_route", "$current_url"]);

/** Whether a property name suggests personal data or a media title (fileName is tested as file_name). */
export function isDroppedPropertyName(name: string): boolean {
  if (NEVER_DROPPED.has(name)) return false;
  const parts = `_${name.replace(/([a-z0-9])([A-Z])/g, "$1_$2").toLowerCase()}_`;
  return DROPPED_WORDS.some((word) => parts.includes(`_${word}_`));
}

function cut(text: string, limit: number): string {
  return text.length > limit ? `${text.slice(0, Math.max(0, limit - 1))}${ELLIPSIS}` : text;
}

// The path part of a drive or network path match: up to the file extension(s) of its last component,
// or, without one, the whole match less trailing lower-case words. Extensions are looked for only in
// the last component, so a dot inside a folder name ("v1.2 mixes") never ends the path early.
function maskPathMatch(match: string): string {
  const lastSep = Math.max(match.lastIndexOf("/"), match.lastIndexOf("\\"));
  const head = match.slice(0, lastSep + 1);
  const last = match.slice(lastSep + 1);
  const ext = /^[^.]*?(?:\.[A-Za-z0-9]{1,10}(?![A-Za-z0-9\\/]))+/.exec(last);
  if (ext) return `<path>${last.slice(ext[0].length)}`;
  const trailing = /(?:\s+[a-z]{2,})+$/.exec(match);
  if (trailing && trailing.index > head.length - 1) return `<path>${trailing[0]}`;
  return "<path>";
}

/** Masks e-mail addresses and file paths, collapses white space and cuts the text to `limit`. */
export function scrubText(value: string, limit = SCRUB_TEXT_LIMIT): string {
  let text = String(value ?? "").replace(/\r\n/g, "\n").trim();
  text = text.replace(/[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}/gi, "<email>");
  text = text.replace(/'(?:file:\/\/\/?|[A-Za-z]:[\\/]|~|\\|\/)[^']*'/gi, "'<path>'");
  text = text.replace(/"(?:file:\/\/\/?|[A-Za-z]:[\\/]|~|\\|\/)[^"]*"/gi, '"<path>"');
  text = text.replace(/file:\/\/\/?[^\s'"<>]*/gi, "<path>");
  text = text.replace(/[A-Za-z]:(?:[\\/][^\\/:*?"<>|\r\n]+)+/g, maskPathMatch);
  text = text.replace(/\\\\[^\n'"<>]+/g, maskPathMatch);
  text = text.replace(/(^|[\s("'=])~\/[^'"<>]*/g, "$1<path>");
  text = text.replace(/(^|[\s("'=])\/[^\0'"<>\n]*(?=[\s'"<>:,).!?]|$)/g, "$1<path>");
  text = text.replace(/\s+/g, " ").trim();
  return cut(text, limit);
}

/** A new error with the message (and stack) scrubbed; any other value becomes an error of its text. */
export function scrubError(value: unknown): Error {
  if (value instanceof Error) {
    const scrubbed = new Error(scrubText(value.message, SCRUB_TEXT_LIMIT));
    scrubbed.name = value.name;
    scrubbed.stack = value.stack ? scrubText(value.stack, SCRUB_STACK_LIMIT) : undefined;
    return scrubbed;
  }
  return new Error(scrubText(typeof value === "string" ? value : String(value)));
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function scrubValue(name: string, value: unknown): unknown {
  if (typeof value === "string") {
    if (value.includes("@")) return scrubText(value, SCRUB_TEXT_LIMIT);
    if (name in MESSAGE_LIKE) return scrubText(value, MESSAGE_LIKE[name]);
    if (ROUTE_LIKE.has(name)) return cut(value, SCRUB_TEXT_LIMIT);
    // Every other text is scrubbed too: a path or a long text must not pass under an innocent name.
    return scrubText(value, SCRUB_TEXT_LIMIT);
  }
  if (Array.isArray(value)) {
    return value.map((item) => {
      if (typeof item === "object" && item !== null) return Array.isArray(item) ? item : scrubAnalyticsProperties(item as Record<string, unknown>);
      if (typeof item === "string") return scrubText(item, SCRUB_TEXT_LIMIT);
      return item;
    });
  }
  if (isPlainObject(value)) return scrubAnalyticsProperties(value);
  return value;
}

/** A new property record: personal names dropped, texts scrubbed, nested records scrubbed alike. */
export function scrubAnalyticsProperties(properties: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [name, value] of Object.entries(properties ?? {})) {
    if (isDroppedPropertyName(name)) continue;
    out[name] = scrubValue(name, value);
  }
  return out;
}

export type ErrorClass =
  | "worker-crash"
  | "validation"
  | "disk-space"
  | "permission"
  | "embedded-artwork-ogg"
  | "embedded-artwork"
  | "corrupt-input"
  | "ffmpeg-exit"
  | "unknown";

const DENIED = /\b(?:permission|access)\s+denied\b/;

export function classifyErrorText(input: string): { error_class: ErrorClass; ffmpeg_exit_code: number | null } {
  const text = String(input ?? "").trim();
  const lower = text.toLowerCase();
  const exit = /\b(?:exited(?:\s+mid-task)?\s+with\s+code|exit(?:\s+code)?)\s+(-?\d+|null)\b/i.exec(text);
  const code = exit && exit[1].toLowerCase() !== "null" ? Number(exit[1]) : null;
  const found = (error_class: ErrorClass) => ({ error_class, ffmpeg_exit_code: code });
  const has = (...words: string[]) => words.some((w) => lower.includes(w));
  if (has("worker exited mid-task", "worker had an error", "worker thread missing")) return found("worker-crash");
  if (has("rejected by final safety check", "failed validation", "loop points were missing", "quality check")) return found("validation");
  if (has("insufficient disk space", "disk-space", "no space left", "enospc")) return found("disk-space");
  if (DENIED.test(lower) || has("eacces", "eperm", "access is denied")) return found("permission");
  if (/\benospc\b/.test(lower) || has("no space left", "not enough space", "disk full", "insufficient disk space")) return found("disk-space");
  if (/\b(?:eacces|eperm)\b/.test(lower) || DENIED.test(lower) || has("permission denied", "access is denied", "operation not permitted")) {
    return found("permission");
  }
  const artwork = /unsupported codec id in stream\s*\d+/.test(lower);
  if (artwork && (lower.includes("[ogg") || /\bogg format\b/.test(lower))) return found("embedded-artwork-ogg");
  if (artwork) return found("embedded-artwork");
  if (lower.includes("invalid data found when processing input")) return found("corrupt-input");
  if (exit) return found("ffmpeg-exit");
  return { error_class: "unknown", ffmpeg_exit_code: null };
}

export function errorClassOf(text: string | null | undefined): ErrorClass {
  if (typeof text !== "string" || text.trim() === "") return "unknown";
  return classifyErrorText(scrubText(text, SCRUB_TEXT_LIMIT)).error_class;
}

export type DurationBucket = "under_1s" | "1s_10s" | "10s_1m" | "1m_5m" | "5m_plus" | "unknown";

export function durationBucket(ms: number): DurationBucket {
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms < 0) return "unknown";
  if (ms < 1_000) return "under_1s";
  if (ms < 10_000) return "1s_10s";
  if (ms < 60_000) return "10s_1m";
  if (ms < 300_000) return "1m_5m";
  return "5m_plus";
}

export type RunOutcome = "cancelled" | "failed" | "mixed" | "unknown" | "succeeded";

export function runOutcome(run: { cancelled?: boolean; hasRuntimeError?: boolean; failedCount?: unknown; resultKnown?: boolean }): RunOutcome {
  if (run.cancelled) return "cancelled";
  if (run.hasRuntimeError) return "failed";
  if (typeof run.failedCount === "number" && run.failedCount > 0) return "mixed";
  if (run.resultKnown === false) return "unknown";
  return "succeeded";
}

/** The keys `workflowRunProperties` reads of a convert or compress flow's store (their values are checked as read). */
export interface WorkflowRunValues {
  runTotalCount: unknown;
  outputFormats: unknown;
  outputTargets: unknown;
  runResult: unknown;
  runCompletedCount: unknown;
  runFailedCount: unknown;
  runCancelled: unknown;
}

/** What `workflowRunProperties` reads of a flow store: one of its keys, or the fallback while the store holds none. */
export interface FlowValueSource {
  get<K extends keyof WorkflowRunValues>(key: K, fallback: WorkflowRunValues[K]): WorkflowRunValues[K];
}

export interface WorkflowRunProperties {
  file_count?: number;
  output_formats?: string[];
  completed_count?: number;
  failed_count?: number;
  cancelled?: true;
}

function firstNumber(...candidates: unknown[]): number | undefined {
  return candidates.find((c): c is number => typeof c === "number");
}

/** Counts and classes of a convert or compress run for the run events. */
export function workflowRunProperties(store: FlowValueSource): WorkflowRunProperties {
  const out: WorkflowRunProperties = {};
  const total = store.get("runTotalCount", 0);
  if (typeof total === "number" && total > 0) out.file_count = total;
  const formats = store.get("outputFormats", []);
  let list: string[] = Array.isArray(formats) ? formats.filter((f): f is string => typeof f === "string") : [];
  if (list.length === 0) {
    const targets = store.get("outputTargets", []);
    list = Array.isArray(targets)
      ? targets
          .map((t) => (isPlainObject(t) ? t.outputContainer : undefined))
          .filter((c): c is string => typeof c === "string" && c !== "")
      : [];
  }
  if (list.length > 0) out.output_formats = list.slice(0, 8);
  const result = store.get("runResult", null);
  const r = isPlainObject(result) ? result : {};
  const summary = isPlainObject(r.summary) ? r.summary : {};
  const completed = firstNumber(r.completedCount, r.completed, r.succeeded, summary.completedCount, store.get("runCompletedCount", undefined));
  if (completed !== undefined) out.completed_count = completed;
  const failed = firstNumber(r.failedCount, r.failed, summary.failedCount, store.get("runFailedCount", undefined));
  if (failed !== undefined) out.failed_count = failed;
  if (r.cancelled === true || store.get("runCancelled", false) === true) out.cancelled = true;
  return out;
}
