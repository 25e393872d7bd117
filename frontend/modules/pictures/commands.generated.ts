// Generated from config/engine-commands.json by tools/scripts/gen_engine_commands.cmake: edit that file.
// The vorn-picture-sidecar program's commands: payload and answer types, time limit in ms (null: none) and cancel group.
import { command } from "../../sidecar/commands";
import type { EngineRow, PicturePreviewAnswer } from "./answers";
import type { IconSetResult } from "./icon-plan";

export const PICTURE_ENGINE_COMMANDS = {
  applyPreparedEncodingOverrides: command<unknown, unknown, "apply_prepared_encoding_overrides">("apply_prepared_encoding_overrides", 120000),
  cancelConversion: command<unknown, unknown, "cancel_conversion">("cancel_conversion", 120000),
  cancelIconSet: command<unknown, unknown, "cancel_icon_set">("cancel_icon_set", 120000),
  convertImages: command<unknown, unknown, "convert_images">("convert_images", 120000, "convert"),
  getCapabilities: command<unknown, unknown, "get_capabilities">("get_capabilities", 120000),
  getPreparedPlan: command<{ planId: string; offset: number; limit: number }, { rows?: EngineRow[] }, "get_prepared_plan">("get_prepared_plan", 120000),
  listRuns: command<unknown, unknown, "list_runs">("list_runs", 120000),
  makeIconSet: command<unknown, IconSetResult, "make_icon_set">("make_icon_set", 120000, "icon-set"),
  pauseConversion: command<unknown, unknown, "pause_conversion">("pause_conversion", 120000),
  planConversions: command<unknown, { planId?: string; rowCount?: number; pendingConflictCount?: number; rows?: EngineRow[]; preflightFindings?: unknown[]; warnings?: string[] }, "plan_conversions">("plan_conversions", 120000),
  previewConversion: command<unknown, PicturePreviewAnswer, "preview_conversion">("preview_conversion", 120000),
  previewIconSet: command<unknown, unknown, "preview_icon_set">("preview_icon_set", 120000),
  readThumbnail: command<{ path: string; maxSize: number }, { mimeType: string; base64: string; width: number; height: number }, "read_thumbnail">("read_thumbnail", 120000),
  resolvePreparedPlanConflicts: command<unknown, unknown, "resolve_prepared_plan_conflicts">("resolve_prepared_plan_conflicts", 120000),
  resumeConversion: command<unknown, unknown, "resume_conversion">("resume_conversion", 120000),
  resumeRun: command<unknown, unknown, "resume_run">("resume_run", 120000, "convert"),
  scanImages: command<unknown, { files?: Record<string, unknown>[] }, "scan_images">("scan_images", 120000),
};
