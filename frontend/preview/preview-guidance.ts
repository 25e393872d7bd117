// What the user is told when a preview fails: a guidance record chosen from the error text, and the
// platform hints it quotes.
import { releaseChannel } from "../services/app-data";
import { detectPlatform, isWindowsKind, type PlatformKind } from "../services/errors";
import { translateEn, type Translator } from "../services/i18n";

export type PreviewErrorKind = "soundfont-missing" | "fluidsynth-missing" | "tools-missing" | "file-missing" | "not-text" | "unknown";

export interface PreviewErrorGuidance {
  kind: PreviewErrorKind;
  title: string;
  /** May hold a line break. */
  summary: string;
  steps: string[];
  hint?: string;
  links: string[];
  detail: string;
  retryable: boolean;
}

/** A caller's fix for one kind of failure (for example installing the MIDI soundfont). */
export interface PreviewErrorRemedy {
  label: string;
  busyMessage?: string;
  /** Resolves to the message shown when done. */
  run: () => Promise<string>;
}

export type PreviewErrorRemedies = Partial<Record<PreviewErrorKind, PreviewErrorRemedy>>;

export function soundfontFolderHint(platform: PlatformKind | string = detectPlatform().kind): string {
  const namespace = releaseChannel.appDataNamespace;
  if (isWindowsKind(platform)) return `%APPDATA%\\${namespace}\\soundfonts`;
  if (platform === "macos") return `~/Library/Application Support/${namespace}/soundfonts`;
  return `~/.local/share/${namespace.toLowerCase()}/soundfonts`;
}

export function fluidSynthInstallHint(platform: PlatformKind | string = detectPlatform().kind, t: Translator = translateEn): string {
  return platform === "macos" ? t("preview.guidance.fluidsynth.installMac") : t("preview.guidance.fluidsynth.installOther");
}

/** The guidance for a failure's text; the tests run in order on its lower-case form. */
export function describePreviewError(
  errorText: string,
  platform: PlatformKind | string = detectPlatform().kind,
  t: Translator = translateEn,
): PreviewErrorGuidance {
  const text = (errorText ?? "").trim();
  const lower = text.toLowerCase();
  const base = { links: [], detail: "", retryable: true };
  if (lower.includes("soundfont") || lower.includes(".sf2")) {
    return {
      ...base,
      kind: "soundfont-missing",
      title: t("preview.guidance.soundfont.title"),
      summary: t("preview.guidance.soundfont.summary"),
      steps: [t("preview.guidance.soundfont.step1"), t("preview.guidance.soundfont.step2")],
      hint: t("preview.guidance.soundfont.hint", { folder: soundfontFolderHint(platform) }),
    };
  }
  if (lower.includes("fluidsynth")) {
    const windows = isWindowsKind(platform);
    return {
      ...base,
      kind: "fluidsynth-missing",
      title: t("preview.guidance.fluidsynth.title"),
      summary: windows
        ? `${t("preview.guidance.fluidsynth.summary")}\n${t("preview.guidance.fluidsynth.summaryWindows")}`
        : t("preview.guidance.fluidsynth.summary"),
      steps: windows
        ? [t("preview.guidance.fluidsynth.stepWindows1"), t("preview.guidance.fluidsynth.stepWindows2")]
        : [`${fluidSynthInstallHint(platform, t)}.`, t("preview.guidance.pressRetry")],
    };
  }
  if (lower.includes("ffmpeg not found") || lower.includes("ffprobe not found")) {
    return {
      ...base,
      kind: "tools-missing",
      title: t("preview.guidance.tools.title"),
      summary: t("preview.guidance.tools.summary"),
      steps: [t("preview.guidance.tools.step1"), t("preview.guidance.tools.step2")],
      detail: text,
    };
  }
  if (lower.includes("not found:") || lower.includes("no such file") || lower.includes("is not a file")) {
    return {
      ...base,
      kind: "file-missing",
      title: t("preview.guidance.file.title"),
      summary: t("preview.guidance.file.summary"),
      steps: [t("preview.guidance.file.step1"), t("preview.guidance.file.step2")],
      detail: text,
    };
  }
  if (lower.includes("looks binary")) {
    return {
      ...base,
      kind: "not-text",
      title: t("preview.guidance.notText.title"),
      summary: t("preview.guidance.notText.summary"),
      steps: [],
      detail: text,
      retryable: false,
    };
  }
  return {
    ...base,
    kind: "unknown",
    title: t("preview.guidance.unknown.title"),
    summary: text ? t("preview.guidance.unknown.summary") : t("preview.guidance.unknown.summaryNoReason"),
    steps: [t("preview.guidance.unknown.step1"), t("preview.guidance.unknown.step2")],
    detail: text,
  };
}
