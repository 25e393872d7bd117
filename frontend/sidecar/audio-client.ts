// The audio sidecar's own client: starts the program on the first command and writes at once (the
// "ready" line only checks the protocol version), gives every command its time-out, lets one
// conversion run at a time, resolves answers on the next frame (or a short timer while the window is
// hidden, so background runs settle), parses very long lines when the page is idle, and ends the
// process on any protocol fault so that the next command starts a fresh one.
import { spawnProcess, type ChildProcess, type ProcessEvent, type ProcessExit } from "../host";
import { publishNotification } from "../services/notifications";
import { LineBuffer, SIDECAR_PROTOCOL_VERSION, encodeCommand } from "./envelopes";
import { estimatePlanWork } from "./plan-estimate";
import { camelCase, type CamelCase } from "./commands";
import { PendingRequests, writeRequest, type PendingRequest } from "./transport";
import {
  describeTermination,
  normalizeSidecarError,
  publishSidecarNotice,
  reportSidecarFailure,
  sidecarAnalyticsEnv,
  sidecarExitError,
  subscribeAnalyticsPolicy,
  uvThreadpoolSize,
} from "./runtime";

export const AUDIO_SIDECAR_PROGRAM = "binaries/vorn-audio-sidecar";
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
export const AUDIO_SIDECAR_COMMANDS = Object.freeze(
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
  | "workerStats" | "batchRipUpdate" | "fatalError" | "prepareBatchTransfer" | "prepareBatchProgress" | "scanFilesProgress";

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

export const AUDIO_SIDECAR_EVENTS: Readonly<Record<string, string>> = Object.fromEntries(EVENT_TABLE.map(([event, key]) => [event, key]));

const EVENT_LISTENERS: Readonly<Record<string, ListenerKey>> = Object.fromEntries(
  EVENT_TABLE.flatMap(([event, , listeners]) => (listeners ? [[event, listeners]] : [])),
);

export type AudioClientStatus = "stopped" | "starting" | "running" | "stopping";

/** A waiting request; a batch preparation also counts the answer's bytes as they arrive. */
interface Pending extends PendingRequest {
  expectedBytes?: number;
  receivedBytes?: number;
}

/** One started process with its own buffers; events of a replaced process never touch the new one. */
interface AudioProcess {
  child: ChildProcess | null;
  stdout: LineBuffer;
  stderr: string;
  fatalReported: boolean;
  closePolicy: (() => void) | null;
  ended: boolean;
  retired: boolean;
}

const SHUTTING_DOWN = "Audio sidecar is shutting down";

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

function whenIdle(fn: () => void): void {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    fn();
  };
  const w = typeof window !== "undefined" ? window : undefined;
  if (w && typeof w.requestIdleCallback === "function") {
    w.requestIdleCallback(run, { timeout: 50 });
    setTimeout(run, 100);
  } else if (typeof requestAnimationFrame === "function") {
    requestAnimationFrame(run);
    setTimeout(run, 100);
  } else setTimeout(run, 0);
}

export interface AudioSidecarClient extends AudioCommandMethods {}

export class AudioSidecarClient {
  #status: AudioClientStatus = "stopped";
  #proc: AudioProcess | null = null;
  #starting: Promise<void> | null = null;
  #shutdown: Promise<void> | null = null;
  #shutdownRequested = false;
  #pending = new PendingRequests<Pending>((requestId) => {
    if (this.#activeConversion === requestId) this.#activeConversion = null;
  });
  #counter = 0;
  #activeConversion: string | null = null;
  #listeners = new Map<ListenerKey, Set<AudioListener<never>>>();

  constructor() {
    for (const [method, command] of Object.entries(AUDIO_SIDECAR_COMMANDS) as [AudioMethodName, string][]) {
      const emptyDefault = EMPTY_OBJECT_DEFAULT.has(method);
      this[method] = (payload?: unknown) => this.sendCommand(command, payload === undefined && emptyDefault ? {} : payload);
    }
  }

  get status(): AudioClientStatus {
    return this.#status;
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
  onFatalError = (l: AudioListener<{ message: string; detail?: string }>) => this.#on("fatalError", l);
  onPrepareBatchTransferProgress = (l: AudioListener<{ responseBytesReceived: number; estimatedResponseBytes: number }>) =>
    this.#on("prepareBatchTransfer", l);
  onPrepareBatchProgress = <T = unknown>(l: AudioListener<T>) => this.#on("prepareBatchProgress", l);
  onScanFilesProgress = <T = unknown>(l: AudioListener<T>) => this.#on("scanFilesProgress", l);

  // --- start ----------------------------------------------------------------------------------------

  #setStatus(status: AudioClientStatus): void {
    if (this.#status !== status) this.#status = status;
  }

  async #start(): Promise<void> {
    if (this.#shutdown || this.#shutdownRequested) {
      await this.#shutdown?.catch(() => {});
      throw new Error(SHUTTING_DOWN);
    }
    if (this.#proc?.child) return;
    if (this.#starting) return this.#starting;
    this.#starting = this.#spawn().finally(() => {
      this.#starting = null;
    });
    return this.#starting;
  }

  async #spawn(): Promise<void> {
    this.#setStatus("starting");
    const proc: AudioProcess = { child: null, stdout: new LineBuffer(), stderr: "", fatalReported: false, closePolicy: null, ended: false, retired: false };
    this.#proc = proc;
    const env: Record<string, string> = { UV_THREADPOOL_SIZE: uvThreadpoolSize(), ...sidecarAnalyticsEnv() };
    let child: ChildProcess;
    try {
      child = await spawnProcess(AUDIO_SIDECAR_PROGRAM, ["--gui"], { sidecar: true, env }, (event) => this.#onProcessEvent(proc, event));
    } catch (error) {
      if (this.#proc === proc) this.#cleanUp();
      throw normalizeSidecarError(error);
    }
    if (this.#shutdownRequested || proc.retired) {
      proc.retired = true;
      await child.kill().catch(() => {});
      if (this.#proc === proc) this.#cleanUp();
      return;
    }
    proc.child = child;
    if (!proc.ended) {
      proc.closePolicy = subscribeAnalyticsPolicy(child, false, "VORN_POSTHOG_KEY" in env);
      this.#setStatus("running");
    }
  }

  // --- commands -------------------------------------------------------------------------------------

  async sendCommand<T = unknown>(command: string, payload?: unknown): Promise<T> {
    await this.#start();
    const proc = this.#proc;
    const child = proc?.child;
    if (!proc || !child) throw new Error("Sidecar process is not running");
    this.#counter += 1;
    const requestId = `request-${this.#counter}`;
    if (CONVERSION_COMMANDS.has(command)) {
      if (this.#activeConversion !== null) {
        throw new Error("An audio conversion is already running. Wait for it to finish or cancel it before starting another.");
      }
      this.#activeConversion = requestId;
    }
    const answer = this.#pending.open<T>(requestId, command, { timeoutMs: audioCommandTimeout(command) }, (entry) =>
      command === "prepare_batch" ? { ...entry, expectedBytes: estimatePlanWork({ request: payload }).estimatedResponseBytes, receivedBytes: 0 } : entry,
    );
    return writeRequest(this.#pending, requestId, answer, () => child.write(encodeCommand(requestId, command, payload)), normalizeSidecarError);
  }

  // --- output ---------------------------------------------------------------------------------------

  #onProcessEvent(proc: AudioProcess, event: ProcessEvent): void {
    if (event.event === "Terminated") {
      this.#onTerminated(proc, event.payload);
      return;
    }
    if (proc !== this.#proc || proc.retired) return; // output of a process that was replaced
    switch (event.event) {
      case "Stdout":
        this.#onStdout(proc, event.payload);
        break;
      case "Stderr": {
        const lines = (proc.stderr + event.payload).split("\n");
        proc.stderr = lines.pop() ?? "";
        break;
      }
      case "Error":
        this.#transportFailure(new Error(event.payload));
        break;
    }
  }

  #onStdout(proc: AudioProcess, chunk: string): void {
    const transferListeners = this.#listeners.get("prepareBatchTransfer");
    if (transferListeners && transferListeners.size > 0 && chunk.length > 0) {
      for (const entry of this.#pending.values()) {
        if (entry.expectedBytes === undefined) continue;
        entry.receivedBytes = (entry.receivedBytes ?? 0) + chunk.length;
        this.#emit("prepareBatchTransfer", { responseBytesReceived: entry.receivedBytes, estimatedResponseBytes: entry.expectedBytes });
      }
    }
    for (const raw of proc.stdout.push(chunk)) {
      if (proc !== this.#proc) return; // a fault in an earlier line ended this process
      const line = raw.trim();
      if (!line) continue;
      if (line.length >= LONG_LINE_THRESHOLD) whenIdle(() => proc === this.#proc && this.#dispatch(line));
      else this.#dispatch(line);
    }
  }

  #dispatch(line: string): void {
    let message: Record<string, unknown>;
    try {
      message = JSON.parse(line) as Record<string, unknown>;
    } catch {
      this.#transportFailure(new Error(`Sidecar emitted invalid JSON: ${line.slice(0, 200)}…`));
      return;
    }
    const type = typeof message === "object" && message !== null ? message.type : undefined;
    switch (type) {
      case "ready":
        if (message.protocolVersion !== SIDECAR_PROTOCOL_VERSION) {
          this.#transportFailure(
            new Error(`Sidecar protocol version mismatch: expected ${SIDECAR_PROTOCOL_VERSION}, got ${String(message.protocolVersion)}`),
          );
        }
        return;
      case "event":
        this.#onEvent(String(message.event), message.payload);
        return;
      case "response":
        this.#onResponse(message);
        return;
      case "fatal-error":
        this.#onFatal(message);
        return;
      default:
        this.#transportFailure(new Error(`Unsupported sidecar message: ${line.slice(0, 200)}…`));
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

  #onResponse(message: Record<string, unknown>): void {
    const requestId = String(message.requestId);
    const entry = this.#pending.take(requestId);
    if (!entry) {
      console.warn(`[sidecar] Discarding response for unknown requestId="${requestId}"`);
      return;
    }
    if (message.ok === false) {
      entry.reject(new Error(typeof message.error === "string" ? message.error : `${entry.command} failed`));
      return;
    }
    const payload = message.payload;
    onNextFrameOrSoon(() => entry.resolve(payload));
  }

  #onFatal(message: Record<string, unknown>): void {
    const text = typeof message.message === "string" ? message.message : String(message.message);
    const error = new Error(`Sidecar fatal: ${text}`);
    const proc = this.#proc;
    if (proc && !proc.fatalReported) {
      proc.fatalReported = true;
      reportSidecarFailure(error, { moduleId: "audio", kind: "fatal_envelope" });
    }
    this.#emitFatal(text, typeof message.detail === "string" ? message.detail : undefined);
    this.#rejectAll(error);
  }

  #emitFatal(message: string, detail?: string): void {
    publishSidecarNotice({ moduleId: "audio", message, ...(detail !== undefined ? { detail } : {}) });
    this.#emit("fatalError", detail !== undefined ? { message, detail } : { message });
  }

  #transportFailure(error: Error): void {
    reportSidecarFailure(error, { moduleId: "audio", kind: "spawn" });
    this.#emitFatal("Sidecar transport failed", error.message);
    this.#rejectAll(error);
    const proc = this.#proc;
    const child = proc?.child;
    if (proc && child) {
      this.#retire(proc);
      this.#setStatus("stopping");
      void child.kill().then(
        () => {
          if (this.#proc === proc) this.#cleanUp();
        },
        () => {
          if (this.#proc === proc) this.#cleanUp();
        },
      );
      // The next command starts a new process at once; the old one's exit only closes its own state.
      this.#proc = null;
      this.#activeConversion = null;
      this.#setStatus("stopped");
    } else this.#cleanUp();
  }

  #onTerminated(proc: AudioProcess, exit: ProcessExit): void {
    proc.ended = true;
    proc.closePolicy?.();
    proc.closePolicy = null;
    if (proc !== this.#proc) return; // a retired process: its callers were already answered
    const stopping = this.#status === "stopping" || proc.retired;
    const termination = describeTermination(exit);
    const exitError = sidecarExitError(exit, proc.stderr);
    const fatalReported = proc.fatalReported;
    this.#cleanUp();
    if (stopping) {
      // Requests written after a shutdown began (to the dying process) must not wait for ever.
      this.#rejectAll(new Error(SHUTTING_DOWN));
      return;
    }
    if (exit.code !== 0) {
      const error = new Error(`${exitError.message} [audio]`);
      if (!fatalReported) reportSidecarFailure(error, { moduleId: "audio", kind: "exit", exitCode: exit.code, signal: exit.signal });
      this.#emitFatal("Sidecar exited unexpectedly", error.message);
      this.#rejectAll(error);
      return;
    }
    this.#rejectAll(new Error(`Sidecar stopped before completing the request (${termination})`));
  }

  #retire(proc: AudioProcess): void {
    proc.retired = true;
    proc.closePolicy?.();
    proc.closePolicy = null;
  }

  #cleanUp(): void {
    const proc = this.#proc;
    if (proc) {
      proc.closePolicy?.();
      proc.closePolicy = null;
      proc.child = null;
      proc.stdout = new LineBuffer();
      proc.stderr = "";
      proc.fatalReported = false;
    }
    this.#proc = null;
    this.#activeConversion = null;
    this.#setStatus("stopped");
  }

  #rejectAll(error: Error): void {
    this.#activeConversion = null;
    this.#pending.rejectAll(error);
  }

  // --- shutdown -------------------------------------------------------------------------------------

  shutdown(): Promise<void> {
    if (this.#shutdown) return this.#shutdown;
    this.#shutdownRequested = true;
    this.#shutdown = this.#doShutdown().finally(() => {
      this.#shutdown = null;
      this.#shutdownRequested = false;
    });
    return this.#shutdown;
  }

  async #doShutdown(): Promise<void> {
    if (this.#status !== "stopping" && (this.#proc?.child || this.#starting)) this.#setStatus("stopping");
    this.#rejectAll(new Error(SHUTTING_DOWN));
    if (this.#starting) {
      try {
        await this.#starting;
      } catch {
        this.#cleanUp();
        return;
      }
    }
    const proc = this.#proc;
    const child = proc?.child;
    if (!proc || !child) {
      this.#cleanUp();
      return;
    }
    // The process is retired now: a command after this shutdown starts a fresh one.
    this.#retire(proc);
    this.#proc = null;
    this.#activeConversion = null;
    this.#setStatus("stopped");
    try {
      await child.kill();
    } catch {
      // nothing more to do
    }
  }
}
