// Loop tags (LOOPSTART / LOOPLENGTH, used by games and trackers) survive only in some output formats.
// The plan does not read every source's tags; when the user opens the sample of a planned row, the
// engine is asked about that one source, and each of its rows bound for a format that cannot store
// loop tags gets a warning that they will be lost.
import type { ReviewRow } from "../../wizard/records";
import { audioFormatLabel } from "./controls/encoding";

/** The formats that have nowhere to keep loop tags. */
export const LOOP_TAGLESS_FORMATS: readonly string[] = ["wav", "m4a-aac", "m4a-alac", "wma", "ac3", "mp2"];
export const cannotStoreLoopTags = (format: string) => LOOP_TAGLESS_FORMATS.includes(format);

export interface LoopTagFinding {
  severity: "warning";
  code: "loop-tags-unsupported";
  rowId: string;
  message: string;
}

export function loopTagsUnsupportedFinding(row: ReviewRow): LoopTagFinding {
  return {
    severity: "warning",
    code: "loop-tags-unsupported",
    rowId: row.id,
    message: `${audioFormatLabel(row.outputFormat)} cannot store loop tags. Any LOOPSTART/LOOPLENGTH on the source will be lost.`,
  };
}

export interface LoopTagProbeClient {
  probeLoopTags(payload: { inputFiles: string[] }): Promise<unknown>;
}

/**
 * Whether the row's source carries loop tags, asked of the engine only for a row whose answer is not
 * known yet and whose format cannot keep them; null when there is nothing to ask or the probe failed
 * (nothing changes then).
 */
export async function probeLoopTagsForReviewRow(client: LoopTagProbeClient | null | undefined, row: ReviewRow): Promise<boolean | null> {
  if (!client || typeof row.sourceHasLoopTags === "boolean" || !cannotStoreLoopTags(row.outputFormat)) return null;
  try {
    const answer = (await client.probeLoopTags({ inputFiles: [row.inputFile] })) as { results?: { sourceHasLoopTags?: unknown }[] };
    return answer?.results?.[0]?.sourceHasLoopTags === true;
  } catch {
    return null;
  }
}

/**
 * The probe's answer applied: set on every row of that source (compared without case) bound for a
 * tagless format, and, when the source has loop tags, one warning per such row that has none yet.
 */
export function applyLoopTagAnswer(inputFile: string, has: boolean, rows: readonly ReviewRow[], findings: readonly unknown[]): { rows: ReviewRow[]; findings: unknown[] } {
  const key = inputFile.toLowerCase();
  const touched: ReviewRow[] = [];
  const nextRows = rows.map((r) => {
    if (r.inputFile.toLowerCase() !== key || !cannotStoreLoopTags(r.outputFormat)) return r;
    const next = r.sourceHasLoopTags === has ? r : { ...r, sourceHasLoopTags: has };
    touched.push(next);
    return next;
  });
  if (!has) return { rows: nextRows, findings: [...findings] };
  const flagged = new Set(
    findings.filter((f): f is { code: string; rowId: string } => !!f && typeof f === "object" && (f as { code?: unknown }).code === "loop-tags-unsupported").map((f) => f.rowId),
  );
  return { rows: nextRows, findings: [...findings, ...touched.filter((r) => !flagged.has(r.id)).map(loopTagsUnsupportedFinding)] };
}
