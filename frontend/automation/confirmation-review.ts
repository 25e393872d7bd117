// What the review dialog shows for a change an AI assistant asked for: built from the engine's own
// preview of a conversion, or from the catalog's or the Watchdog's prepared answer of an apply. A
// preview that does not describe exactly what would happen is refused, never shown.
import { AutomationRefusal, isRecord, isWholeNumber } from "./ai-connection-api";

export interface AppConfirmationReview {
  id: string;
  expires: number;
  title: string;
  summary: string;
  facts: Array<{ label: string; value: string }>;
  itemsLabel: string;
  items: string[];
  actionLabel: string;
}

export type ReviewContent = Omit<AppConfirmationReview, "id" | "expires">;

const refuse = (code: string): never => {
  throw new AutomationRefusal(code);
};

/** A count with thousands separators and its noun, with an "s" unless the count is 1. */
export function countOf(n: number, noun: string): string {
  return `${n.toLocaleString("en-US")} ${noun}${n === 1 ? "" : "s"}`;
}

const JOB_NOUNS: Record<string, string> = { audio: "audio file", image: "image", video: "video file" };

/** The review of a conversion start, from the engine's answer to its preview. */
export function buildJobsConfirmationReview(mediaType: string, preview: unknown): ReviewContent {
  const p = isRecord(preview) ? preview : {};
  const { inputCount, outputCount, files, request } = p;
  const valid =
    isWholeNumber(inputCount) && inputCount > 0 && isWholeNumber(outputCount) && outputCount > 0 &&
    Array.isArray(files) && files.length > 0 && files.length === inputCount &&
    files.every((f) => isRecord(f) && typeof f.input === "string" && Array.isArray(f.outputs) && f.outputs.every((o) => typeof o === "string")) &&
    isRecord(request) && typeof request.outputDirectory === "string" &&
    (request.presetId === undefined || typeof request.presetId === "string") &&
    (request.operations === undefined || isRecord(request.operations)) &&
    isRecord(request.options) && request.options.overwrite === false &&
    (request.options.preserveMetadata === undefined || typeof request.options.preserveMetadata === "boolean");
  if (!valid) refuse("INVALID_API_RESPONSE");
  const req = request as Record<string, unknown> & { options: Record<string, unknown> };
  const operations = isRecord(req.operations) ? req.operations : {};
  const outputs = operations.outputs;
  if (outputs !== undefined && (!Array.isArray(outputs) || !outputs.every((o) => isRecord(o) && (o.format === undefined || typeof o.format === "string"))))
    refuse("INVALID_API_RESPONSE");
  const inputs = inputCount as number;
  const formats = ((outputs as Array<{ format?: string }> | undefined) ?? []).map((o) => o.format).filter((f): f is string => typeof f === "string");
  const noun = JOB_NOUNS[mediaType] ?? "file";
  const metadata =
    mediaType === "audio"
      ? req.options.preserveMetadata === true
        ? "Supported tags are kept. Some container-specific metadata may be omitted."
        : "Text tags are removed. Embedded artwork may remain."
      : "Removed from the new files.";
  return {
    title: `Convert ${countOf(inputs, noun)}?`,
    summary: `Your AI assistant asked Vorn to create ${countOf(outputCount as number, "new file")} from exactly these ${countOf(inputs, "selected file")}. Nothing has started yet.`,
    facts: [
      { label: "Output folder", value: req.outputDirectory as string },
      {
        label: "Settings",
        value: typeof req.presetId === "string" ? `Saved preset ${req.presetId}` : `Format ${formats.length > 0 ? formats.join(", ") : "N/A"} with Vorn's default quality`,
      },
      { label: "Metadata", value: metadata },
      { label: "Existing files", value: "Never replaced. Source files are kept. Completed files remain if you cancel later." },
    ],
    itemsLabel: `All ${countOf(inputs, "file")} and their new outputs`,
    items: (files as Array<{ input: string; outputs: string[] }>).map((f) => `${f.input} -> ${f.outputs.join(", ")}`),
    actionLabel: `Convert ${countOf(inputs, "file")}`,
  };
}

const SERVICE_ACTIONS = new Set(["apply-rename", "apply-undo", "apply-scan", "apply-run", "apply-enabled"]);

/** The review of a catalog or Watchdog apply, from the answer of the prepare it applies. */
export function buildServiceConfirmationReview(action: string, prepared: unknown): ReviewContent {
  const p = isRecord(prepared) ? prepared : {};
  let items: string[] = [];
  if (Array.isArray(p.rows)) {
    if (p.rows.some((r) => isRecord(r) && typeof r.warning === "string" && r.warning !== "")) refuse("RESOLVE_WARNINGS_FIRST");
    items = p.rows.filter((r) => isRecord(r) && r.changed !== false).map((r) => `${String((r as Record<string, unknown>).inputPath)} -> ${String((r as Record<string, unknown>).outputPath)}`);
  } else if (Array.isArray(p.candidates)) {
    items = p.candidates.map((c) => (isRecord(c) && typeof c.path === "string" ? c.path : JSON.stringify(c)));
  } else if (Array.isArray(p.files)) {
    items = p.files.map((f) => (typeof f === "string" ? f : JSON.stringify(f)));
  }
  if (Array.isArray(p.unresolvedCollisions) && p.unresolvedCollisions.length > 0) refuse("RESOLVE_WARNINGS_FIRST");
  if (!isWholeNumber(p.affectedCount) || !SERVICE_ACTIONS.has(action)) refuse("INVALID_API_RESPONSE");
  const n = p.affectedCount as number;
  const watch = isRecord(p.watch) ? p.watch : null;
  const watchName = watch && typeof watch.name === "string" && watch.name !== "" ? watch.name : null;
  const watchLabel = watchName ?? (watch && (typeof watch.id === "string" || typeof watch.id === "number") ? String(watch.id) : null);
  const target = watchName ? `watch "${watchName}"` : "this watch";
  const facts: Array<{ label: string; value: string }> = [];
  const fact = (label: string, value: unknown) => {
    if (typeof value === "string" && value !== "") facts.push({ label, value });
    else if (value !== undefined && value !== null && typeof value !== "string") facts.push({ label, value: typeof value === "object" ? JSON.stringify(value) : String(value) });
  };
  fact("Operation", p.operation);
  fact("Watch", watchLabel);
  fact("Affected items", n.toLocaleString("en-US"));
  fact("Effects", p.effects);
  const titles: Record<string, string> = {
    "apply-rename": `Rename ${countOf(n, "file")}?`,
    "apply-undo": `Undo ${countOf(n, "rename")}?`,
    "apply-scan": `Analyze ${countOf(n, "file")} in Catalog?`,
    "apply-run": `Run ${target} on ${countOf(n, "file")}?`,
    "apply-enabled": `Change ${target}?`,
  };
  return {
    title: titles[action],
    summary: "Your AI assistant asked Vorn to apply this reviewed operation. These changes are durable. Nothing has been applied yet.",
    facts,
    itemsLabel: items.length > 0 ? `All ${countOf(items.length, "item")}` : "No individual items",
    items,
    actionLabel: action === "apply-enabled" ? "Apply watch change" : `Apply to ${countOf(n, "item")}`,
  };
}
