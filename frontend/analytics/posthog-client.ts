// The PostHog client, loaded on demand by ./analytics (this module pulls the library in, so nothing
// imports it statically). Started once per page with privacy-first settings.
import posthog, { type PostHog } from "posthog-js";
import { appVersion } from "../host";
import { detectPlatform } from "../services/errors";
import { releaseChannel } from "../services/app-data";
import { PRODUCT_IDENTITY } from "../services/product";
import {
  APP_VERSION_FALLBACK,
  appSessionId,
  captureAnalyticsEvent,
  recordAnalyticsRequestError,
  setAnalyticsDistinctId,
  setAnalyticsSessionId,
  setReplayStatus,
  type AnalyticsConfig,
} from "./analytics";
import { scrubAnalyticsProperties } from "./analytics-scrub";

export const REPLAY_CHECK_INTERVAL_MS = 500;
export const REPLAY_CHECKS = 20;

let client: PostHog | null = null;
let loaded = false;

function platformName(): "windows" | "macos" | "linux" | "unknown" {
  const kind = detectPlatform().kind;
  return kind === "other" ? "unknown" : kind;
}

export function architectureOf(userAgent: string, platform: string): "arm64" | "x64" | "unknown" {
  const ua = userAgent.toLowerCase();
  const pf = platform.toLowerCase();
  if (ua.includes("arm64") || ua.includes("aarch64") || pf.includes("arm")) return "arm64";
  if (["x86_64", "win64", "wow64", "amd64", "intel"].some((w) => ua.includes(w)) || pf.includes("x86_64") || pf.includes("intel")) return "x64";
  return "unknown";
}

function copyIdentity(ph: PostHog): void {
  try {
    setAnalyticsDistinctId(ph.get_distinct_id());
    setAnalyticsSessionId(ph.get_session_id());
  } catch {
    // ignored
  }
}

function onLoaded(ph: PostHog): void {
  loaded = true;
  try {
    ph.register({
      build_profile_id: PRODUCT_IDENTITY.id,
      product_name: PRODUCT_IDENTITY.productName,
      app_version: APP_VERSION_FALLBACK,
      platform: platformName(),
      arch: architectureOf(navigator.userAgent ?? "", navigator.platform ?? ""),
      schema_version: 1,
      app_session_id: appSessionId(),
      is_internal: false,
      release_channel: releaseChannel.channel,
    });
    copyIdentity(ph);
    void appVersion()
      .then((version) => {
        if (typeof version === "string" && version) ph.register({ app_version: version });
      })
      .catch(() => {});
  } catch {
    // ignored
  }
}

export function ensurePosthogInitialized(config: AnalyticsConfig): PostHog {
  if (client) {
    if (loaded) copyIdentity(client);
    return client;
  }
  posthog.init(config.apiKey, {
    api_host: config.apiHost,
    capture_pageview: false,
    persistence: "localStorage",
    autocapture: false,
    capture_exceptions: false,
    ip: false,
    disable_session_recording: true,
    session_recording: {
      maskAllInputs: true,
      maskTextSelector: "*",
      maskAllElementAttributes: true,
      blockSelector: ".ph-no-capture",
      recordHeaders: false,
      recordBody: false,
    },
    before_send: (event) => {
      if (!event || event.event === "$snapshot") return event;
      return { ...event, properties: scrubAnalyticsProperties(event.properties ?? {}) as typeof event.properties };
    },
    on_request_error: (error) => recordAnalyticsRequestError(error),
    loaded: () => onLoaded(posthog),
  });
  client = posthog;
  return client;
}

export function setPosthogCapturingEnabled(enabled: boolean): void {
  if (!client || !loaded) return;
  try {
    if (enabled) client.opt_in_capturing();
    else {
      client.opt_out_capturing();
      setPosthogSessionRecordingEnabled(false);
    }
  } catch {
    // ignored
  }
}

let generation = 0;
let checkTimer: ReturnType<typeof setTimeout> | null = null;

export function setPosthogSessionRecordingEnabled(enabled: boolean): void {
  generation += 1;
  const mine = generation;
  if (checkTimer !== null) clearTimeout(checkTimer);
  checkTimer = null;
  if (!client || !loaded || !enabled) {
    try {
      if (client && loaded) client.stopSessionRecording();
    } catch {
      // ignored
    }
    setReplayStatus("disabled");
    return;
  }
  const ph = client;
  try {
    ph.startSessionRecording();
    setReplayStatus("starting");
  } catch {
    setReplayStatus("unavailable");
    return;
  }
  const report = (status: "started" | "unavailable") => {
    setReplayStatus(status);
    captureAnalyticsEvent("analytics.replay_status", { status }, { isActive: true });
  };
  let checks = 0;
  const check = () => {
    checkTimer = null;
    if (mine !== generation) return;
    checks += 1;
    let started: boolean;
    try {
      started = ph.sessionRecordingStarted();
    } catch {
      report("unavailable");
      return;
    }
    if (started) report("started");
    else if (checks >= REPLAY_CHECKS) report("unavailable");
    else checkTimer = setTimeout(check, REPLAY_CHECK_INTERVAL_MS);
  };
  checkTimer = setTimeout(check, REPLAY_CHECK_INTERVAL_MS);
}

export function captureEvent(config: AnalyticsConfig, name: string, properties: Record<string, unknown>): void {
  ensurePosthogInitialized(config).capture(name, properties);
}

export function captureException(config: AnalyticsConfig, error: Error, properties: Record<string, unknown>): void {
  ensurePosthogInitialized(config).captureException(error, properties);
}
