// Update checks: turns the host updater's answers into a few statuses with fixed texts, and runs the
// quiet once-per-session check after start-up.
import { isDesktopRuntime } from "../host/core";
import { checkUpdate } from "../host/updater";
import { captureAnalyticsEvent, readAnalyticsSettings } from "../analytics/analytics";
import { publishNotification } from "../services/notifications";

export const STARTUP_UPDATE_CHECK_KEY = "vorn-suite::startup-update-check-done";

export interface AvailableUpdate {
  version: string;
  notes: string | null;
  releaseDateMs: number | null;
  /** Downloads, verifies and installs the release; rejects with the host's reason. */
  install: () => Promise<void>;
}

export type UpdateCheckResult =
  | { status: "unavailable" }
  | { status: "up_to_date" }
  | { status: "available"; update: AvailableUpdate }
  | { status: "channel_unpublished" }
  | { status: "error"; message: string };

export const UPDATE_CHECK_FALLBACK_MESSAGE = "Could not check for updates.";

function nonEmptyTrimmed(value: unknown): string | null {
  if (typeof value !== "string") return null;
  const trimmed = value.trim();
  return trimmed ? trimmed : null;
}

/** The text of an updater failure, whatever shape the failure has. */
export function updateErrorMessage(error: unknown): string {
  if (error instanceof Error) {
    const own = nonEmptyTrimmed(error.message);
    if (own) return own;
  }
  const text = nonEmptyTrimmed(error);
  if (text) return text;
  if (typeof error === "object" && error !== null) {
    const member = nonEmptyTrimmed((error as { message?: unknown }).message);
    if (member) return member;
  }
  return UPDATE_CHECK_FALLBACK_MESSAGE;
}

/**
 * The sentence a failed update check or download shows: ours, never the bare address or the transfer
 * library's own text (those go to the console). Sentences the host wrote for the user pass unchanged.
 */
export function updateFailureSentence(raw: string, fallback: string): string {
  const lower = raw.toLowerCase();
  if (lower.includes("signature could not be verified")) return "The update's signature could not be verified, so it was not installed.";
  if (/^network error|could not resolve|getaddrinfo|enotfound|econn|offline/.test(lower) || TIMEOUT_WORDS.test(lower)) {
    return "Could not reach the update server. Check the internet connection and try again.";
  }
  if (/the platform .+ was not found/.test(lower)) return "No update is published for this system yet.";
  if (/http status \d+/.test(lower)) return "The update server did not answer as expected. Try again later.";
  if (/release manifest|release json|platforms`/.test(lower)) return "The update information could not be read. Try again later.";
  if (/[a-z][a-z0-9+.-]*:\/\//i.test(raw)) return fallback;
  return raw;
}

function responseStatus(error: unknown): number | null {
  if (typeof error !== "object" || error === null) return null;
  const record = error as Record<string, unknown>;
  for (const key of ["status", "statusCode", "status_code"]) {
    const value = record[key];
    if (typeof value === "number" && Number.isFinite(value)) return value;
  }
  return null;
}

const TIMEOUT_WORDS = /timeout|time out|timed out|timedout/;

function isRealFailure(status: number | null, lower: string): boolean {
  if (status !== null && (status === 401 || status === 403 || status >= 500)) return true;
  if (/\b(401|403|500|502|503|504)\b/.test(lower)) return true;
  if (/signature|minisign|pubkey|authentica/.test(lower)) return true;
  if (/the platform .+ was not found/.test(lower) || /platforms` object/.test(lower) || lower.includes("not found in the archive")) return true;
  if (/network|offline|econn|enotfound|getaddrinfo/.test(lower) || TIMEOUT_WORDS.test(lower) || /\bdns\b/.test(lower)) return true;
  return false;
}

/** True when the failure says the release channel has no published manifest yet (not a real fault). */
export function isChannelUnpublished(error: unknown): boolean {
  const status = responseStatus(error);
  if (status === 404) return true;
  const lower = updateErrorMessage(error).toLowerCase();
  if (isRealFailure(status, lower)) return false;
  return (
    /\b404\b/.test(lower) ||
    lower.includes("could not fetch a valid release json") ||
    lower.includes("release not found") ||
    /missing latest\.json/.test(lower) ||
    (lower.includes("latest.json") && /missing|not found|no such|empty/.test(lower)) ||
    lower.includes("not found") ||
    /no updates? available/.test(lower)
  );
}

/** The analytics class of a failed check: "network", "http" or "unknown". */
export function updateErrorClass(message: string): "network" | "http" | "unknown" {
  const lower = message.toLowerCase();
  if (/network|fetch|offline|econn/.test(lower) || TIMEOUT_WORDS.test(lower)) return "network";
  if (/http|status|403|500/.test(lower)) return "http";
  return "unknown";
}

function parseReleaseDate(value: unknown): number | null {
  const text = nonEmptyTrimmed(value);
  if (!text) return null;
  const ms = Date.parse(text);
  return Number.isFinite(ms) ? ms : null;
}

/** Asks the updater once. Never throws. */
export async function checkForUpdate(): Promise<UpdateCheckResult> {
  if (!isDesktopRuntime()) return { status: "unavailable" };
  try {
    const found = await checkUpdate();
    if (!found) return { status: "up_to_date" };
    return {
      status: "available",
      update: {
        version: nonEmptyTrimmed(found.version) ?? "unknown",
        notes: nonEmptyTrimmed(found.body),
        releaseDateMs: parseReleaseDate(found.date),
        install: () => found.downloadAndInstall(),
      },
    };
  } catch (error) {
    if (isChannelUnpublished(error)) return { status: "channel_unpublished" };
    const raw = updateErrorMessage(error);
    console.warn("[updates] the check failed:", raw);
    try {
      captureAnalyticsEvent("updater.check_failed", { error_class: updateErrorClass(raw) }, readAnalyticsSettings());
    } catch {
      // analytics never stands in the way of the answer
    }
    return { status: "error", message: updateFailureSentence(raw, UPDATE_CHECK_FALLBACK_MESSAGE) };
  }
}

function startupCheckDone(): boolean {
  try {
    return window.sessionStorage.getItem(STARTUP_UPDATE_CHECK_KEY) === "1";
  } catch {
    return false;
  }
}

function markStartupCheckDone(): void {
  try {
    window.sessionStorage.setItem(STARTUP_UPDATE_CHECK_KEY, "1");
  } catch {
    // the next trigger in this session checks again
  }
}

let runningStartupCheck: Promise<void> | null = null;

/**
 * The quiet start-up check: at most once per window session with a definite answer; a found update
 * is announced as a notification. Two triggers in quick succession share one check.
 */
export function runStartupUpdateCheck(): Promise<void> {
  if (startupCheckDone()) return Promise.resolve();
  if (runningStartupCheck) return runningStartupCheck;
  const run = (async () => {
    const result = await checkForUpdate();
    if (result.status === "error" || result.status === "unavailable") return;
    markStartupCheckDone();
    if (result.status === "available") {
      publishNotification({
        level: "warning",
        source: "Updates",
        message: `Version ${result.update.version} is available. Open Settings to install.`,
      });
    }
  })().finally(() => {
    if (runningStartupCheck === run) runningStartupCheck = null;
  });
  runningStartupCheck = run;
  return run;
}

/** The text an installation failure shows: the reason in the user's words, or a fixed sentence when there is none. */
export function installFailureMessage(error: unknown): string {
  const message = error instanceof Error || (typeof error === "object" && error !== null) ? (error as { message?: unknown }).message : error;
  const raw = typeof message === "string" ? message.trim() : "";
  if (raw) console.warn("[updates] the installation failed:", raw);
  return raw ? updateFailureSentence(raw, "Could not install the update.") : "Could not install the update.";
}
