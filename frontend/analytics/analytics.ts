// Product analytics: the three settings, the compiled-in project configuration, event and exception
// capture with their rate limit and de-duplication, the global error capture, the identity handed to
// the sidecars and the diagnostics the settings page shows. The PostHog client itself is a separate
// module loaded on demand (./posthog-client), and only when a project key is configured.
//
// Nothing is captured and nothing reaches a sidecar before the user has answered the consent question,
// whatever the stored defaults say.
import { useEffect, useSyncExternalStore } from "react";
import { PRODUCT_IDENTITY } from "../services/product";
import { SettingsStore, SHELL_NAMESPACE, PageStorage } from "../services/settings-store";
import { scrubAnalyticsProperties, scrubError } from "./analytics-scrub";

export const ANALYTICS_ENABLED_KEY = "analytics-enabled";
export const ANALYTICS_REPLAY_KEY = "analytics-replay-enabled";
export const ANALYTICS_CONSENT_KEY = "analytics-consent-resolved";
export const FIRST_RUN_STORAGE_KEY = "vorn.analytics.first_run_reported";
export const APP_VERSION_FALLBACK = "1.0.0-beta.6";

export const ANALYTICS_US_ORIGIN = "https://us.i.posthog.com";
export const ANALYTICS_EU_ORIGIN = "https://eu.i.posthog.com";

export const EVENT_RATE_LIMIT = 60;
export const EVENT_RATE_WINDOW_MS = 60_000;
export const EXCEPTION_DEDUPE_MS = 1_000;
export const ERROR_BOUNDARY_SOURCE = "error_boundary";

/** Named product events that more than one screen sends or that a test looks for. */
export const AnalyticsEvents = {
  watchdogRunFailed: "watchdog.run_failed",
  explorerConvertAccepted: "explorer.convert_accepted",
  explorerConvertFailed: "explorer.convert_failed",
  explorerCatalogAccepted: "explorer.catalog_accepted",
  explorerCatalogFailed: "explorer.catalog_failed",
} as const;

export interface AnalyticsConfig {
  apiKey: string;
  apiHost: string;
}

export interface AnalyticsSettingsSnapshot {
  isAvailable: boolean;
  enabled: boolean;
  consentResolved: boolean;
  isActive: boolean;
  replayConsent: boolean;
  replayActive: boolean;
}

/** A snapshot-like record: only `isActive` is read. */
export interface AnalyticsActivity {
  isActive: boolean;
}

// --- configuration ---------------------------------------------------------------------------------

/** The accepted ingestion origin, or null for anything but the service's US or EU HTTPS origin. */
export function acceptedAnalyticsHost(host: unknown): string | null {
  if (typeof host !== "string") return null;
  let url: URL;
  try {
    url = new URL(host);
  } catch {
    return null;
  }
  if (url.protocol !== "https:" || url.pathname !== "/" || url.search !== "" || url.hash !== "") return null;
  if (url.username !== "" || url.password !== "") return null;
  return url.origin === ANALYTICS_US_ORIGIN || url.origin === ANALYTICS_EU_ORIGIN ? url.origin : null;
}

/** A project key: a 4-character prefix and 44 letters and digits. */
export function isAnalyticsProjectKey(key: unknown): key is string {
  return typeof key === "string" && /^[A-Za-z0-9_]{4}[A-Za-z0-9]{44}$/.test(key);
}

/** Builds the configuration from the values a build compiled in; null when either is unusable. */
export function buildAnalyticsConfig(key: unknown, host: unknown): AnalyticsConfig | null {
  try {
    const apiHost = acceptedAnalyticsHost(host ?? ANALYTICS_US_ORIGIN);
    if (!isAnalyticsProjectKey(key) || apiHost === null) return null;
    return { apiKey: key, apiHost };
  } catch {
    return null;
  }
}

// The shipped build compiles in no key: analytics stays unavailable unless a build sets one.
let configured: AnalyticsConfig | null = buildAnalyticsConfig(
  import.meta.env.VITE_VORN_POSTHOG_KEY,
  import.meta.env.VITE_VORN_POSTHOG_HOST || ANALYTICS_US_ORIGIN,
);

export function analyticsConfig(): AnalyticsConfig | null {
  return configured;
}

// --- settings --------------------------------------------------------------------------------------

function readFlag(key: string, fallback: boolean): boolean {
  const value = SettingsStore.get<unknown>(SHELL_NAMESPACE, key, fallback);
  return typeof value === "boolean" ? value : fallback;
}

export function readAnalyticsSettings(): AnalyticsSettingsSnapshot {
  if (!analyticsConfig()) {
    return { isAvailable: false, enabled: false, consentResolved: true, isActive: false, replayConsent: false, replayActive: false };
  }
  const enabled = readFlag(ANALYTICS_ENABLED_KEY, true);
  const consentResolved = readFlag(ANALYTICS_CONSENT_KEY, false);
  const replayConsent = readFlag(ANALYTICS_REPLAY_KEY, true);
  const isActive = enabled && consentResolved;
  return { isAvailable: true, enabled, consentResolved, isActive, replayConsent, replayActive: isActive && replayConsent };
}

let lastSnapshot: AnalyticsSettingsSnapshot = readSafely();
function readSafely(): AnalyticsSettingsSnapshot {
  try {
    return readAnalyticsSettings();
  } catch {
    return { isAvailable: false, enabled: false, consentResolved: true, isActive: false, replayConsent: false, replayActive: false };
  }
}
function stableSnapshot(): AnalyticsSettingsSnapshot {
  const next = readSafely();
  const same = (Object.keys(next) as (keyof AnalyticsSettingsSnapshot)[]).every((k) => next[k] === lastSnapshot[k]);
  if (!same) lastSnapshot = next;
  return lastSnapshot;
}

export function setAnalyticsEnabled(enabled: boolean): void {
  SettingsStore.set(SHELL_NAMESPACE, ANALYTICS_ENABLED_KEY, enabled);
}

export function setAnalyticsReplayEnabled(enabled: boolean): void {
  SettingsStore.set(SHELL_NAMESPACE, ANALYTICS_REPLAY_KEY, enabled);
}

/** The first-launch answer: analytics as chosen, replay only with analytics, consent settled. */
export function resolveAnalyticsConsent(enabled: boolean, replay = false): void {
  SettingsStore.set(SHELL_NAMESPACE, ANALYTICS_ENABLED_KEY, enabled);
  SettingsStore.set(SHELL_NAMESPACE, ANALYTICS_REPLAY_KEY, enabled && replay);
  SettingsStore.set(SHELL_NAMESPACE, ANALYTICS_CONSENT_KEY, true);
}

export interface AnalyticsSettingsHook extends AnalyticsSettingsSnapshot {
  setEnabled(enabled: boolean): void;
  setReplayEnabled(enabled: boolean): void;
  resolveConsent(enabled: boolean, replay?: boolean): void;
}

export function useAnalyticsSettings(): AnalyticsSettingsHook {
  const snapshot = useSyncExternalStore(SettingsStore.subscribe, stableSnapshot, stableSnapshot);
  return {
    ...snapshot,
    setEnabled: setAnalyticsEnabled,
    setReplayEnabled: setAnalyticsReplayEnabled,
    resolveConsent: resolveAnalyticsConsent,
  };
}

// --- ids -------------------------------------------------------------------------------------------

export function randomId(prefix = "event"): string {
  const uuid =
    typeof crypto !== "undefined" && typeof crypto.randomUUID === "function"
      ? crypto.randomUUID()
      : `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 14)}`;
  return `${prefix}-${uuid}`;
}

let sessionId: string | null = null;
export function appSessionId(): string {
  sessionId ??= randomId("session");
  return sessionId;
}

let distinctIdHolder: string | null = null;
let sessionIdHolder: string | null = null;
const trimmedOrNull = (value: unknown) => (typeof value === "string" && value.trim() !== "" ? value.trim() : null);
export function setAnalyticsDistinctId(value: unknown): void {
  distinctIdHolder = trimmedOrNull(value);
}
export function getAnalyticsDistinctId(): string | null {
  return distinctIdHolder;
}
export function setAnalyticsSessionId(value: unknown): void {
  sessionIdHolder = trimmedOrNull(value);
}
export function getAnalyticsSessionId(): string | null {
  return sessionIdHolder;
}

/** The properties the front end adds to every event and exception. */
export function commonAnalyticsProperties(): Record<string, unknown> {
  return {
    schema_version: 1,
    app_session_id: appSessionId(),
    build_profile_id: PRODUCT_IDENTITY.id,
    product_name: PRODUCT_IDENTITY.productName,
  };
}

// --- values for the sidecars ------------------------------------------------------------------------

/**
 * The analytics variables a sidecar gets (in its environment or a policy line): none without a
 * configuration, while analytics is off, or before the consent question has been answered.
 */
export function engineAnalyticsEnv(): Record<string, string> {
  const config = analyticsConfig();
  if (!config || !engineAnalyticsEnabled()) return {};
  const env: Record<string, string> = { VORN_POSTHOG_KEY: config.apiKey, VORN_POSTHOG_HOST: config.apiHost };
  const session = getAnalyticsSessionId();
  if (session) env.VORN_POSTHOG_APP_SESSION_ID = session;
  const distinct = getAnalyticsDistinctId();
  if (distinct) env.VORN_POSTHOG_DISTINCT_ID = distinct;
  return env;
}

/**
 * Whether sidecars may send analytics: a configuration exists, the switch is on and consent has been
 * answered (the replay switch does not count here).
 */
export function engineAnalyticsEnabled(): boolean {
  try {
    return analyticsConfig() !== null && readFlag(ANALYTICS_ENABLED_KEY, true) && readFlag(ANALYTICS_CONSENT_KEY, false);
  } catch {
    return false;
  }
}

// --- capture ---------------------------------------------------------------------------------------

type ClientModule = typeof import("./posthog-client");
let clientModule: Promise<ClientModule> | null = null;
let clientLoaded = false;

/** Loads the client module once (a large module: only when something is to be sent). */
export function loadAnalyticsClient(): Promise<ClientModule> {
  clientModule ??= import("./posthog-client").then((m) => {
    clientLoaded = true;
    return m;
  });
  return clientModule;
}

const rateTable = new Map<string, { startedAt: number; count: number }>();

export function allowAnalyticsEvent(name: string, now = Date.now(), limit = EVENT_RATE_LIMIT): boolean {
  const entry = rateTable.get(name);
  if (!entry || now - entry.startedAt >= EVENT_RATE_WINDOW_MS) {
    rateTable.set(name, { startedAt: now, count: 1 });
    return true;
  }
  if (entry.count >= limit) return false;
  entry.count += 1;
  return true;
}

function isActiveNow(snapshot?: AnalyticsActivity): boolean {
  if (snapshot) return snapshot.isActive === true && readSafely().consentResolved;
  return readSafely().isActive;
}

/** Fire and forget: scrubbed, rate-limited, only while active (and never before consent). */
export function captureAnalyticsEvent(name: string, properties: Record<string, unknown>, snapshot: AnalyticsActivity): void {
  try {
    if (!isActiveNow(snapshot)) return;
    if (!allowAnalyticsEvent(name)) return;
    const config = analyticsConfig();
    if (!config) return;
    const props = { ...scrubAnalyticsProperties(properties), ...commonAnalyticsProperties() };
    void loadAnalyticsClient()
      .then((client) => client.captureEvent(config, name, props))
      .catch(() => {});
  } catch {
    // analytics never fails its caller
  }
}

export function reportAnalyticsException(error: unknown, properties: Record<string, unknown> = {}, snapshot?: AnalyticsActivity): void {
  try {
    if (!isActiveNow(snapshot)) return;
    const config = analyticsConfig();
    if (!config) return;
    const scrubbed = scrubError(error);
    const props = { ...scrubAnalyticsProperties(properties), ...commonAnalyticsProperties() };
    void loadAnalyticsClient()
      .then((client) => client.captureException(config, scrubbed, props))
      .catch(() => {});
  } catch {
    // swallowed
  }
}

const dedupeTable = new Map<string, number>();

/** Reports an exception unless the same one was reported (from any source) within 1,000 ms. */
export function reportAnalyticsExceptionOnce(error: unknown, properties: Record<string, unknown> = {}, snapshot?: AnalyticsActivity): boolean {
  const scrubbed = scrubError(error);
  const source = typeof properties.source === "string" ? properties.source : "unknown";
  const key = `${source}|${scrubbed.name}|${scrubbed.message}`;
  const anyKey = `any|${scrubbed.name}|${scrubbed.message}`;
  const now = Date.now();
  for (const [k, at] of dedupeTable) if (now - at > EXCEPTION_DEDUPE_MS) dedupeTable.delete(k);
  if (dedupeTable.has(key) || dedupeTable.has(anyKey)) return false;
  dedupeTable.set(key, now);
  dedupeTable.set(anyKey, now);
  reportAnalyticsException(error, properties, snapshot);
  return true;
}

function currentRoutePath(): string {
  try {
    return typeof window !== "undefined" && window.location.pathname ? window.location.pathname : "unknown";
  } catch {
    return "unknown";
  }
}

let captureInstalled = false;

/** Reports window errors and unhandled rejections (once each within the de-duplication window). */
export function installGlobalErrorCapture(): () => void {
  if (captureInstalled || typeof window === "undefined") return () => {};
  captureInstalled = true;
  const onError = (event: ErrorEvent) => {
    const message = typeof event.message === "string" ? event.message : "";
    if (/resizeobserver loop/i.test(message) || /^script error\.?$/i.test(message)) return;
    const error = event.error instanceof Error ? event.error : new Error(message || "Window error");
    reportAnalyticsExceptionOnce(error, { source: "window_onerror", route_path: currentRoutePath() });
  };
  const onRejection = (event: PromiseRejectionEvent) => {
    const reason: unknown = event.reason;
    const error = reason instanceof Error ? reason : new Error(reason === undefined || reason === null ? "rejection" : String(reason));
    reportAnalyticsExceptionOnce(error, { source: "unhandled_rejection", route_path: currentRoutePath() });
  };
  window.addEventListener("error", onError);
  window.addEventListener("unhandledrejection", onRejection);
  return () => {
    window.removeEventListener("error", onError);
    window.removeEventListener("unhandledrejection", onRejection);
    captureInstalled = false;
  };
}

export function consumeFirstRunFlag(): boolean {
  try {
    if (PageStorage.get(FIRST_RUN_STORAGE_KEY)) return false;
    PageStorage.set(FIRST_RUN_STORAGE_KEY, "1");
    return true;
  } catch {
    return false;
  }
}

// --- start and stop at the root ---------------------------------------------------------------------

/**
 * Brings the client in line with the snapshot: active with a configuration -> initialised, capturing,
 * recording as `replayActive`; not active -> capturing off (only when the client was ever loaded, so an
 * inactive page never loads it). `isCurrent` says whether this call is still the latest.
 */
export async function applyAnalyticsState(snapshot: AnalyticsSettingsSnapshot, isCurrent: () => boolean = () => true): Promise<void> {
  try {
    if (!snapshot.isActive) {
      if (!clientLoaded) return;
      const client = await loadAnalyticsClient();
      if (isCurrent()) client.setPosthogCapturingEnabled(false);
      return;
    }
    const config = analyticsConfig();
    if (!config) return;
    const client = await loadAnalyticsClient();
    if (!isCurrent()) return;
    client.ensurePosthogInitialized(config);
    client.setPosthogCapturingEnabled(true);
    client.setPosthogSessionRecordingEnabled(snapshot.replayActive);
  } catch {
    // swallowed
  }
}

/** The root's analytics duties: global error capture for the page's life, the client following the settings. */
export function useAnalyticsRoot(): AnalyticsSettingsSnapshot {
  const snapshot = useSyncExternalStore(SettingsStore.subscribe, stableSnapshot, stableSnapshot);
  useEffect(() => installGlobalErrorCapture(), []);
  useEffect(() => {
    let current = true;
    void applyAnalyticsState(snapshot, () => current);
    return () => {
      current = false;
    };
  }, [snapshot.isActive, snapshot.replayActive]); // eslint-disable-line react-hooks/exhaustive-deps
  return snapshot;
}

// --- diagnostics -----------------------------------------------------------------------------------

export type ReplayStatus = "disabled" | "starting" | "started" | "unavailable";
export type RequestErrorClass = "http_5xx" | "http_4xx" | "network" | "unknown";

export interface AnalyticsDiagnostics {
  replayStatus: ReplayStatus;
  requestFailureCount: number;
  lastRequestErrorClass: RequestErrorClass | null;
}

let diagnostics: AnalyticsDiagnostics = { replayStatus: "disabled", requestFailureCount: 0, lastRequestErrorClass: null };
const diagnosticsListeners = new Set<() => void>();

function replaceDiagnostics(next: AnalyticsDiagnostics): void {
  diagnostics = next;
  for (const listener of [...diagnosticsListeners]) listener();
}

export function analyticsDiagnostics(): AnalyticsDiagnostics {
  return diagnostics;
}

export function setReplayStatus(status: ReplayStatus): void {
  if (diagnostics.replayStatus !== status) replaceDiagnostics({ ...diagnostics, replayStatus: status });
}

export function recordAnalyticsRequestError(error: unknown): void {
  const e = (typeof error === "object" && error !== null ? error : {}) as { statusCode?: unknown; status?: unknown; error?: unknown };
  const code = typeof e.statusCode === "number" ? e.statusCode : typeof e.status === "number" ? e.status : 0;
  const errorClass: RequestErrorClass =
    code >= 500 && code <= 599 ? "http_5xx" : code >= 400 && code <= 499 ? "http_4xx" : e.error ? "network" : "unknown";
  replaceDiagnostics({ ...diagnostics, requestFailureCount: diagnostics.requestFailureCount + 1, lastRequestErrorClass: errorClass });
}

export function useAnalyticsDiagnostics(): AnalyticsDiagnostics {
  return useSyncExternalStore(
    (listener) => {
      diagnosticsListeners.add(listener);
      return () => diagnosticsListeners.delete(listener);
    },
    analyticsDiagnostics,
    analyticsDiagnostics,
  );
}

/** Resets the page-lived analytics state and sets the configuration (tests only). */
export function resetAnalyticsForTests(config: AnalyticsConfig | null = null): void {
  configured = config;
  clientModule = null;
  clientLoaded = false;
  rateTable.clear();
  dedupeTable.clear();
  distinctIdHolder = null;
  sessionIdHolder = null;
  lastSnapshot = readSafely();
  diagnostics = { replayStatus: "disabled", requestFailureCount: 0, lastRequestErrorClass: null };
}
