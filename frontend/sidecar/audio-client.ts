// The audio sidecar's client: a typed layer over one `EngineTransport` at a time. It starts the program
// on the first command and writes at once (the "ready" line only checks the protocol version), gives
// every command its time-out, lets one conversion run at a time, resolves answers on the next frame (or
// a short timer while the window is hidden, so background runs settle), parses very long lines when
// the page is idle, and ends the process on any protocol fault so that the next command starts afresh.
import { publishNotification } from "../services/notifications";
import { ENGINE_PROTOCOL_VERSION } from "./envelopes";
import { estimatePlanWork } from "./plan-estimate";
import { camelCase, type CamelCase } from "./commands";
import { EngineTransport, type PendingRequest } from "./transport";
import { engineAnalyticsEnv, subscribeAnalyticsPolicy, subscribeEngineNotices, uvThreadpoolSize } from "./runtime";

export const AUDIO_ENGINE_PROGRAM = "binaries/vorn-audio-sidecar";
export const AUDIO_DEFAULT_TIMEOUT_MS = 30_000;
export const LONG_LINE_THRESHOLD = 64_000;
/** How long a settled answer may wait for the next frame before a timer settles it instead. */
export const ANSWER_FRAME_FALLBACK_MS = 100;

const TIMEOUT_GROUPS = [
  [null, ["run_conversion", "retry_failed_job", "rip_disc", "rip_dvd", "prepare_tag_changes", "commit_tag_changes", "stop_batch_rip"]],
  [900_000, ["download_and_install_soundfont"]],
  [300_000, ["prepare_batch", "scan_files", "download_and_install_fluidsynth"]],
  [180_000, ["probe_dvd"]],
  [120_000, ["read_disc", "fingerprint_acoustid", "open_tag_session", "sort_tag_session", "install_tool_from_downloads", "match_library_tracks", "export_migration_playlists", "preview_conversion"]],
  [60_000, ["get_conversion_result_window", "probe_loop_tags", "lookup_disc", "get_tag_window", "get_tag_change_window", "embed_art", "extract_art", "rename_from_tags", "lookup_musicbrainz", "export_tags", "import_tags", "revert_history", "read_audio_preview", "parse_library_export", "restore_quarantined_output"]],
  [30_000, ["start_batch_rip", "plan_library_migration", "eject_drive", "get_prepared_batch", "apply_prepared_encoding_overrides"]],
  [15_000, ["detect_cd_drives", "close_tag_change_preview", "list_history", "preflight", "list_soundfonts", "list_saved_presets", "save_preset", "delete_preset", "list_jobs", "delete_job"]],
  [5_000, ["cancel_rip", "cancel_dvd_rip", "cancel_conversion", "pause_conversion", "resume_conversion", "cancel_metadata_write", "get_batch_rip_status", "acknowledge_batch_rip_drive", "dismiss_unmatched_rip"]],
] as const satisfies readonly (readonly [number | null, readonly string[]])[];

/** Time-out of each command in ms; null waits without limit. Commands not listed get 30,000 ms. */
export const AUDIO_COMMAND_TIMEOUTS_MS: Readonly<Record<string, number | null>> = Object.fromEntries(
  TIMEOUT_GROUPS.flatMap(([ms, commands]) => commands.map((c: string) => [c, ms])),
);

export function audioCommandTimeout(command: string): number | null {
  return Object.prototype.hasOwnProperty.call(AUDIO_COMMAND_TIMEOUTS_MS, command) ? AUDIO_COMMAND_TIMEOUTS_MS[command] : AUDIO_DEFAULT_TIMEOUT_MS;
}

const CONVERSION_COMMANDS = new Set(["run_conversion", "retry_failed_job"]);

const METHOD_EXCEPTIONS = {
  lookup_musicbrainz: "lookupMusicBrainz",
  fingerprint_acoustid: "fingerprintAcoustId",
} as const;
type MethodExceptions = typeof METHOD_EXCEPTIONS;
const camel = (command: string): string =>
  Object.prototype.hasOwnProperty.call(METHOD_EXCEPTIONS, command) ? METHOD_EXCEPTIONS[command as keyof MethodExceptions] : camelCase(command);

type AudioCommandName = (typeof TIMEOUT_GROUPS)[number][1][number];
type MethodOf<C extends string> = C extends keyof MethodExceptions ? MethodExceptions[C] : CamelCase<C>;
/** The client's command methods, named from the command table above. */
export type AudioMethodName = MethodOf<AudioCommandName>;

/** Each client method and the command it sends. */
export const AUDIO_ENGINE_COMMANDS = Object.freeze(
  Object.fromEntries(TIMEOUT_GROUPS.flatMap(([, commands]) => commands.map((c: string) => [camel(c), c]))) as Record<AudioMethodName, AudioCommandName>,
);

const EMPTY_OBJECT_DEFAULT = new Set<AudioMethodName>([
  "getPreparedBatch", "getConversionResultWindow", "detectCdDrives", "cancelRip", "cancelDvdRip", "cancelConversion",
  "pauseConversion", "resumeConversion", "cancelMetadataWrite", "listHistory", "preflight", "downloadAndInstallSoundfont",
  "downloadAndInstallFluidsynth", "listSoundfonts", "listSavedPresets", "listJobs", "stopBatchRip", "getBatchRipStatus",
]);

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type AudioCommandMethods = { [K in AudioMethodName]: (payload?: unknown) => Promise<any> };

export type AudioListener<T = unknown> = (payload: T) => void;

type ListenerKey =
  | "progress" | "ripProgress" | "dvdRipProgress" | "ripTrackComplete" | "metadataWriteProgress" | "tagScanProgress"
  | "workerStats" | "batchRipUpdate" | "prepareBatchTransfer" | "prepareBatchProgress" | "scanFilesProgress";

/** Each event the client understands: its key and the listeners it goes to (none: handled by the client). */
const EVENT_TABLE: readonly (readonly [event: string, key: string, listeners: ListenerKey | null])[] = [
  ["conversion-progress", "conversionProgress", "progress"],
  ["rip-progress", "ripProgress", "ripProgress"],
  ["rip-track-complete", "ripTrackComplete", "ripTrackComplete"],
  ["metadata-write-progress", "metadataWriteProgress", "metadataWriteProgress"],
  ["tag-scan-progress", "tagScanProgress", "tagScanProgress"],
  ["worker-stats", "workerStats", "workerStats"],
  ["batch-rip-update", "batchRipUpdate", "batchRipUpdate"],
  ["dvd-rip-progress", "dvdRipProgress", "dvdRipProgress"],
  ["conversion-interrupted", "conversionInterrupted", null],
  ["prepare-batch-progress", "prepareBatchProgress", "prepareBatchProgress"],
  ["scan-files-progress", "scanFilesProgress", "scanFilesProgress"],
];

export const AUDIO_ENGINE_EVENTS: Readonly<Record<string, string>> = Object.fromEntries(EVENT_TABLE.map(([event, key]) => [event, key]));

const EVENT_LISTENERS: Readonly<Record<string, ListenerKey>> = Object.fromEntries(
  EVENT_TABLE.flatMap(([event, , listeners]) => (listeners ? [[event, listeners]] : [])),
);

/** A waiting request; a batch preparation also counts the answer's bytes as they arrive. */
interface Pending extends PendingRequest {
  expectedBytes?: number;
  receivedBytes?: number;
}

const SHUTTING_DOWN = "Audio sidecar is shutting down";
const ONE_CONVERSION = "An audio conversion is already running. Wait for it to finish or cancel it before starting another.";

/** Runs `fn` once on the next frame, or after a short timer when frames do not come (hidden window). */
export function onNextFrameOrSoon(fn: () => void, fallbackMs = ANSWER_FRAME_FALLBACK_MS): void {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    fn();
  };
  const hidden = typeof document !== "undefined" && document.visibilityState === "hidden";
  if (!hidden && typeof requestAnimationFrame === "function") requestAnimationFrame(run);
  setTimeout(run, hidden ? 0 : fallbackMs);
}

export interface AudioEngineClient extends AudioCommandMethods {}

export class AudioEngineClient {
  #proc: EngineTransport | null = null;
  #shutdown: Promise<void> | null = null;
  #counter = 0;
  #listeners = new Map<ListenerKey, Set<AudioListener<never>>>();

  constructor() {
    for (const [method, command] of Object.entries(AUDIO_ENGINE_COMMANDS) as [AudioMethodName, string][]) {
      const emptyDefault = EMPTY_OBJECT_DEFAULT.has(method);
      this[method] = (payload?: unknown) => this.sendCommand(command, payload === undefined && emptyDefault ? {} : payload);
    }
  }

  // --- listeners ------------------------------------------------------------------------------------

  #on<T>(key: ListenerKey, listener: AudioListener<T>): () => void {
    let set = this.#listeners.get(key);
    if (!set) {
      set = new Set();
      this.#listeners.set(key, set);
    }
    set.add(listener as AudioListener<never>);
    return () => {
      this.#listeners.get(key)?.delete(listener as AudioListener<never>);
    };
  }
  #emit(key: ListenerKey, payload: unknown): void {
    for (const listener of [...(this.#listeners.get(key) ?? [])]) (listener as AudioListener<unknown>)(payload);
  }
  onProgress = <T = unknown>(l: AudioListener<T>) => this.#on("progress", l);
  onRipProgress = <T = unknown>(l: AudioListener<T>) => this.#on("ripProgress", l);
  onDvdRipProgress = <T = unknown>(l: AudioListener<T>) => this.#on("dvdRipProgress", l);
  onRipTrackComplete = <T = unknown>(l: AudioListener<T>) => this.#on("ripTrackComplete", l);
  onMetadataWriteProgress = <T = unknown>(l: AudioListener<T>) => this.#on("metadataWriteProgress", l);
  onTagScanProgress = <T = unknown>(l: AudioListener<T>) => this.#on("tagScanProgress", l);
  onWorkerStats = <T = unknown>(l: AudioListener<T>) => this.#on("workerStats", l);
  onBatchRipUpdate = <T = unknown>(l: AudioListener<T>) => this.#on("batchRipUpdate", l);
  /** The audio engine's notices, as the notice bus carries them. */
  onFatalError = (l: AudioListener<{ message: string; detail?: string }>) =>
    subscribeEngineNotices((notice) => {
      if (notice.moduleId === "audio") l(notice.detail !== undefined ? { message: notice.message, detail: notice.detail } : { message: notice.message });
    });
  onPrepareBatchTransferProgress = (l: AudioListener<{ responseBytesReceived: number; estimatedResponseBytes: number }>) =>
    this.#on("prepareBatchTransfer", l);
  onPrepareBatchProgress = <T = unknown>(l: AudioListener<T>) => this.#on("prepareBatchProgress", l);
  onScanFilesProgress = <T = unknown>(l: AudioListener<T>) => this.#on("scanFilesProgress", l);

  // --- commands -------------------------------------------------------------------------------------

  async sendCommand<T = unknown>(command: string, payload?: unknown): Promise<T> {
    if (this.#shutdown) {
      await this.#shutdown.catch(() => {});
      throw new Error(SHUTTING_DOWN);
    }
    const proc = (this.#proc ??= this.#start());
    return proc.send<T>(command, payload, {
      timeoutMs: audioCommandTimeout(command),
      ...(command === "prepare_batch"
        ? { extra: (entry: PendingRequest): Pending => ({ ...entry, expectedBytes: estimatePlanWork({ request: payload }).estimatedResponseBytes, receivedBytes: 0 }) }
        : {}),
    });
  }

  /** Starts the program; the process is written to at once and replaced on the next command once it ends. */
  #start(): EngineTransport {
    const env: Record<string, string> = { UV_THREADPOOL_SIZE: uvThreadpoolSize(), ...engineAnalyticsEnv() };
    const proc: EngineTransport = new EngineTransport({
      moduleId: "audio",
      program: AUDIO_ENGINE_PROGRAM,
      args: ["--gui"],
      env,
      protocolVersion: ENGINE_PROTOCOL_VERSION,
      policy: (child) => subscribeAnalyticsPolicy(child, false, "VORN_POSTHOG_KEY" in env),
      requestId: () => `request-${(this.#counter += 1)}`,
      shuttingDownText: SHUTTING_DOWN,
      ready: null,
      endOnFault: true,
      exclusive: { commands: CONVERSION_COMMANDS, refusal: ONE_CONVERSION },
      deliver: (settle) => onNextFrameOrSoon(settle),
      longLineThreshold: LONG_LINE_THRESHOLD,
      onChunk: (chunk, pending) => this.#countTransfer(chunk, pending),
      onEvent: (event, payload) => this.#onEvent(event, payload),
      onEnd: () => {
        if (this.#proc === proc) this.#proc = null;
      },
    });
    return proc;
  }

  // --- output ---------------------------------------------------------------------------------------

  #countTransfer(chunk: string, pending: Iterable<Pending>): void {
    const transferListeners = this.#listeners.get("prepareBatchTransfer");
    if (!transferListeners || transferListeners.size === 0) return;
    for (const entry of pending) {
      if (entry.expectedBytes === undefined) continue;
      entry.receivedBytes = (entry.receivedBytes ?? 0) + chunk.length;
      this.#emit("prepareBatchTransfer", { responseBytesReceived: entry.receivedBytes, estimatedResponseBytes: entry.expectedBytes });
    }
  }

  #onEvent(name: string, payload: unknown): void {
    if (name === "conversion-interrupted") {
      const detail = typeof payload === "object" && payload !== null ? (payload as { message?: unknown }).message : undefined;
      publishNotification({ level: "warning", source: "audio", message: "Conversion stopped early", ...(typeof detail === "string" ? { detail } : {}) });
      return;
    }
    const key = EVENT_LISTENERS[name];
    if (key) this.#emit(key, payload);
  }

  // --- shutdown -------------------------------------------------------------------------------------

  /** Fails what waits and stops the process; a command after it starts a fresh one. */
  shutdown(): Promise<void> {
    if (this.#shutdown) return this.#shutdown;
    const proc = this.#proc;
    this.#proc = null;
    this.#shutdown = (proc ? proc.shutdown() : Promise.resolve()).finally(() => {
      this.#shutdown = null;
    });
    return this.#shutdown;
  }
}
