// How far a long plan in a sidecar has probably got: from the sidecar's own phase reports, else from
// how much of the answer has arrived, else from the time elapsed against an estimate made from the
// size of the request. Pure functions.
import { formatCount } from "../services/format";
import { pathBaseName } from "../services/paths";


const BYTES_PER_ROW = 520;
const FIXED_BYTES = 2_048;
const OMITTED_ROWS_BYTES = 6_144;
const MS_PER_RESPONSE_KIB = 120;
const MS_PER_REQUEST_KIB = 40;
const MIN_DURATION_MS = 2_500;
const MAX_DURATION_MS = 300_000;

export interface PlanWorkEstimate {
  estimatedOutputRows: number;
  estimatedResponseBytes: number;
  estimatedDurationMs: number;
}

export interface PlanPhaseProgress {
  phase: string;
  completed: number;
  total: number;
  currentInput?: string;
}

const PHASES: Readonly<Record<string, { label: string; base: number; span: number }>> = {
  "scanning-sources": { label: "Scanning sources", base: 0, span: 12 },
  "planning-rows": { label: "Planning outputs", base: 12, span: 60 },
  "indexing-output-directories": { label: "Indexing output folders", base: 72, span: 10 },
  "resolving-conflicts": { label: "Resolving conflicts", base: 82, span: 10 },
  preflight: { label: "Running preflight", base: 92, span: 6 },
};

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

export function estimatePlanWork({ request, supportedFileCount = 0 }: { request: unknown; supportedFileCount?: number }): PlanWorkEstimate {
  const r = (typeof request === "object" && request !== null ? request : {}) as Record<string, unknown>;
  const requestKib = (JSON.stringify(request ?? null) ?? "").length / 1024;
  const inputs = Array.isArray(r.inputFiles) ? r.inputFiles.length : 0;
  const inputCount = inputs > 0 ? inputs : Math.max(0, supportedFileCount);
  const formatCount = Math.max(1, Array.isArray(r.outputFormats) ? r.outputFormats.length : 1);
  const rows = Math.max(0, inputCount * formatCount);
  const omitRows = r.omitRows === true;
  const responseBytes = omitRows ? OMITTED_ROWS_BYTES : rows * BYTES_PER_ROW + FIXED_BYTES;
  const raw = omitRows
    ? clamp(rows * 0.35 + 800, MIN_DURATION_MS, MAX_DURATION_MS)
    : (responseBytes / 1024) * MS_PER_RESPONSE_KIB + requestKib * MS_PER_REQUEST_KIB + 500;
  return { estimatedOutputRows: rows, estimatedResponseBytes: responseBytes, estimatedDurationMs: clamp(raw, MIN_DURATION_MS, MAX_DURATION_MS) };
}

export function timeProgressPercent(elapsedMs: number, expectedMs: number): number {
  const e = Math.max(expectedMs, 1);
  const r = elapsedMs / e;
  if (r < 1) return 90 * (1 - (1 - r) ** 3);
  return Math.min(95, 90 + 5 * (1 - Math.exp(-(elapsedMs - e) / e)));
}

function phaseOf(progress: PlanPhaseProgress | null | undefined) {
  if (!progress || !(progress.total > 0)) return null;
  return { ...progress, ...(PHASES[progress.phase] ?? { label: null, base: 0, span: 0 }) };
}

export function planProgressPercent(
  elapsedMs: number,
  estimate: PlanWorkEstimate,
  receivedBytes = 0,
  phase?: PlanPhaseProgress | null,
): number {
  const p = phaseOf(phase);
  if (p) return Math.min(99, p.base + Math.min(1, p.completed / p.total) * p.span);
  if (receivedBytes > 0 && estimate.estimatedResponseBytes > 0) {
    return Math.min(99, 88 + Math.min(1, receivedBytes / estimate.estimatedResponseBytes) * 11);
  }
  return timeProgressPercent(elapsedMs, estimate.estimatedDurationMs);
}

export function planProgressText(estimate: PlanWorkEstimate, elapsedMs: number, percent: number, phase?: PlanPhaseProgress | null): string {
  const p = phaseOf(phase);
  if (p) {
    // A phase the table does not know reads as plain "Working".
    const head = `${p.label ?? "Working"}: ${formatCount(p.completed)} of ${formatCount(p.total)}.`;
    return p.currentInput ? `${head} Current file: ${pathBaseName(p.currentInput)}.` : head;
  }
  const rows = estimate.estimatedOutputRows;
  let text = `Planning ${formatCount(rows)} ${rows === 1 ? "output" : "outputs"}.`;
  if (percent >= 98) return `${text} Finishing up.`;
  const seconds = Math.ceil(Math.max(0, estimate.estimatedDurationMs - elapsedMs) / 1000);
  if (seconds === 0) text += " Still working.";
  else if (seconds >= 60) {
    const minutes = Math.ceil(seconds / 60);
    text += ` About ${minutes} ${minutes === 1 ? "minute" : "minutes"} left.`;
  } else text += ` About ${seconds} ${seconds === 1 ? "second" : "seconds"} left.`;
  return text;
}
