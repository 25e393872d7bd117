// The page's one audio sidecar client, handed out with the engine-lock rules applied to runs and run
// control; the raw operations for the Watchdog (which holds the lock itself); the compress view of the
// client; and the audio output format vocabulary.
import { createContext, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { isDesktopRuntime } from "../host";
import { AudioEngineClient } from "./audio-client";
import { engineLock, ENGINE_LOCK_WAIT_TIMEOUT_MS, type EngineLock } from "./engine-lock";
import { AUDIO_OUTPUT_EXTENSIONS, AUDIO_OUTPUT_FORMAT_LABELS, AUDIO_OUTPUT_FORMATS, type AudioOutputFormat } from "../formats/formats.generated";

export { AUDIO_OUTPUT_FORMATS, AUDIO_OUTPUT_FORMAT_LABELS, AUDIO_OUTPUT_EXTENSIONS, type AudioOutputFormat };

const COMPRESS_FAMILIES: Readonly<Record<string, readonly AudioOutputFormat[]>> = {
  wav: ["wav"],
  aiff: ["aiff"],
  flac: ["flac"],
  mp3: ["mp3"],
  m4a: ["m4a-aac", "m4a-alac"],
  ogg: ["ogg-vorbis", "opus"],
  wma: ["wma"],
  other: ["ac3", "mp2"],
};

const EXTENSION_FAMILY: Readonly<Record<string, string>> = {
  wav: "wav", aiff: "aiff", aif: "aiff", flac: "flac", mp3: "mp3", m4a: "m4a", aac: "m4a", ogg: "ogg", opus: "ogg", wma: "wma",
};

export function normalizeAudioOutputFormat(text: string | null | undefined): AudioOutputFormat | undefined {
  const lower = String(text ?? "").toLowerCase();
  if ((AUDIO_OUTPUT_FORMATS as readonly string[]).includes(lower)) return lower as AudioOutputFormat;
  if (lower === "m4a") return "m4a-aac";
  if (lower === "alac") return "m4a-alac";
  if (lower === "ogg") return "ogg-opus";
  return undefined;
}

export function audioOutputFileName(stem: string, format: AudioOutputFormat): string {
  if (format === "ogg-opus") return `${stem}.opus.ogg`;
  if (format === "m4a-alac") return `${stem}.alac.m4a`;
  return `${stem}.${AUDIO_OUTPUT_EXTENSIONS[format]}`;
}

export function compressFormatForInput(path: string): AudioOutputFormat | undefined {
  const dot = path.lastIndexOf(".");
  if (dot < 0) return undefined;
  const ext = path.slice(dot + 1).toLowerCase();
  if (ext === "ac3" || ext === "mp2") return ext;
  const family = EXTENSION_FAMILY[ext];
  return family ? COMPRESS_FAMILIES[family][0] : undefined;
}

/** The outputs a compress run allows for its input groups: each family's formats, then ac3/mp2 by extension. */
export function compressOutputsFor(inputFormats: unknown, otherInputExtensions: unknown): AudioOutputFormat[] {
  const out: AudioOutputFormat[] = [];
  const add = (f: AudioOutputFormat) => {
    if (!out.includes(f)) out.push(f);
  };
  if (Array.isArray(inputFormats)) for (const group of inputFormats) for (const f of COMPRESS_FAMILIES[String(group)] ?? []) add(f);
  const others = Array.isArray(otherInputExtensions) ? otherInputExtensions.map((e) => String(e).toLowerCase()) : [];
  if (others.includes(".ac3")) add("ac3");
  if (others.includes(".mp2")) add("mp2");
  return out.length > 0 ? out : ["mp3"];
}

const CONTROL_BLOCKERS = new Set(["watchdog", "compress"]);
const HOLDS_FOR_WIZARD = new Set(["wizard", "explorer"]);

/** The audio client with the engine-lock rules applied to runs and run control. */
export type GuardedAudioEngineClient = AudioEngineClient & {
  runConversionRaw(payload?: unknown): Promise<unknown>;
  cancelConversionRaw(payload?: unknown): Promise<unknown>;
  pauseConversionRaw(payload?: unknown): Promise<unknown>;
  resumeConversionRaw(payload?: unknown): Promise<unknown>;
};

export function createGuardedAudioEngineClient(client: AudioEngineClient = new AudioEngineClient(), lock: EngineLock = engineLock): GuardedAudioEngineClient {
  const raw = {
    run: client.runConversion.bind(client),
    retry: client.retryFailedJob.bind(client),
    cancel: client.cancelConversion.bind(client),
    pause: client.pauseConversion.bind(client),
    resume: client.resumeConversion.bind(client),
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
  const controlled = (send: (payload?: unknown) => Promise<unknown>) => (payload: unknown = {}) => {
    const holder = lock.holder("audio");
    if (holder && CONTROL_BLOCKERS.has(holder.owner)) return Promise.reject(new Error(`Cannot control ${holder.label} from Audio Convert.`));
    return send(payload);
  };
  const guarded = client as GuardedAudioEngineClient;
  // Every run of the wizard holds the engine until its answer: a Watchdog run waits for it, and the AI
  // connection sees the engine busy.
  guarded.runConversion = (payload?: unknown) =>
    underLock((payload as { dryRun?: unknown } | undefined)?.dryRun === true ? "Audio Dry Run" : "Audio Convert", () => raw.run(payload));
  guarded.retryFailedJob = (payload?: unknown) =>
    underLock((payload as { scope?: unknown } | undefined)?.scope === "all-incomplete" ? "Audio Resume" : "Audio Retry", () => raw.retry(payload));
  guarded.cancelConversion = controlled(raw.cancel);
  guarded.pauseConversion = controlled(raw.pause);
  guarded.resumeConversion = controlled(raw.resume);
  guarded.runConversionRaw = raw.run;
  guarded.cancelConversionRaw = (payload: unknown = {}) => raw.cancel(payload);
  guarded.pauseConversionRaw = (payload: unknown = {}) => raw.pause(payload);
  guarded.resumeConversionRaw = (payload: unknown = {}) => raw.resume(payload);
  return guarded;
}

/** The run operations without the lock rules, for a caller that holds the audio engine itself. */
export function rawAudioEngineApi(client: GuardedAudioEngineClient | null | undefined) {
  if (!client) return undefined;
  return {
    prepareBatch: (payload?: unknown) => client.prepareBatch(payload),
    runConversion: (payload?: unknown) => client.runConversionRaw(payload),
    getConversionResultWindow: (payload?: unknown) => client.getConversionResultWindow(payload),
    cancelConversion: (payload?: unknown) => client.cancelConversionRaw(payload),
    pauseConversion: (payload?: unknown) => client.pauseConversionRaw(payload),
    resumeConversion: (payload?: unknown) => client.resumeConversionRaw(payload),
    onProgress: <T = unknown>(listener: (payload: T) => void) => client.onProgress(listener),
  };
}

export interface AudioClientContextValue {
  client: GuardedAudioEngineClient | null;
  isDesktop: boolean;
}

export const AudioClientContext = createContext<AudioClientContextValue>({ client: null, isDesktop: false });

export function AudioEngineProvider({ children }: { children: ReactNode }) {
  const [value] = useState<AudioClientContextValue>(() => {
    const isDesktop = isDesktopRuntime();
    return { client: isDesktop ? createGuardedAudioEngineClient() : null, isDesktop };
  });
  useEffect(() => {
    const client = value.client;
    return () => {
      void client?.shutdown();
    };
  }, [value]);
  return <AudioClientContext.Provider value={value}>{children}</AudioClientContext.Provider>;
}

export type AudioClientMode = "convert" | "compress";

const compressViews = new WeakMap<GuardedAudioEngineClient, GuardedAudioEngineClient>();

/** The client as seen in compress mode: same-format outputs for planning and previews, and runs marked as compress runs. */
export function compressView(client: GuardedAudioEngineClient): GuardedAudioEngineClient {
  let view = compressViews.get(client);
  if (view) return view;
  view = new Proxy(client, {
    get(target, prop) {
      if (prop === "prepareBatch") {
        return (request: Record<string, unknown> = {}) => {
          const policy = typeof request.policy === "object" && request.policy !== null ? request.policy : {};
          return target.prepareBatch({
            ...request,
            outputFormats: compressOutputsFor(request.inputFormats, request.otherInputExtensions),
            policy: { ...policy, sameAsInput: true, dedupeInputs: false },
          });
        };
      }
      if (prop === "previewConversion") {
        return (request: Record<string, unknown> = {}) => {
          const item = (typeof request.item === "object" && request.item !== null ? request.item : {}) as Record<string, unknown>;
          const format = typeof item.inputFile === "string" ? compressFormatForInput(item.inputFile) : undefined;
          // A compress sample aims below the source's bitrate, as the run does.
          return target.previewConversion({ ...request, item: { ...item, ...(format ? { outputFormat: format } : {}), compress: true } });
        };
      }
      // A compress run keeps only outputs smaller than their sources.
      if (prop === "runConversion") return (request: Record<string, unknown> = {}) => target.runConversion({ ...request, compress: true });
      const member = Reflect.get(target, prop, target);
      return typeof member === "function" ? member.bind(target) : member;
    },
  }) as GuardedAudioEngineClient;
  compressViews.set(client, view);
  return view;
}

export function useAudioClient(mode: AudioClientMode = "convert"): AudioClientContextValue {
  const context = useContext(AudioClientContext);
  return useMemo(
    () => (context.client && mode === "compress" ? { ...context, client: compressView(context.client) } : context),
    [context, mode],
  );
}
