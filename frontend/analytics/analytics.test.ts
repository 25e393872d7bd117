import { SettingsStore, SHELL_NAMESPACE } from "../services/settings-store";
import {
  acceptedAnalyticsHost,
  allowAnalyticsEvent,
  applyAnalyticsState,
  buildAnalyticsConfig,
  captureAnalyticsEvent,
  consumeFirstRunFlag,
  installGlobalErrorCapture,
  readAnalyticsSettings,
  reportAnalyticsExceptionOnce,
  resetAnalyticsForTests,
  resolveAnalyticsConsent,
  setAnalyticsDistinctId,
  setAnalyticsSessionId,
  engineAnalyticsEnv,
} from "./analytics";

const client = vi.hoisted(() => ({
  captureEvent: vi.fn(),
  captureException: vi.fn(),
  ensurePosthogInitialized: vi.fn(),
  setPosthogCapturingEnabled: vi.fn(),
  setPosthogSessionRecordingEnabled: vi.fn(),
}));
vi.mock("./posthog-client", () => client);

const KEY = `phc_${"Ab3".repeat(14)}xy`;
const CONFIG = { apiKey: KEY, apiHost: "https://eu.i.posthog.com" };
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

beforeEach(() => {
  resetAnalyticsForTests(CONFIG);
  for (const fn of Object.values(client)) fn.mockReset();
});
afterAll(() => resetAnalyticsForTests(null));

describe("analytics configuration", () => {
  it.each([
    ["https://us.i.posthog.com", "https://us.i.posthog.com"],
    ["https://eu.i.posthog.com/", "https://eu.i.posthog.com"],
    ["http://us.i.posthog.com", null],
    ["https://us.i.posthog.com/ingest", null],
    ["https://us.i.posthog.com/?a=1", null],
    ["https://evil.example", null],
    [42, null],
  ])("host %j is accepted as %j", (host, accepted) => {
    expect(acceptedAnalyticsHost(host)).toBe(accepted);
  });

  it("needs a well-formed key: the shipped build (no key) leaves analytics unavailable", () => {
    expect(buildAnalyticsConfig(undefined, "https://us.i.posthog.com")).toBeNull();
    expect(buildAnalyticsConfig("phc_short", "https://us.i.posthog.com")).toBeNull();
    expect(buildAnalyticsConfig(KEY, "https://us.i.posthog.com")).toEqual({ apiKey: KEY, apiHost: "https://us.i.posthog.com" });
    resetAnalyticsForTests(null);
    expect(readAnalyticsSettings()).toEqual({
      isAvailable: false,
      enabled: false,
      consentResolved: true,
      isActive: false,
      replayConsent: false,
      replayActive: false,
    });
  });
});

describe("analytics settings and consent", () => {
  it("is inactive until the consent question is answered, whatever the defaults say", () => {
    expect(readAnalyticsSettings()).toMatchObject({ isAvailable: true, enabled: true, consentResolved: false, isActive: false, replayActive: false });
    resolveAnalyticsConsent(true);
    expect(readAnalyticsSettings()).toMatchObject({ isActive: true, replayConsent: false, replayActive: false });
    resolveAnalyticsConsent(false, true);
    expect(readAnalyticsSettings()).toMatchObject({ enabled: false, isActive: false, replayConsent: false });
    resolveAnalyticsConsent(true, true);
    expect(readAnalyticsSettings()).toMatchObject({ isActive: true, replayActive: true });
  });

  it("captures nothing before consent, even with a snapshot that claims to be active", async () => {
    captureAnalyticsEvent("app.session_started", { first_run: true }, { isActive: true });
    reportAnalyticsExceptionOnce(new Error("early"), { source: "window_onerror" });
    await flush();
    expect(client.captureEvent).not.toHaveBeenCalled();
    expect(client.captureException).not.toHaveBeenCalled();
    resolveAnalyticsConsent(true);
    captureAnalyticsEvent("app.session_started", { first_run: true, fileName: "x.mp3" }, readAnalyticsSettings());
    await flush();
    expect(client.captureEvent).toHaveBeenCalledTimes(1);
    const [config, name, props] = client.captureEvent.mock.calls[0];
    expect(config).toEqual(CONFIG);
    expect(name).toBe("app.session_started");
    expect(props).toMatchObject({ first_run: true, schema_version: 1, build_profile_id: "vorn-suite", product_name: "Vorn Suite" });
    expect(props.app_session_id).toMatch(/^session-/);
    expect(props).not.toHaveProperty("fileName");
  });

  it("gives sidecars the analytics values only after consent, with the identity once known", () => {
    expect(engineAnalyticsEnv()).toEqual({});
    resolveAnalyticsConsent(true);
    expect(engineAnalyticsEnv()).toEqual({ VORN_POSTHOG_KEY: KEY, VORN_POSTHOG_HOST: "https://eu.i.posthog.com" });
    setAnalyticsSessionId("  s-1 ");
    setAnalyticsDistinctId(" ");
    expect(engineAnalyticsEnv()).toEqual({ VORN_POSTHOG_KEY: KEY, VORN_POSTHOG_HOST: "https://eu.i.posthog.com", VORN_POSTHOG_APP_SESSION_ID: "s-1" });
    SettingsStore.set(SHELL_NAMESPACE, "analytics-replay-enabled", false);
    expect(engineAnalyticsEnv()).toHaveProperty("VORN_POSTHOG_KEY");
    SettingsStore.set(SHELL_NAMESPACE, "analytics-enabled", false);
    expect(engineAnalyticsEnv()).toEqual({});
  });

  it("starts the client only while active, and never loads it for an inactive page", async () => {
    await applyAnalyticsState(readAnalyticsSettings());
    expect(client.setPosthogCapturingEnabled).not.toHaveBeenCalled();
    resolveAnalyticsConsent(true, true);
    await applyAnalyticsState(readAnalyticsSettings());
    expect(client.ensurePosthogInitialized).toHaveBeenCalledWith(CONFIG);
    expect(client.setPosthogCapturingEnabled).toHaveBeenLastCalledWith(true);
    expect(client.setPosthogSessionRecordingEnabled).toHaveBeenLastCalledWith(true);
    let current = true;
    const stale = applyAnalyticsState({ ...readAnalyticsSettings(), isActive: false }, () => current);
    current = false;
    await stale;
    expect(client.setPosthogCapturingEnabled).toHaveBeenLastCalledWith(true);
    await applyAnalyticsState({ ...readAnalyticsSettings(), isActive: false });
    expect(client.setPosthogCapturingEnabled).toHaveBeenLastCalledWith(false);
  });
});

describe("analytics limits", () => {
  it("allows 60 events of one name per minute and opens a new window after 60,000 ms", () => {
    for (let i = 0; i < 60; i += 1) expect(allowAnalyticsEvent("$pageview", 1_000 + i)).toBe(true);
    expect(allowAnalyticsEvent("$pageview", 2_000)).toBe(false);
    expect(allowAnalyticsEvent("app.ready", 2_000)).toBe(true);
    expect(allowAnalyticsEvent("$pageview", 61_000)).toBe(true);
  });

  it("reports the same error once within 1,000 ms, whichever source reports it", () => {
    resolveAnalyticsConsent(true);
    vi.useFakeTimers();
    try {
      vi.setSystemTime(10_000);
      expect(reportAnalyticsExceptionOnce(new Error("boom"), { source: "error_boundary" })).toBe(true);
      expect(reportAnalyticsExceptionOnce(new Error("boom"), { source: "window_onerror" })).toBe(false);
      vi.setSystemTime(11_001);
      expect(reportAnalyticsExceptionOnce(new Error("boom"), { source: "window_onerror" })).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });

  it("the global capture skips ResizeObserver and cross-origin script errors and reports the rest", async () => {
    resolveAnalyticsConsent(true);
    const uninstall = installGlobalErrorCapture();
    expect(installGlobalErrorCapture()).toBeTypeOf("function"); // a second install is a no-op
    window.dispatchEvent(new ErrorEvent("error", { message: "ResizeObserver loop limit exceeded" }));
    window.dispatchEvent(new ErrorEvent("error", { message: "Script error." }));
    window.dispatchEvent(new ErrorEvent("error", { message: "x is not defined" }));
    await flush();
    uninstall();
    window.dispatchEvent(new ErrorEvent("error", { message: "after uninstall" }));
    await flush();
    expect(client.captureException).toHaveBeenCalledTimes(1);
    const [, error, props] = client.captureException.mock.calls[0];
    expect(error.message).toBe("x is not defined");
    expect(props).toMatchObject({ source: "window_onerror", route_path: "/" });
  });

  it("reports the first run once per installation", () => {
    expect(consumeFirstRunFlag()).toBe(true);
    expect(consumeFirstRunFlag()).toBe(false);
    expect(window.localStorage.getItem("vorn.analytics.first_run_reported")).toBe("1");
  });
});
