// Feedback: checks the user's report, gathers a few installation facts (scrubbed like analytics
// properties) and posts both to the maker's feedback service.
import { appVersion } from "../host/plugins";
import { captureAnalyticsEvent, readAnalyticsSettings } from "../analytics/analytics";
import { scrubAnalyticsProperties } from "../analytics/analytics-scrub";
import { suiteProfile } from "../modules/registry";
import { releaseChannel } from "../services/app-data";

export type FeedbackCategory = "bug" | "suggestion";

export interface FeedbackInput {
  category: FeedbackCategory;
  message: string;
  replyEmail?: string;
}

/** The installation facts sent with every report, already scrubbed; the card shows them as sent. */
export interface FeedbackDiagnostics {
  build_profile_id: string;
  product_name: string;
  app_version: string;
  current_route: string;
  platform: string;
}

export const FEEDBACK_MESSAGE_LIMIT = 5000;
export const FEEDBACK_EMAIL_LIMIT = 254;
export const FEEDBACK_TIMEOUT_MS = 10_000;

export class FeedbackValidationError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "FeedbackValidationError";
  }
}

export class FeedbackUnavailableError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "FeedbackUnavailableError";
  }
}

export const FEEDBACK_NOT_CONFIGURED = "Feedback cannot be sent from this build: no feedback service address is configured.";

export function normalizeEmail(text: string): string {
  return text.trim().toLowerCase();
}

export function isValidEmail(text: string): boolean {
  return /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(normalizeEmail(text));
}

export type ParsedEmail = { ok: true; email?: string } | { ok: false };

export function parseOptionalEmail(text: string): ParsedEmail {
  const email = normalizeEmail(text);
  if (!email) return { ok: true };
  return isValidEmail(email) ? { ok: true, email } : { ok: false };
}

/** The error the reply address gives, or null when it is empty or valid (also used per keystroke). */
export function replyEmailError(text: string): string | null {
  if (text.trim().length > FEEDBACK_EMAIL_LIMIT) return `Email must be ${FEEDBACK_EMAIL_LIMIT} characters or fewer.`;
  return parseOptionalEmail(text).ok ? null : "Enter a valid email address, or leave it blank.";
}

/** The message's error, or null when it can be sent. */
export function feedbackMessageError(text: string): string | null {
  const trimmed = text.trim();
  if (!trimmed) return "Enter a feedback message.";
  if (trimmed.length > FEEDBACK_MESSAGE_LIMIT) return `Feedback messages must be ${FEEDBACK_MESSAGE_LIMIT} characters or fewer.`;
  return null;
}

/** Where reports go: the service's base address without trailing slashes, then "/feedback"; null when none is set. */
export function feedbackEndpoint(apiBaseUrl: unknown): string | null {
  if (typeof apiBaseUrl !== "string") return null;
  const base = apiBaseUrl.trim().replace(/\/+$/, "");
  return /^https:\/\/[^/\s]+/i.test(base) ? `${base}/feedback` : null;
}

async function runningVersion(): Promise<string> {
  try {
    const version = await appVersion();
    return typeof version === "string" && version.trim() ? version.trim() : "unknown";
  } catch {
    return "unknown";
  }
}

/** Gathers the installation facts and scrubs them as analytics event properties are scrubbed. */
export async function gatherFeedbackDiagnostics(): Promise<FeedbackDiagnostics> {
  const raw: FeedbackDiagnostics = {
    build_profile_id: suiteProfile.id,
    product_name: suiteProfile.productName,
    app_version: await runningVersion(),
    current_route: window.location.pathname || "/",
    platform: (typeof navigator !== "undefined" && navigator.platform) || "unknown",
  };
  // The route goes under the scrubber's route name, so it is treated as a page route and not a file path.
  const { current_route, ...rest } = raw;
  const scrubbed = scrubAnalyticsProperties({ ...rest, route_path: current_route });
  const facts = {} as FeedbackDiagnostics;
  for (const key of Object.keys(raw) as (keyof FeedbackDiagnostics)[]) {
    const value = scrubbed[key === "current_route" ? "route_path" : key];
    facts[key] = typeof value === "string" && value.trim() ? value : "unknown";
  }
  return facts;
}

export interface SendFeedbackOptions {
  /** The facts the user was shown; gathered afresh when absent. */
  diagnostics?: FeedbackDiagnostics;
  fetchImpl?: typeof fetch;
  /** The service's base address; the release channel's when absent. */
  apiBaseUrl?: string | null;
}

/**
 * Sends one report. Resolves once the service accepted it; rejects with FeedbackValidationError (the
 * input) or FeedbackUnavailableError (analytics off, no service configured, refused or unreachable).
 */
export async function sendFeedback(input: FeedbackInput, options: SendFeedbackOptions = {}): Promise<void> {
  const messageError = feedbackMessageError(input.message);
  if (messageError) throw new FeedbackValidationError(messageError);
  const emailText = input.replyEmail ?? "";
  const emailError = replyEmailError(emailText);
  if (emailError) throw new FeedbackValidationError(emailError);
  const parsed = parseOptionalEmail(emailText);
  const replyEmail = parsed.ok ? parsed.email : undefined;

  const diagnostics = options.diagnostics ?? (await gatherFeedbackDiagnostics());
  if (!readAnalyticsSettings().isActive) throw new FeedbackUnavailableError("Enable usage analytics to send feedback.");
  const endpoint = feedbackEndpoint("apiBaseUrl" in options ? options.apiBaseUrl : releaseChannel.apiBaseUrl);
  if (!endpoint) throw new FeedbackUnavailableError(FEEDBACK_NOT_CONFIGURED);

  const body = {
    category: input.category,
    message: input.message.trim(),
    ...(replyEmail ? { replyEmail } : {}),
    productName: diagnostics.product_name,
    profileId: diagnostics.build_profile_id,
    appVersion: diagnostics.app_version,
    currentRoute: diagnostics.current_route,
    platform: diagnostics.platform,
  };

  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), FEEDBACK_TIMEOUT_MS);
  let response: Response;
  try {
    response = await (options.fetchImpl ?? fetch)(endpoint, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(body),
      signal: controller.signal,
    });
  } catch {
    throw new FeedbackUnavailableError("Could not send feedback. Check your connection and try again.");
  } finally {
    clearTimeout(timer);
  }
  if (!response.ok) {
    throw new FeedbackUnavailableError(
      response.status === 429 ? "Too many feedback requests. Try again later." : "Could not send feedback. Please try again.",
    );
  }

  const snapshot = readAnalyticsSettings();
  if (snapshot.isActive) {
    try {
      captureAnalyticsEvent("settings.feedback_submitted", { category: input.category, has_reply_email: Boolean(replyEmail) }, snapshot);
    } catch {
      // a failure to record never fails the send
    }
  }
}
