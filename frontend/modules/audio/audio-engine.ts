// The audio engine: its program and the options of its module client (it writes at once, ends the
// process on any protocol fault, lets one conversion run at a time, gives every command the time limit
// its declaration gives, settles answers on the next frame and parses very long lines when the page is
// idle), the commands the screens send it (methods named in its declared table), its events, the
// engine-lock rules of runs and run control, the compress view, and the wiring of its events into the
// audio flows.
import { isDesktopRuntime } from "../../host/core";
import { engineIn, engineSlot, type JobActionContext } from "../../flows/job-kind";
import { publishNotification } from "../../services/notifications";
import type { EngineClientOptions, EngineClient } from "../../sidecar/client";
import { declaredTimeouts, type CommandMethods } from "../../sidecar/commands";
import { engineLock, ENGINE_LOCK_WAIT_TIMEOUT_MS, type EngineLock } from "../../sidecar/engine-lock";
import { conversionControls, type ConversionControls } from "../../sidecar/module-apis";
import { moduleClient, type EngineProgram } from "../../sidecar/module-clients";
import { estimatePlanWork } from "../../sidecar/plan-estimate";
import { subscribeEngineNotices } from "../../sidecar/runtime";
import type { ModuleEngine } from "../module-manifest";
import { AUDIO_COMMANDS } from "./commands.generated";
import type { AudioConvertClient } from "./convert-engine";
import { compressFormatForInput, compressOutputsFor } from "./output-formats";
import { wireAudioProgress } from "./progress-wiring";

export const AUDIO_PROGRAM: EngineProgram = { binaryName: "vorn-audio-sidecar", protocolVersion: 1, bootArgs: ["--gui"] };
export const AUDIO_DEFAULT_TIMEOUT_MS = 30_000;
export const LONG_LINE_THRESHOLD = 64_000;
/** How long a settled answer may wait for the next frame before a timer settles it instead. */
export const ANSWER_FRAME_FALLBACK_MS = 100;

/** Each command's declared time limit in ms (null: none); a command not declared gets 30,000 ms. */
export const audioCommandTimeout = declaredTimeouts(AUDIO_COMMANDS, AUDIO_DEFAULT_TIMEOUT_MS);

const CONVERSION_COMMANDS = new Set(["run_conversion", "retry_failed_job"]);
const ONE_CONVERSION = "An audio conversion is already running. Wait for it to finish or cancel it before starting another.";

/** The engine's command methods, named in its declared table. */
export type AudioMethodName = keyof typeof AUDIO_COMMANDS;

/** Each command method and the command it sends. */
export const AUDIO_ENGINE_COMMANDS = Object.freeze(
  Object.fromEntries(Object.entries(AUDIO_COMMANDS).map(([method, spec]) => [method, spec.name])) as { [K in AudioMethodName]: (typeof AUDIO_COMMANDS)[K]["name"] },
);

const EMPTY_OBJECT_DEFAULT = new Set<AudioMethodName>([
  "getPreparedBatch", "getConversionResultWindow", "detectCdDrives", "cancelRip", "cancelDvdRip", "cancelConversion",
  "pauseConversion", "resumeConversion", "cancelMetadataWrite", "listHistory", "preflight", "downloadAndInstallSoundfont",
  "downloadAndInstallFluidsynth", "listSoundfonts", "listSavedPresets", "listJobs", "stopBatchRip", "getBatchRipStatus",
]);

export type AudioCommandMethods = CommandMethods<typeof AUDIO_COMMANDS>;
/** The payload a command method takes, as its declaration types it. */
export type AudioPayload<M extends AudioMethodName> = Parameters<AudioCommandMethods[M]>[0];
/** Command methods that send their declared payloads, their answers read by the caller. */
export type AudioSends<K extends AudioMethodName> = { [M in K]: (...payload: Parameters<AudioCommandMethods[M]>) => Promise<unknown> };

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
    ...conversionControls("audio", "Audio Convert", client, AUDIO_COMMANDS, lock),
    // Every run of the wizard holds the engine until its answer: a Watchdog run waits for it, and the AI
    // connection sees the engine busy.
    runConversion: (payload: AudioPayload<"runConversion">) =>
      underLock(payload.dryRun === true ? "Audio Dry Run" : "Audio Convert", () => methods.runConversion(payload)),
    retryFailedJob: (payload: AudioPayload<"retryFailedJob">) =>
      underLock(payload.scope === "all-incomplete" ? "Audio Resume" : "Audio Retry", () => methods.retryFailedJob(payload)),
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
    prepareBatch: (payload: AudioPayload<"prepareBatch">) =>
      api.prepareBatch({
        ...payload,
        outputFormats: compressOutputsFor(payload.inputFormats, payload.otherInputExtensions),
        policy: { ...record(payload.policy), sameAsInput: true, dedupeInputs: false },
      }),
    previewConversion: (payload: AudioPayload<"previewConversion">) => {
      const item = record(payload.item);
      const format = typeof item.inputFile === "string" ? compressFormatForInput(item.inputFile) : undefined;
      // A compress sample aims below the source's bitrate, as the run does.
      return api.previewConversion({ ...payload, item: { ...item, ...(format ? { outputFormat: format } : {}), compress: true } });
    },
    // A compress run keeps only outputs smaller than their sources.
    runConversion: (payload: AudioPayload<"runConversion">) => api.runConversion({ ...payload, compress: true }),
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

/** The audio engine operations its job kinds' actions use (the audio engine's api provides them). */
// Methods (not function members): the engine's own methods take the payloads their declaration types.
export type AudioJobClient = ConversionControls & {
  retryFailedJob(payload?: unknown): Promise<unknown>;
  cancelMetadataWrite(payload?: unknown): Promise<unknown>;
  stopBatchRip(payload?: unknown): Promise<unknown>;
  cancelRip(payload?: unknown): Promise<unknown>;
  cancelDvdRip(payload?: unknown): Promise<unknown>;
};

/** The engine api in the jobs page's action context (tests hand in fakes there); the convert adapter drives it for a retry. */
export const audioJobSlot = engineSlot<AudioJobClient & AudioConvertClient>("audio");

/** The engine the audio job kinds use: the context's, else the page's own (none outside the desktop app). */
export function audioJobEngine(context: JobActionContext): (AudioJobClient & AudioConvertClient) | null {
  return engineIn(context, audioJobSlot) ?? (context.isDesktop ? audioEngine.api : null);
}
