// The clamps a watch's stored plan passes, shared by the converting modules' watch parts. Kept apart
// from the registry, which loads the modules that use them.

/** An output conflict policy of a watch's plan; anything else overwrites. */
export const watchConflictPolicy = (value: unknown): "overwrite" | "rename" | "skip" =>
  value === "overwrite" || value === "rename" || value === "skip" ? value : "overwrite";
/** What a watch does with a source already in the output format; anything else skips. */
export const watchSelfConvertPolicy = (value: unknown): "rename" | "skip" => (value === "rename" || value === "skip" ? value : "skip");
/** The texts of a stored list, anything else dropped. */
export const watchTextList = (value: unknown): string[] => (Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : []);
/** The clamps of a plan that lists its output formats under one conflict policy. */
export const normalizeFormatListPlan = (plan: Record<string, unknown>): Record<string, unknown> => ({
  ...plan,
  onConflict: watchConflictPolicy(plan.onConflict),
  onSelfConvert: watchSelfConvertPolicy(plan.onSelfConvert),
  outputFormats: watchTextList(plan.outputFormats),
});
/** Whether a plan that lists its output formats names any. */
export const formatListPlanHasOutputs = (plan: unknown): boolean => watchTextList((plan as { outputFormats?: unknown } | null)?.outputFormats).length > 0;
