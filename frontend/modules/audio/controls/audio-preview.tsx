// Source playback for the audio screens: a Play button beside each source file plays it in one preview
// dock below the list. The dock's player asks the audio engine for a playable copy when the web view
// cannot play the format (MIDI is rendered through a soundfont), and offers to install a missing
// soundfont or synthesiser.
import { PlayIcon, SquareIcon } from "lucide-react";
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Button } from "../../../kit/button";
import { MediaPreview, type PreviewFallbackLoader } from "../../../preview";
import type { PreviewErrorRemedies } from "../../../preview/preview-guidance";
import { detectPlatform } from "../../../services/errors";
import { useT } from "../../../services/i18n-provider";
import { pathBaseName } from "../../../services/paths";
import { useAudioEngine } from "../audio-engine";
import { isMidiPath } from "./compare";
import "./controls.css";

export const MIDI_LOADING_MESSAGE = "Rendering MIDI with FluidSynth…\nFirst play can take a minute while the soundfont loads.";
export const NO_AUDIO_ENGINE = "Audio sidecar is not available";

interface AudioPreviewValue {
  path: string | null;
  play: (path: string) => void;
  stop: () => void;
}

const AudioPreviewContext = createContext<AudioPreviewValue | null>(null);

export function useAudioPreview(): AudioPreviewValue {
  const value = useContext(AudioPreviewContext);
  if (!value) throw new Error("AudioPreviewProvider required");
  return value;
}

function abortError(): Error {
  const error = new Error("The preview request was aborted.");
  error.name = "AbortError";
  return error;
}

const withoutEngine: PreviewFallbackLoader = async () => Promise.reject(new Error(NO_AUDIO_ENGINE));

/** The engine's playable copy of a file (or of a stretch of it), for players the web view cannot feed. */
export function useAudioPreviewFallback(extra: { durationSeconds?: number } = {}): PreviewFallbackLoader {
  const { client } = useAudioEngine();
  const seconds = extra.durationSeconds;
  return useMemo(() => {
    if (!client) return withoutEngine;
    return async (path: string, signal: AbortSignal) => {
      if (signal.aborted) throw abortError();
      const answer = (await client.readAudioPreview(seconds === undefined ? { path } : { path, durationSeconds: seconds }));
      if (signal.aborted) throw abortError();
      return answer;
    };
  }, [client, seconds]);
}

/** The install actions a failed preview may offer: the soundfont everywhere, the synthesiser on Windows. */
export function usePreviewErrorRemedies(): PreviewErrorRemedies {
  const { client } = useAudioEngine();
  return useMemo(() => {
    if (!client) return {};
    const messageOf = (answer: unknown) => {
      const message = (answer as { message?: unknown } | null)?.message;
      return typeof message === "string" ? message : "Installed.";
    };
    const remedies: PreviewErrorRemedies = {
      "soundfont-missing": {
        label: "Download & install FluidR3 GM (~140 MB)",
        busyMessage: "Downloading from GitHub Releases… this can take a minute.",
        run: async () => messageOf(await client.downloadAndInstallSoundfont({ catalogId: "fluidr3-gm" })),
      },
    };
    if (detectPlatform().isWindows) {
      remedies["fluidsynth-missing"] = {
        label: "Download & install FluidSynth (~5 MB)",
        busyMessage: "Downloading FluidSynth from GitHub Releases…",
        run: async () => messageOf(await client.downloadAndInstallFluidsynth({})),
      };
    }
    return remedies;
  }, [client]);
}

export function AudioPreviewPlayer({ path, compact = true, onStop }: { path: string; compact?: boolean; onStop: () => void }) {
  const fallback = useAudioPreviewFallback();
  const remedies = usePreviewErrorRemedies();
  return (
    <MediaPreview
      path={path}
      kind="audio"
      compact={compact}
      autoPlay
      onStop={onStop}
      engineFallback={fallback}
      errorRemedies={remedies}
      loadingMessage={isMidiPath(path) ? MIDI_LOADING_MESSAGE : undefined}
    />
  );
}

export function AudioPreviewProvider({ children }: { children: ReactNode }) {
  const t = useT();
  const [path, setPath] = useState<string | null>(null);
  const [generation, setGeneration] = useState(0);
  const dock = useRef<HTMLDivElement>(null);
  const play = useCallback((next: string) => {
    setPath(next);
    setGeneration((g) => g + 1);
  }, []);
  const stop = useCallback(() => setPath(null), []);
  useEffect(() => {
    if (path) dock.current?.scrollIntoView?.({ behavior: "smooth", block: "nearest" });
  }, [path]);
  const value = useMemo(() => ({ path, play, stop }), [path, play, stop]);
  const midi = path !== null && isMidiPath(path);
  return (
    <AudioPreviewContext.Provider value={value}>
      {children}
      {path ? (
        <div ref={dock} className="preview-dock audio-preview-dock" data-midi={midi ? "true" : undefined}>
          {midi ? (
            <div className="audio-preview-dock__midi" role="note">
              <strong>{t("audio.dock.midiTitle")}</strong>
              <span className="ph-no-capture" title={path}>
                {pathBaseName(path)}
              </span>
              <span>{t("audio.dock.midiNote")}</span>
            </div>
          ) : null}
          <AudioPreviewPlayer key={`${generation}:${path}`} path={path} onStop={stop} />
        </div>
      ) : null}
    </AudioPreviewContext.Provider>
  );
}

export function AudioPreviewPlayButton({ path, onOpen }: { path: string; onOpen?: () => void }) {
  const t = useT();
  const preview = useAudioPreview();
  const playing = preview.path === path;
  return (
    <Button
      size="icon-sm"
      variant="ghost"
      aria-label={t(playing ? "audio.stop" : "audio.play", { path })}
      title={t(playing ? "audio.stopShort" : "audio.playShort")}
      onClick={() => {
        if (playing) preview.stop();
        else {
          onOpen?.();
          preview.play(path);
        }
      }}
    >
      {playing ? <SquareIcon /> : <PlayIcon />}
    </Button>
  );
}
