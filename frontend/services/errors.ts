// Runtime error texts turned into sentences for users, and the platform guess.
export { isDesktopRuntime } from "../host/core";

export const DESKTOP_ONLY_MESSAGE = "Open this in the Vorn Suite desktop app to use this feature.";
export const EMPTY_ERROR_MESSAGE = "Something went wrong. Try again.";
export const GENERIC_BACKGROUND_MESSAGE = "Something went wrong with the background helper. Try again or restart the app.";
/** What the audio screens raise when no sidecar client exists; recognised below. */
export const ENGINE_BRIDGE_UNAVAILABLE = "The background helper is only available in the desktop app.";

function cut(text: string, limit: number): string {
  return text.length > limit ? `${text.slice(0, limit)}…` : text;
}

function withDetails(sentence: string, input: string): string {
  const detail = input.trim();
  return detail ? `${sentence}\n\nDetails: ${cut(detail, 500)}` : sentence;
}

/** The host of an address, for sentences ("the online service" when it does not parse). */
function hostOf(url: string): string {
  try {
    return new URL(url).hostname || "the online service";
  } catch {
    return "the online service";
  }
}

const stripStop = (text: string) => text.replace(/\.$/, "").toLowerCase();

export function humanizeErrorMessage(text: string): string {
  const t = (text ?? "").trim();
  if (!t) return EMPTY_ERROR_MESSAGE;
  if (stripStop(t) === stripStop(ENGINE_BRIDGE_UNAVAILABLE) || t === "Audio sidecar is not available") return DESKTOP_ONLY_MESSAGE;
  if (t === "Rip cancelled by user.") return t;
  if (t.includes("Sidecar exited unexpectedly")) return withDetails("The background helper stopped unexpectedly. It starts again by itself when you try again.", t);
  if (t.includes("Sidecar stopped before completing")) return "The operation was interrupted before it could finish. Try again.";
  if (t.includes("Sidecar transport failed")) return withDetails("Lost connection to the background helper. Try again.", t);
  const exited = t.toLowerCase().indexOf("sidecar process exited");
  if (exited >= 0) {
    const rest = t.slice(exited + "sidecar process exited".length).trim();
    return rest
      ? `The background helper closed unexpectedly. ${cut(rest, 600)}`
      : "The background helper closed unexpectedly. It starts again by itself when you try again.";
  }
  if (t.startsWith("Sidecar spawn error") || t === "Sidecar spawn failed") {
    return withDetails("Could not start the background helper. Restart the app, or check that security software is not blocking it.", t);
  }
  if (t.startsWith("Sidecar did not become ready") || t === "Sidecar did not start") return withDetails("The background helper did not start in time. Try again, or restart the app.", t);
  if (/sidecar not (yet )?spawned/i.test(t)) return "The background helper was not ready yet. Try again.";
  if (t === "Unknown sidecar error" || t === "Unknown sidecar transport error") return "Could not talk to the background helper. Try again or restart the app.";
  if (t.startsWith("Sidecar fatal:")) return withDetails("A serious error occurred in the background. Try different files, or restart the app.", t);
  if (t === "Sidecar process is not running") return "The background helper is not running. Restart the app and try again.";
  if (/^Sidecar command (["'`])[^"'`]*\1 timed out after \d+ms$/.test(t)) return "That step took too long. Try again, or use fewer or smaller files.";
  if (t.startsWith("Sidecar emitted invalid JSON") || t.startsWith("Unsupported sidecar message")) return "The app received an unexpected response. Try updating the app.";
  if (/sidecar/i.test(t)) return withDetails(GENERIC_BACKGROUND_MESSAGE, t);
  const network = /Network error while fetching (\S+): /.exec(t);
  if (network) return withDetails(`Could not reach ${hostOf(network[1])}. Check the internet connection and try again.`, t);
  return t;
}

export function logAppError(context: string, error: unknown): void {
  if (error instanceof Error) console.error(`[vorn-suite:${context}]`, error.message, error.stack ?? "");
  else console.error(`[vorn-suite:${context}]`, error);
}

export function toUserErrorMessage(error: unknown, context = "error"): string {
  logAppError(context, error);
  const text = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return humanizeErrorMessage(text);
}

export type FailureClass = "disk-space" | "permission" | "cancel";

export function classifyFailureText(text: string | null | undefined): FailureClass | null {
  if (!text) return null;
  const lower = text.toLowerCase();
  if (lower.includes("insufficient disk space")) return "disk-space";
  if (lower.includes("permission") || lower.includes("access denied")) return "permission";
  if (lower.includes("cancel")) return "cancel";
  return null;
}

export type PlatformKind = "windows" | "macos" | "linux" | "other";

function kindOf(text: string): PlatformKind | null {
  const lower = text.toLowerCase();
  if (lower.includes("win")) return "windows";
  if (lower.includes("mac")) return "macos";
  if (lower.includes("linux") || lower.includes("x11")) return "linux";
  return null;
}

export function detectPlatform(): { kind: PlatformKind; isWindows: boolean; isMac: boolean; isLinux: boolean } {
  const agent = typeof navigator !== "undefined" ? navigator.userAgent ?? "" : "";
  const reported = typeof navigator !== "undefined" ? navigator.platform || agent : agent;
  const kind = kindOf(agent) ?? kindOf(reported) ?? "other";
  return { kind, isWindows: kind === "windows", isMac: kind === "macos", isLinux: kind === "linux" };
}

export function isWindowsKind(kind: string): boolean {
  return kind === "windows";
}

/** Rip CD shows outside the desktop app and where the audio engine reads discs: Windows and Linux. */
export function showsWindowsOnlyRoutes({ isDesktop, isWindows, isLinux = false }: { isDesktop: boolean; isWindows: boolean; isLinux?: boolean }): boolean {
  return !isDesktop || isWindows || isLinux;
}

export function isWindowsOnlyRoute(path: string): boolean {
  return path === "/audio/rip-cd";
}
