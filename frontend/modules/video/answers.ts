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
  /** Whether the rows were left out (the plan is large): they come a page at a time. */
  rowsOmitted?: boolean;
  readyRowCount?: number;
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

/** A row of a run as its answer reports it. */
export interface VideoRunItem {
  input: string;
  rowId: string;
  targetId: string;
  /** The file written (a dry run names the file it would write, of 0 bytes); empty when none was. */
  outputs: { path: string; container: string; bytes: number }[];
  /** Whatever did not finish (cancelled, not started) counts as skipped. */
  status: "completed" | "failed" | "skipped";
  detail?: string;
  notStarted?: true;
  durationMs: number;
  /** Once the source was found. */
  inputBytes?: number;
  deinterlaced?: true;
  encoderUsed?: string;
}

/** The answer to a run (convert_videos) or to the resume of an interrupted one (resume_run). */
export interface VideoRunAnswer {
  completed: number;
  failed: number;
  skipped: number;
  results: VideoRunItem[];
  dryRun: boolean;
  /** The bytes of the files this run wrote, and of their sources (files kept from an earlier run not counted). */
  totalBytesIn: number;
  totalBytesOut: number;
  cancelled?: true;
  /** "shutdown": the engine ended under the run, which is left to a resume. */
  interruptedReason?: "cancel" | "shutdown";
  /** The run's record, when the application data keeps runs. */
  runId?: string;
  /** The encoders that ran at once and the threads of each (0: the encoder's own); left out when the engine's shutdown cut the run off. */
  encoders?: number;
  threadsPerEncoder?: number;
}

/** What the engine's FFmpeg can read, write and accelerate (get_capabilities). */
export interface VideoCapabilitiesAnswer {
  containers: Record<string, { read: boolean; write: boolean }>;
  /** Hardware encoders count only when a probe encode with them worked on this machine. */
  videoCodecs: Record<string, { softwareEncoders: string[]; hardwareEncoders: string[]; unavailableHardwareEncoders: string[] }>;
  hwAccels: { vendor: "nvidia" | "intel" | "amd" | "vaapi" | "apple"; available: boolean; devices?: string[] }[];
}

/** A stream of a probed file. */
export interface VideoStreamFacts {
  index: number;
  codec: string;
  language?: string;
  title?: string;
}

/** Everything the engine reads of one file (extract_metadata): the scanned record with every tag the file holds. */
export interface VideoMetadataAnswer {
  path: string;
  container: string;
  bytes: number;
  durationSeconds: number;
  /** The first video stream's, beside the streams. */
  fieldOrder?: string;
  colorTransfer?: string;
  pixelFormat?: string;
  videoStreams: (VideoStreamFacts & { width: number; height: number; fps: number; pixelFormat?: string; fieldOrder?: string; colorTransfer?: string; bitRateKbps?: number })[];
  audioStreams: (VideoStreamFacts & { channels: number; sampleRate: number; bitRateKbps?: number })[];
  subtitleStreams: VideoStreamFacts[];
  attachments: (VideoStreamFacts & { filename?: string })[];
  /** Each chapter with its tags (a chapter the probe gave no record of has none). */
  chapters: { start: number; end: number; title?: string; tags?: Record<string, string> }[];
  formatName: string;
  bitRateKbps: number;
  metadata: Record<string, string>;
  /** Every stream with its tags as the file holds them. */
  streams: { index: number; type: string; codec: string; tags: Record<string, string> }[];
}

/** A sample of one target (preview_encode): made, or failed with why; what was made before a failure stays. */
export interface VideoPreviewVariantAnswer {
  status: "completed" | "failed";
  /** Left out when the target could not be read. */
  label?: string;
  detail?: string;
  warnings: string[];
  encodedPath?: string;
  bytes?: number;
  estimatedFullBytes?: number;
  width?: number;
  height?: number;
  bitrateKbps?: number;
  encodeMs?: number;
  encoderUsed?: string;
  thumbBase64?: string;
  thumbMimeType?: string;
  /** Only for a sample the page's player can show as it is, of 32 MiB at most. */
  playbackBase64?: string;
  playbackMimeType?: string;
}

/** The samples of a preview and the source's own, at one time of the source. */
export interface VideoPreviewAnswer {
  sourceAtSeconds: number;
  warnings: string[];
  variants: VideoPreviewVariantAnswer[];
  sourceThumbBase64?: string;
  sourceThumbMimeType?: string;
  sourcePlaybackBase64?: string;
  sourcePlaybackMimeType?: string;
}
