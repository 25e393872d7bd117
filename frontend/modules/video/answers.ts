// What the video engine answers to its scan and plan: the shapes the command table names
// (config/engine-commands.json), in a file that imports nothing of the engine or its screens.

/** A scanned video as the engine probed it; sent back unchanged when previewing, and by its record id when planning. */
export interface VideoInput {
  path: string;
  /** The id the engine keeps the scanned record under (a plan names its inputs by it). */
  recordId?: string;
  container?: string;
  durationSeconds?: number;
  videoStreams?: { width?: number; height?: number }[];
  [field: string]: unknown;
}

/** The engine's answer to a scan: the videos it probed, and the files it could not read as videos. */
export interface VideoScanAnswer {
  files?: VideoInput[];
  skipped?: { path?: string; reason?: string }[];
}

/** The engine's answer to a plan (its rows left out when it keeps a large plan). */
export interface VideoPlanAnswer {
  planId?: string;
  rows?: VideoPlanRow[];
  rowCount?: number;
  pendingConflictCount?: number;
  preflightFindings?: unknown[];
  warnings?: string[];
}

export interface VideoPlanRow {
  id: string;
  input: VideoInput;
  targetId: string;
  targetLabel?: string;
  outputContainer?: string;
  outputFiles: string[];
  conflictKind: string;
  decision: string;
  detail?: string;
  replacesExisting?: boolean;
}
