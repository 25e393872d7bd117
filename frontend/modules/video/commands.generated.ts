// Generated from config/engine-commands.json by tools/scripts/gen_engine_commands.cmake: edit that file.
// The vorn-video-sidecar program's commands: payload and answer types, time limit in ms (null: none) and cancel group.
import { command } from "../../sidecar/commands";
import type { VideoCapabilitiesAnswer, VideoMetadataAnswer, VideoPlanAnswer, VideoPlanRow, VideoPreviewAnswer, VideoRunAnswer, VideoScanAnswer } from "./answers";

export const VIDEO_COMMANDS = {
  cancelConversion: command<{ reason?: string } | undefined, { cancelled: boolean }, "cancel_conversion">("cancel_conversion", 120000),
  cancelPreview: command<Record<string, never>, { cancelled: boolean }, "cancel_preview">("cancel_preview", 120000),
  cancelSecondary: command<Record<string, never>, { cancelled: boolean }, "cancel_secondary">("cancel_secondary", 120000),
  convertVideos: command<{ plan?: object; rows?: object[]; usePreparedPlan?: boolean; planId?: string; preparedPlanConflictResolution?: string; rowOverrides?: object[]; attemptId?: string }, VideoRunAnswer, "convert_videos">("convert_videos", null, "convert"),
  extractMetadata: command<{ path: string }, VideoMetadataAnswer, "extract_metadata">("extract_metadata", 120000, "secondary"),
  extractStreams: command<{ inputPath: string; outputDir: string; streams: { index: number }[]; conflict?: "rename" | "overwrite" | "skip" }, { outputs: ({ status: "completed"; path: string; index: number } | { status: "skipped"; detail: string; index: number } | { status: "failed"; detail: string; index?: number })[] }, "extract_streams">("extract_streams", null, "secondary"),
  extractThumbnails: command<{ plan: { inputPath: string; outputDir: string; outputBaseName?: string; options?: Record<string, unknown>; conflict?: "rename" | "overwrite" | "skip" } }, { outputs: { path: string }[]; warnings: string[] }, "extract_thumbnails">("extract_thumbnails", null, "secondary"),
  getCapabilities: command<Record<string, never>, VideoCapabilitiesAnswer, "get_capabilities">("get_capabilities", 120000),
  getPreparedPlan: command<{ planId: string; offset: number; limit: number }, { rows: VideoPlanRow[]; hasMore: boolean; rowCount: number }, "get_prepared_plan">("get_prepared_plan", 120000),
  listRuns: command<{ limit?: number }, { runs: Record<string, unknown>[] }, "list_runs">("list_runs", 120000),
  makeClipExport: command<{ plan: { inputPath: string; outputDir: string; outputBaseName?: string; options?: Record<string, unknown>; conflict?: "rename" | "overwrite" | "skip" } }, { output: { path: string; bytes: number }; skipped?: never } | { output: null; skipped: true }, "make_clip_export">("make_clip_export", null, "secondary"),
  pauseConversion: command<Record<string, never> | undefined, { paused: true }, "pause_conversion">("pause_conversion", 120000),
  planConversions: command<{ inputs: unknown[]; targets: object[]; outputDir?: string; selfConvert?: string; preserveStructure?: boolean; sourceRoots?: string[]; sourceBranches?: string[]; omitRows?: boolean; sameAsInput?: boolean }, VideoPlanAnswer, "plan_conversions">("plan_conversions", 120000),
  previewEncode: command<{ plan: { input: Record<string, unknown>; outputDir?: string; atSeconds?: number; previewSeconds?: number; mode?: string; conflict?: string; variants: Record<string, unknown>[] } }, VideoPreviewAnswer, "preview_encode">("preview_encode", null, "preview"),
  readThumbnail: command<{ path: string; atSeconds: number; maxSize: number }, { mimeType?: string; base64?: string }, "read_thumbnail">("read_thumbnail", 120000),
  resolvePreparedPlanConflicts: command<{ planId: string; resolution: "rename" | "overwrite" | "skip"; rowId?: string }, { pendingConflictCount: number; readyRowCount: number; rowCount: number }, "resolve_prepared_plan_conflicts">("resolve_prepared_plan_conflicts", 120000),
  resumeConversion: command<Record<string, never> | undefined, { resumed: true }, "resume_conversion">("resume_conversion", 120000),
  resumeRun: command<{ runId: string; attemptId?: string }, VideoRunAnswer, "resume_run">("resume_run", null, "convert"),
  scanVideos: command<{ paths: string[]; recursive?: boolean; maxFiles?: number; containers?: string[]; probeMetadata?: boolean; skipJunkDirectories?: boolean }, VideoScanAnswer, "scan_videos">("scan_videos", null),
};
