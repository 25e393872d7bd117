// The audio engine: its program and the options of its module client (it writes at once, ends the
// process on any protocol fault, lets one conversion run at a time, gives every command its own time
// limit, settles answers on the next frame and parses very long lines when the page is idle), the
// commands the screens send it (methods named from its command table), its events, the engine-lock
// rules of runs and run control, the compress view, and the wiring of its events into the audio flows.
import { isDesktopRuntime } from "../../host/core";
import { engineIn, engineSlot, type AudioJobClient, type JobActionContext } from "../../flows/job-kind";
import { wireAudioProgress } from "../../flows/progress-wiring";
import { publishNotification } from "../../services/notifications";
import type { EngineClientOptions, EngineClient } from "../../sidecar/client";
import { camelCase, type CamelCase } from "../../sidecar/commands";
import { engineLock, ENGINE_LOCK_WAIT_TIMEOUT_MS, type EngineLock } from "../../sidecar/engine-lock";
import { conversionControls } from "../../sidecar/module-apis";
import { moduleClient, type EngineProgram } from "../../sidecar/module-clients";
import { estimatePlanWork } from "../../sidecar/plan-estimate";
import { subscribeEngineNotices } from "../../sidecar/runtime";
import type { ModuleEngine } from "../registry";
import type { AudioConvertClient } from "./convert-engine";
import { compressFormatForInput, compressOutputsFor } from "./output-formats";

export const AUDIO_PROGRAM: EngineProgram = { binaryName: "vorn-audio-sidecar", protocolVersion: 1, bootArgs: ["--gui"] };
export const AUDIO_DEFAULT_TIMEOUT_MS = 30_000;
export const LONG_LINE_THRESHOLD = 64_000;
/** How long a settled answer may wait for the next frame before a timer settles it instead. */
export const ANSWER_FRAME_FALLBACK_MS = 100;

const TIMEOUT_GROUPS = [
  [null, ["run_conversion", "retry_failed_job", "rip_disc", "rip_dvd", "prepare_tag_changes", "commit_tag_changes", "stop_batch_rip"]],
  [900_000, ["download_and_install_soundfont"]],
  [300_000, ["prepare_batch", "scan_files", "download_and_install_fluidsynth"]],
  [180_000, ["probe_dvd"]],
  [120_000, ["group_same_name", "read_disc", "fingerprint_acoustid", "open_tag_session", "sort_tag_session", "install_tool_from_downloads", "match_library_tracks", "export_migration_playlists", "preview_conversion"]],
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
const ONE_CONVERSION = "An audio conversion is already running. Wait for it to finish or cancel it before starting another.";

const METHOD_EXCEPTIONS = {
  lookup_musicbrainz: "lookupMusicBrainz",
  fingerprint_acoustid: "fingerprintAcoustId",
} as const;
type MethodExceptions = typeof METHOD_EXCEPTIONS;
const camel = (command: string): string =>
  Object.prototype.hasOwnProperty.call(METHOD_EXCEPTIONS, command) ? METHOD_EXCEPTIONS[command as keyof MethodExceptions] : camelCase(command);

type AudioCommandName = (typeof TIMEOUT_GROUPS)[number][1][number];
type MethodOf<C extends string> = C extends keyof MethodExceptions ? MethodExceptions[C] : CamelCase<C>;
/** The engine's command methods, named from the command table above. */
export type AudioMethodName = MethodOf<AudioCommandName>;

/** Each command method and the command it sends. */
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

/** Each listener method and the engine event it hears. */
const LISTENED_EVENTS = {
  onProgress: "conversion-progress",
  onRipProgress: "rip-progress",
  onDvdRipProgress: "dvd-rip-progress",
  onRipTrackComplete: "rip-track-complete",
  onMetadataWriteProgress: "metadata-write-progress",
  onTagScanProgress: "tag-scan-progress",
  onWorkerStats: "worker-stats",
  onBatchRipUpdate: "batch-rip-update",
  onPrepareBatchProgress: "prepare-batch-progress",
  onScanFilesProgress: "scan-files-progress",
} as const;

type AudioListeners = { [K in keyof typeof LISTENED_EVENTS]: <T = unknown>(listener: AudioListener<T>) => () => void };

/** What the audio screens send and hear: the engine's commands with the engine-lock rules applied to runs and run control. */
export interface AudioEngineApi extends AudioCommandMethods, AudioListeners {
  /** Sends any command, with its time limit; no lock rule applies. */
  sendCommand<T = unknown>(command: string, payload?: unknown): Promise<T>;
  /** The answer bytes of a batch plan as they arrive, against the size expected of it. */
  onPrepareBatchTransferProgress(listener: AudioListener<{ responseBytesReceived: number; estimatedResponseBytes: number }>): () => void;
  /** The audio engine's notices, as the notice bus carries them. */
  onFatalError(listener: AudioListener<{ message: string; detail?: string }>): () => void;
}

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

const HOLDS_FOR_WIZARD = new Set(["wizard", "explorer"]);

const record = (value: unknown): Record<string, unknown> => (typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {});

export interface AudioEngine extends ModuleEngine {
  client: () => EngineClient;
  api: AudioEngineApi;
  /** The api as a compress run sees it: same-format outputs for planning and samples, and runs marked as compress runs. */
  compress: AudioEngineApi;
}

/**
 * Makes the audio engine over a client made with its options (the module client by default); `lock`
 * is the engine lock its runs take.
 */
export function createAudioEngine(
  makeClient: (options: EngineClientOptions) => EngineClient = (options) => moduleClient("audio", AUDIO_PROGRAM, options),
  lock: EngineLock = engineLock,
): AudioEngine {
  // A batch plan's answer is large: its bytes are counted as they arrive, while anyone listens.
  const transfers = new Set<{ expected: number; received: number }>();
  const transferListeners = new Set<AudioListener<{ responseBytesReceived: number; estimatedResponseBytes: number }>>();
  const options: EngineClientOptions = {
    writeAtOnce: true,
    endOnFault: true,
    analyticsInEnv: true,
    commandTimeoutMs: audioCommandTimeout,
    exclusive: { commands: CONVERSION_COMMANDS, refusal: ONE_CONVERSION },
    deliver: (settle) => onNextFrameOrSoon(settle),
    longLineThreshold: LONG_LINE_THRESHOLD,
    onChunk: (chunk) => {
      if (transferListeners.size === 0) return;
      for (const transfer of transfers) {
        transfer.received += chunk.length;
        for (const listener of [...transferListeners]) listener({ responseBytesReceived: transfer.received, estimatedResponseBytes: transfer.expected });
      }
    },
  };

  let made: EngineClient | null = null;
  const client = (): EngineClient => {
    if (made) return made;
    made = makeClient(options);
    made.on("conversion-interrupted", (payload) => {
      const detail = typeof payload === "object" && payload !== null ? (payload as { message?: unknown }).message : undefined;
      publishNotification({ level: "warning", source: "audio", message: "Conversion stopped early", ...(typeof detail === "string" ? { detail } : {}) });
    });
    return made;
  };

  const send = <T,>(command: string, payload?: unknown): Promise<T> => {
    if (command !== "prepare_batch") return client().send<T>(command, payload);
    const transfer = { expected: estimatePlanWork({ request: payload }).estimatedResponseBytes, received: 0 };
    transfers.add(transfer);
    return client()
      .send<T>(command, payload)
      .finally(() => transfers.delete(transfer));
  };

  // Runs and retries take the audio engine as the wizard, unless the wizard or a file-manager job (whose
  // run the wizard makes) holds it already.
  const underLock = async <T,>(label: string, work: () => Promise<T>): Promise<T> => {
    if (HOLDS_FOR_WIZARD.has(lock.holder("audio")?.owner ?? "")) return work();
    const release = await lock.acquire("audio", "wizard", label, undefined, { timeoutMs: ENGINE_LOCK_WAIT_TIMEOUT_MS });
    try {
      return await work();
    } finally {
      release();
    }
  };

  const methods = Object.fromEntries(
    (Object.entries(AUDIO_ENGINE_COMMANDS) as [AudioMethodName, string][]).map(([method, command]) => {
      const emptyDefault = EMPTY_OBJECT_DEFAULT.has(method);
      return [method, (payload?: unknown) => send(command, payload === undefined && emptyDefault ? {} : payload)];
    }),
  ) as AudioCommandMethods;
  const listeners = Object.fromEntries(
    Object.entries(LISTENED_EVENTS).map(([method, event]) => [method, (listener: AudioListener) => client().on(event, listener)]),
  ) as AudioListeners;

  const api: AudioEngineApi = {
    ...methods,
    ...listeners,
    // Run control is refused while the Watchdog or a compress run holds the engine.
    ...conversionControls("audio", "Audio Convert", client, lock),
    // Every run of the wizard holds the engine until its answer: a Watchdog run waits for it, and the AI
    // connection sees the engine busy.
    runConversion: (payload?: unknown) =>
      underLock((payload as { dryRun?: unknown } | undefined)?.dryRun === true ? "Audio Dry Run" : "Audio Convert", () => methods.runConversion(payload)),
    retryFailedJob: (payload?: unknown) =>
      underLock((payload as { scope?: unknown } | undefined)?.scope === "all-incomplete" ? "Audio Resume" : "Audio Retry", () => methods.retryFailedJob(payload)),
    sendCommand: send,
    onPrepareBatchTransferProgress: (listener) => {
      transferListeners.add(listener);
      return () => {
        transferListeners.delete(listener);
      };
    },
    onFatalError: (listener) =>
      subscribeEngineNotices((notice) => {
        if (notice.moduleId === "audio") listener(notice.detail !== undefined ? { message: notice.message, detail: notice.detail } : { message: notice.message });
      }),
  };

  const compress: AudioEngineApi = {
    ...api,
    prepareBatch: (payload?: unknown) => {
      const request = record(payload);
      return api.prepareBatch({
        ...request,
        outputFormats: compressOutputsFor(request.inputFormats, request.otherInputExtensions),
        policy: { ...record(request.policy), sameAsInput: true, dedupeInputs: false },
      });
    },
    previewConversion: (payload?: unknown) => {
      const request = record(payload);
      const item = record(request.item);
      const format = typeof item.inputFile === "string" ? compressFormatForInput(item.inputFile) : undefined;
      // A compress sample aims below the source's bitrate, as the run does.
      return api.previewConversion({ ...request, item: { ...item, ...(format ? { outputFormat: format } : {}), compress: true } });
    },
    // A compress run keeps only outputs smaller than their sources.
    runConversion: (payload?: unknown) => api.runConversion({ ...record(payload), compress: true }),
  };

  return {
    program: AUDIO_PROGRAM,
    client,
    api,
    compress,
    wire: (engine, stores, convertFlows) =>
      wireAudioProgress(engine as EngineClient, { runs: convertFlows.map(stores), metadata: stores("audio.metadata"), rip: stores("audio.rip-cd") }),
  };
}

export const audioEngine = createAudioEngine();

export type AudioEngineMode = "convert" | "compress";

/** The audio engine as a screen uses it: its api (the compress view for compress runs), none outside the desktop app. */
export function useAudioEngine(mode: AudioEngineMode = "convert"): { client: AudioEngineApi | null; isDesktop: boolean } {
  const isDesktop = isDesktopRuntime();
  return { client: isDesktop ? (mode === "compress" ? audioEngine.compress : audioEngine.api) : null, isDesktop };
}

/** The engine api in the jobs page's action context (tests hand in fakes there); the convert adapter drives it for a retry. */
export const audioJobSlot = engineSlot<AudioJobClient & AudioConvertClient>("audio");

/** The engine the audio job kinds use: the context's, else the page's own (none outside the desktop app). */
export function audioJobEngine(context: JobActionContext): (AudioJobClient & AudioConvertClient) | null {
  return engineIn(context, audioJobSlot) ?? (context.isDesktop ? audioEngine.api : null);
}
