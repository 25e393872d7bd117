// Which platform the audio engine runs on. Until the engine answers, the web view's own report is the
// guess; the engine's answer (its preflight report) settles it. Each user of the hook asks on its own.
import { useCallback, useEffect, useState } from "react";
import type { PlatformKind } from "../../services/errors";
import type { PreflightAnswer } from "./answers";
import { useAudioEngine } from "./audio-engine";

export interface PlatformInfo {
  kind: PlatformKind;
  isWindows: boolean;
  isMac: boolean;
  isLinux: boolean;
  /** The engine answered. */
  isResolved: boolean;
  /** The engine's last preflight report, else null. */
  preflight: PreflightAnswer | null;
  /** Asks the engine again. */
  refresh(): void;
}

/** The platform the web view reports (its platform name, else its user agent); "other" without a navigator. */
export function guessPlatformKind(nav: { platform?: string; userAgent?: string } | null = typeof navigator === "undefined" ? null : navigator): PlatformKind {
  if (!nav) return "other";
  const text = (nav.platform || nav.userAgent || "").toLowerCase();
  if (text.includes("mac") || text.includes("darwin")) return "macos";
  if (text.includes("win")) return "windows";
  if (text.includes("linux") || text.includes("x11")) return "linux";
  return "other";
}

/** The kind of the engine's platform name ("win32", "darwin", "linux"). */
export function platformKindOf(platform: unknown): PlatformKind {
  return platform === "win32" ? "windows" : platform === "darwin" ? "macos" : platform === "linux" ? "linux" : "other";
}

export function usePlatform(): PlatformInfo {
  const { client, isDesktop } = useAudioEngine();
  const [answer, setAnswer] = useState<{ kind: PlatformKind; report: PreflightAnswer } | null>(null);
  const [asked, setAsked] = useState(0);
  const [guess] = useState(() => guessPlatformKind());
  useEffect(() => {
    if (!client || !isDesktop) return;
    let live = true;
    // A failed question leaves the guess; the page asks again when it mounts anew or through refresh.
    client.preflight({ includeOptional: true }).then(
      (report) => {
        if (live && report && typeof report === "object") setAnswer({ kind: platformKindOf(report.platform), report });
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [client, isDesktop, asked]);
  const refresh = useCallback(() => setAsked((n) => n + 1), []);
  const kind = answer?.kind ?? guess;
  return { kind, isWindows: kind === "windows", isMac: kind === "macos", isLinux: kind === "linux", isResolved: answer !== null, preflight: answer?.report ?? null, refresh };
}
