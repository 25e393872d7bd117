// What the review dialog shows for a change an AI assistant asked for: built from the engine's own
// preview of a conversion, or from the catalog's or the Watchdog's prepared answer of an apply. A
// preview that does not describe exactly what would happen is refused, never shown. The texts are
// written in the user's language when the review is built.
import type { TranslationKey, Translator } from "../services/i18n";
import { AutomationRefusal, isRecord, isWholeNumber } from "./ai-connection-api";
import { keepsTags } from "./module-automation";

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

/** The values of a counted text: the count (which picks the plural) and the count with thousands separators. */
const counted = (n: number) => ({ count: n, n: n.toLocaleString("en-US") });

const JOB_TITLES: Record<string, TranslationKey> = { audio: "ai.confirm.convertAudio", image: "ai.confirm.convertImages", video: "ai.confirm.convertVideo" };

/** The review of a conversion start, from the engine's answer to its preview. */
export function buildJobsConfirmationReview(mediaType: string, preview: unknown, t: Translator): ReviewContent {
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
  const metadata: TranslationKey =
    keepsTags(mediaType) ? (req.options.preserveMetadata === true ? "ai.confirm.tagsKept" : "ai.confirm.tagsRemoved") : "ai.confirm.metadataRemoved";
  const allFiles = t("ai.confirm.files", counted(inputs));
  return {
    title: t(JOB_TITLES[mediaType] ?? "ai.confirm.convertFiles", counted(inputs)),
    summary: t("ai.confirm.convertSummary", { outputs: t("ai.confirm.newFiles", counted(outputCount as number)), inputs: t("ai.confirm.selectedFiles", counted(inputs)) }),
    facts: [
      { label: t("ai.confirm.outputFolder"), value: req.outputDirectory as string },
      {
        label: t("ai.confirm.settings"),
        value:
          typeof req.presetId === "string"
            ? t("ai.confirm.savedPreset", { id: req.presetId })
            : t("ai.confirm.formatDefault", { formats: formats.length > 0 ? formats.join(", ") : t("ai.confirm.noFormat") }),
      },
      { label: t("ai.confirm.metadata"), value: t(metadata) },
      { label: t("ai.confirm.existingFiles"), value: t("ai.confirm.neverReplaced") },
    ],
    itemsLabel: t("ai.confirm.allWithOutputs", { files: allFiles }),
    items: (files as Array<{ input: string; outputs: string[] }>).map((f) => `${f.input} -> ${f.outputs.join(", ")}`),
    actionLabel: t("ai.confirm.convertAction", { files: allFiles }),
  };
}

const SERVICE_ACTIONS = new Set(["apply-rename", "apply-undo", "apply-scan", "apply-run", "apply-enabled"]);

/** The review of a catalog or Watchdog apply, from the answer of the prepare it applies. */
export function buildServiceConfirmationReview(action: string, prepared: unknown, t: Translator): ReviewContent {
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
  const facts: Array<{ label: string; value: string }> = [];
  const fact = (label: string, value: unknown) => {
    if (typeof value === "string" && value !== "") facts.push({ label, value });
    else if (value !== undefined && value !== null && typeof value !== "string") facts.push({ label, value: typeof value === "object" ? JSON.stringify(value) : String(value) });
  };
  fact(t("ai.confirm.operation"), p.operation);
  fact(t("ai.confirm.watch"), watchLabel);
  fact(t("ai.confirm.affectedItems"), n.toLocaleString("en-US"));
  fact(t("ai.confirm.effects"), p.effects);
  const files = t("ai.confirm.files", counted(n));
  const titles: Record<string, () => string> = {
    "apply-rename": () => t("ai.confirm.renameTitle", { files }),
    "apply-undo": () => t("ai.confirm.undoTitle", { renames: t("ai.confirm.renames", counted(n)) }),
    "apply-scan": () => t("ai.confirm.analyzeTitle", { files }),
    "apply-run": () => (watchName ? t("ai.confirm.runNamedTitle", { name: watchName, files }) : t("ai.confirm.runTitle", { files })),
    "apply-enabled": () => (watchName ? t("ai.confirm.changeNamedTitle", { name: watchName }) : t("ai.confirm.changeTitle")),
  };
  return {
    title: titles[action](),
    summary: t("ai.confirm.applySummary"),
    facts,
    itemsLabel: items.length > 0 ? t("ai.confirm.allItems", { items: t("ai.confirm.items", counted(items.length)) }) : t("ai.confirm.noItems"),
    items,
    actionLabel: action === "apply-enabled" ? t("ai.confirm.applyWatchChange") : t("ai.confirm.applyTo", { items: t("ai.confirm.items", counted(n)) }),
  };
}
