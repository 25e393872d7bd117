// Generated from config/engine-commands.json by tools/scripts/gen_engine_commands.cmake: edit that file.
// The vorn-picture-sidecar program's commands: payload and answer types, time limit in ms (null: none) and cancel group.
import { command } from "../../sidecar/commands";
import type { EngineRow, PictureCapabilitiesAnswer, PicturePreviewAnswer, PictureRunAnswer } from "./answers";
import type { IconSetPlan, IconSetPreview, IconSetResult } from "./icon-plan";

export const PICTURE_ENGINE_COMMANDS = {
  applyPreparedEncodingOverrides: command<{ planId: string; rowId: string; scope?: "row" | "folder" | "selected" | "unselected" | "all" | "output-format"; encoding?: Record<string, unknown> | null }, { planId: string; outputFormat: string; matchingFormatCount: number; affectedCount: number; encoding: Record<string, unknown> | null }, "apply_prepared_encoding_overrides">("apply_prepared_encoding_overrides", 120000),
  cancelConversion: command<{ reason?: string } | undefined, { cancelled: boolean }, "cancel_conversion">("cancel_conversion", 120000),
  cancelIconSet: command<{ reason?: string }, { cancelled: boolean }, "cancel_icon_set">("cancel_icon_set", 120000),
  convertImages: command<{ plan?: object; rows?: object[]; rowOverrides?: object[]; usePreparedPlan?: boolean; planId?: string; preparedPlanConflictResolution?: "rename" | "overwrite" | "skip" | ""; attemptId?: string }, PictureRunAnswer, "convert_images">("convert_images", 120000, "convert"),
  getCapabilities: command<Record<string, never>, PictureCapabilitiesAnswer, "get_capabilities">("get_capabilities", 120000),
  getPreparedPlan: command<{ planId: string; offset: number; limit: number }, { rows: EngineRow[]; hasMore: boolean; rowCount: number }, "get_prepared_plan">("get_prepared_plan", 120000),
  listRuns: command<{ limit?: number }, { runs: Record<string, unknown>[] }, "list_runs">("list_runs", 120000),
  makeIconSet: command<{ plan: IconSetPlan }, IconSetResult, "make_icon_set">("make_icon_set", 120000, "icon-set"),
  pauseConversion: command<Record<string, never> | undefined, { paused: true }, "pause_conversion">("pause_conversion", 120000),
  planConversions: command<{ inputs: unknown[]; outputDir?: string; sameAsInput?: boolean; outputFormats?: string[]; rename?: Record<string, unknown>; conflict?: "ask" | "rename" | "overwrite" | "skip"; selfConvert?: "ask" | "rename" | "skip"; preserveStructure?: boolean; sourceRoots?: string[]; sourceBranches?: string[]; omitRows?: boolean; resize?: unknown; quality?: unknown; qualityByFormat?: unknown; metadata?: unknown; watermark?: unknown; color?: unknown; autoRotate?: boolean }, { planId: string; rowCount: number; readyRowCount: number; pendingConflictCount: number; rows: EngineRow[]; rowsOmitted?: true; preflightFindings: unknown[]; warnings: string[] }, "plan_conversions">("plan_conversions", 120000),
  previewConversion: command<{ input: { path: string } & Record<string, unknown>; outputFormat: string; previewMaxPx?: number; quality?: unknown; resize?: unknown; metadata?: unknown; watermark?: unknown; color?: unknown; autoRotate?: boolean }, PicturePreviewAnswer, "preview_conversion">("preview_conversion", 120000),
  previewIconSet: command<{ plan: IconSetPlan }, IconSetPreview, "preview_icon_set">("preview_icon_set", 120000),
  readThumbnail: command<{ path: string; maxSize: number }, { mimeType: string; base64: string; width: number; height: number }, "read_thumbnail">("read_thumbnail", 120000),
  resolvePreparedPlanConflicts: command<{ planId: string; resolution: "rename" | "overwrite" | "skip"; rowId?: string }, { pendingConflictCount: number; readyRowCount: number; rowCount: number }, "resolve_prepared_plan_conflicts">("resolve_prepared_plan_conflicts", 120000),
  resumeConversion: command<Record<string, never> | undefined, { resumed: true }, "resume_conversion">("resume_conversion", 120000),
  resumeRun: command<{ runId: string; attemptId?: string }, PictureRunAnswer, "resume_run">("resume_run", 120000, "convert"),
  scanImages: command<{ paths: string[]; formats?: readonly string[]; recursive?: boolean; maxFiles?: number; skipJunkDirectories?: boolean }, { files: Record<string, unknown>[]; warnings: string[]; truncated?: true }, "scan_images">("scan_images", 120000),
};
