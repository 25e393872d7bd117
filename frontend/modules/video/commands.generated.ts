// Generated from config/engine-commands.json by tools/scripts/gen_engine_commands.cmake: edit that file.
// The vorn-video-sidecar program's commands: payload and answer types, time limit in ms (null: none) and cancel group.
import { command } from "../../sidecar/commands";
import type { VideoPlanAnswer, VideoPlanRow, VideoScanAnswer } from "./answers";

export const VIDEO_COMMANDS = {
  cancelConversion: command<unknown, unknown, "cancel_conversion">("cancel_conversion", 120000),
  cancelPreview: command<unknown, unknown, "cancel_preview">("cancel_preview", 120000),
  cancelSecondary: command<unknown, unknown, "cancel_secondary">("cancel_secondary", 120000),
  convertVideos: command<unknown, unknown, "convert_videos">("convert_videos", null, "convert"),
  extractMetadata: command<unknown, unknown, "extract_metadata">("extract_metadata", 120000, "secondary"),
  extractStreams: command<unknown, unknown, "extract_streams">("extract_streams", null, "secondary"),
  extractThumbnails: command<unknown, unknown, "extract_thumbnails">("extract_thumbnails", null, "secondary"),
  getCapabilities: command<unknown, unknown, "get_capabilities">("get_capabilities", 120000),
  getPreparedPlan: command<{ planId: string; offset: number; limit: number }, { rows?: VideoPlanRow[] }, "get_prepared_plan">("get_prepared_plan", 120000),
  listRuns: command<unknown, unknown, "list_runs">("list_runs", 120000),
  makeClipExport: command<unknown, unknown, "make_clip_export">("make_clip_export", null, "secondary"),
  pauseConversion: command<unknown, unknown, "pause_conversion">("pause_conversion", 120000),
  planConversions: command<unknown, VideoPlanAnswer, "plan_conversions">("plan_conversions", 120000),
  previewEncode: command<unknown, unknown, "preview_encode">("preview_encode", null, "preview"),
  readThumbnail: command<{ path: string; atSeconds: number; maxSize: number }, { mimeType?: string; base64?: string }, "read_thumbnail">("read_thumbnail", 120000),
  resolvePreparedPlanConflicts: command<unknown, unknown, "resolve_prepared_plan_conflicts">("resolve_prepared_plan_conflicts", 120000),
  resumeConversion: command<unknown, unknown, "resume_conversion">("resume_conversion", 120000),
  resumeRun: command<unknown, unknown, "resume_run">("resume_run", null, "convert"),
  scanVideos: command<unknown, VideoScanAnswer, "scan_videos">("scan_videos", null),
};
