import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetAnalyticsForTests } from "../analytics/analytics";
import { installMockHost } from "../host/testing";
import {
  FEEDBACK_NOT_CONFIGURED,
  FeedbackUnavailableError,
  FeedbackValidationError,
  feedbackEndpoint,
  gatherFeedbackDiagnostics,
  parseOptionalEmail,
  sendFeedback,
  type FeedbackDiagnostics,
} from "./feedback";
import { SHELL_NAMESPACE, SettingsStore } from "../services/settings-store";

// Analytics is available in these tests (the shipped build compiles in no project key).
const ANALYTICS_CONFIG = { apiKey: `phc_${"a".repeat(44)}`, apiHost: "https://us.i.posthog.com" };
beforeEach(() => resetAnalyticsForTests(ANALYTICS_CONFIG));
afterEach(() => resetAnalyticsForTests(null));

const DIAGNOSTICS: FeedbackDiagnostics = {
  build_profile_id: "vorn-suite",
  product_name: "Vorn Suite",
  app_version: "1.0.0-beta.6",
  current_route: "/settings",
  platform: "Linux x86_64",
};

function analyticsOn(): void {
  SettingsStore.set(SHELL_NAMESPACE, "analytics-enabled", true);
  SettingsStore.set(SHELL_NAMESPACE, "analytics-consent-resolved", true);
}

function okFetch(status = 200) {
  return vi.fn(async (_url: RequestInfo | URL, _init?: RequestInit) => new Response(null, { status }));
}

afterEach(() => {
  vi.useRealTimers();
});

describe("sendFeedback input checks", () => {
  it.each<[string, { message: string; replyEmail?: string }, string]>([
    ["a message of blanks", { message: "   " }, "Enter a feedback message."],
    ["5,001 characters", { message: "x".repeat(5001) }, "Feedback messages must be 5000 characters or fewer."],
    ["an address without a dot after the at sign", { message: "hi", replyEmail: "me@host" }, "Enter a valid email address, or leave it blank."],
    ["an address of 255 characters", { message: "hi", replyEmail: `${"a".repeat(246)}@host.com` }, "Email must be 254 characters or fewer."],
  ])("refuses %s before any request", async (_what, input, text) => {
    analyticsOn();
    const fetchImpl = okFetch();
    const sent = sendFeedback({ category: "bug", ...input }, { diagnostics: DIAGNOSTICS, fetchImpl });
    await expect(sent).rejects.toThrow(new FeedbackValidationError(text));
    await expect(sent).rejects.toBeInstanceOf(FeedbackValidationError);
    expect(fetchImpl).not.toHaveBeenCalled();
  });

  it.each([
    ["", { ok: true }],
    ["  Me@Example.COM ", { ok: true, email: "me@example.com" }],
    ["a b@c.d", { ok: false }],
  ])("parseOptionalEmail(%j)", (text, parsed) => {
    expect(parseOptionalEmail(text)).toEqual(parsed);
  });
});

describe("sendFeedback", () => {
  it("posts the trimmed message, the normalised address and the diagnostics, in order", async () => {
    analyticsOn();
    const fetchImpl = okFetch();
    const message = ` ${"y".repeat(5000)}  `;
    await sendFeedback({ category: "suggestion", message, replyEmail: "  Me@Example.COM" }, { diagnostics: DIAGNOSTICS, fetchImpl });
    const [url, init] = fetchImpl.mock.calls[0];
    expect(url).toBe("https://api.vornsuite.app/feedback");
    expect(init?.method).toBe("POST");
    expect(init?.headers).toEqual({ "content-type": "application/json" });
    expect(Object.entries(JSON.parse(String(init?.body)))).toEqual([
      ["category", "suggestion"],
      ["message", "y".repeat(5000)],
      ["replyEmail", "me@example.com"],
      ["productName", "Vorn Suite"],
      ["profileId", "vorn-suite"],
      ["appVersion", "1.0.0-beta.6"],
      ["currentRoute", "/settings"],
      ["platform", "Linux x86_64"],
    ]);
  });

  it("refuses while analytics is off (also before consent) and names the missing service address", async () => {
    const fetchImpl = okFetch();
    await expect(sendFeedback({ category: "bug", message: "hi" }, { diagnostics: DIAGNOSTICS, fetchImpl })).rejects.toThrow(
      "Enable usage analytics to send feedback.",
    );
    SettingsStore.set(SHELL_NAMESPACE, "analytics-consent-resolved", true);
    SettingsStore.set(SHELL_NAMESPACE, "analytics-enabled", false);
    await expect(sendFeedback({ category: "bug", message: "hi" }, { diagnostics: DIAGNOSTICS, fetchImpl })).rejects.toBeInstanceOf(
      FeedbackUnavailableError,
    );
    analyticsOn();
    for (const apiBaseUrl of ["", null, "http://plain.example"]) {
      await expect(sendFeedback({ category: "bug", message: "hi" }, { diagnostics: DIAGNOSTICS, fetchImpl, apiBaseUrl })).rejects.toThrow(
        new FeedbackUnavailableError(FEEDBACK_NOT_CONFIGURED),
      );
    }
    expect(fetchImpl).not.toHaveBeenCalled();
    expect(feedbackEndpoint("https://api.example.com//")).toBe("https://api.example.com/feedback");
  });

  it.each([
    [429, "Too many feedback requests. Try again later."],
    [500, "Could not send feedback. Please try again."],
    [400, "Could not send feedback. Please try again."],
  ])("a %d answer gives %j", async (status, text) => {
    analyticsOn();
    await expect(sendFeedback({ category: "bug", message: "hi" }, { diagnostics: DIAGNOSTICS, fetchImpl: okFetch(status) })).rejects.toThrow(
      new FeedbackUnavailableError(text),
    );
  });

  it("aborts after 10,000 ms without an answer", async () => {
    analyticsOn();
    vi.useFakeTimers();
    const fetchImpl = vi.fn(
      (_url: RequestInfo | URL, init?: RequestInit) =>
        new Promise<Response>((_resolve, reject) => init?.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")))),
    );
    const sent = sendFeedback({ category: "bug", message: "hi" }, { diagnostics: DIAGNOSTICS, fetchImpl });
    const outcome = expect(sent).rejects.toThrow("Could not send feedback. Check your connection and try again.");
    await vi.advanceTimersByTimeAsync(9_999);
    expect(fetchImpl.mock.calls[0][1]?.signal?.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await outcome;
  });
});

describe("gatherFeedbackDiagnostics", () => {
  it("reads the running version and masks e-mail addresses and the paths beside them", async () => {
    const host = installMockHost();
    host.handle("plugin:app|version", () => "1.0.0-beta.6");
    vi.spyOn(navigator, "platform", "get").mockReturnValue("Linux me@example.com /home/me/secret file");
    window.history.replaceState(null, "", "/settings");
    const facts = await gatherFeedbackDiagnostics();
    expect(facts).toEqual({
      build_profile_id: "vorn-suite",
      product_name: "Vorn Suite",
      app_version: "1.0.0-beta.6",
      current_route: "/settings",
      platform: "Linux <email> <path>",
    });
  });

  it("says unknown when the host cannot tell the version", async () => {
    installMockHost({ desktop: false });
    expect((await gatherFeedbackDiagnostics()).app_version).toBe("unknown");
  });
});
