import type { AutomationRequest, AutomationResponse } from "./ai-connection-api";
import { buildJobsConfirmationReview, buildServiceConfirmationReview } from "./confirmation-review";
import { createAppConfirmationController } from "./confirmations";
import { translate, translateEn as t, type Translator } from "../services/i18n";

const FUTURE = 4_102_444_800_000;
const ID = "0123456789abcdef0123456789abcdef";
const code = (r: AutomationResponse) => (r.data as { error?: { code?: string } }).error?.code;
const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

const PREVIEW = {
  inputCount: 2,
  outputCount: 2,
  files: [
    { input: "/in/a.wav", outputs: ["/out/a.mp3"] },
    { input: "/in/b.wav", outputs: ["/out/b.mp3"] },
  ],
  request: { outputDirectory: "/out", operations: { outputs: [{ format: "mp3" }] }, options: { overwrite: false, preserveMetadata: true } },
};

/** A controller over a recording dispatcher and native confirmations; the clock is `clock.t`. */
function rig(preview: unknown = PREVIEW, nativeExpires = FUTURE, translator: Translator = t) {
  const dispatched: Array<{ request: Record<string, unknown>; expires?: number }> = [];
  const native = { opened: [] as AutomationRequest[], cancelled: [] as string[], consumed: [] as string[] };
  const clock = { t: 1_000_000 };
  const controller = createAppConfirmationController({
    dispatch: async (request, expires) => {
      const r = request as Record<string, unknown>;
      dispatched.push({ request: r, expires });
      if (r.path === "/jobs/preview") return { status: 200, data: preview };
      if (r.path === "/service/prepare-rename") return { status: 200, data: { planId: "p1", affectedCount: 1, rows: [{ inputPath: "/a", outputPath: "/b" }] } };
      return { status: 201, data: { jobId: "job_1", status: "queued" } };
    },
    native: {
      open: async (request) => {
        native.opened.push(request);
        return { id: ID, expires: nativeExpires };
      },
      cancel: async (id) => {
        native.cancelled.push(id);
      },
      consume: async (id) => {
        native.consumed.push(id);
      },
    },
    translator: () => translator,
    now: () => clock.t,
  });
  return { controller, dispatched, native, clock };
}

const convert = (extra: Record<string, unknown> = {}) => ({
  method: "POST", path: "/jobs", mediaType: "audio", key: "k1", body: { inputs: ["/in/a.wav", "/in/b.wav"] }, confirmation: "app", ...extra,
});

describe("app confirmations", () => {
  it("opens the review, answers pending near the deadline, and starts only on the user's accept", async () => {
    const { controller, dispatched, native, clock } = rig();
    const first = await controller.dispatch(convert(), clock.t + 10_000);
    expect(first).toEqual({ status: 202, data: { confirmation: { status: "pending", expiresInSeconds: 600 } } });
    expect(controller.review).toMatchObject({ id: ID, title: "Convert 2 audio files?", actionLabel: "Convert 2 files", expires: clock.t + 600_000 });
    expect(native.opened[0]).not.toHaveProperty("confirmation");
    expect(dispatched.map((d) => d.request.path)).toEqual(["/jobs/preview"]);

    const waiting = controller.dispatch(convert(), FUTURE);
    controller.decide(ID, true);
    expect(await waiting).toEqual({ status: 201, data: { jobId: "job_1", status: "queued" } });
    const startCall = dispatched.at(-1)!;
    expect(startCall.request).toMatchObject({ path: "/jobs", appConfirmation: ID, key: "k1" });
    expect(startCall.request).not.toHaveProperty("humanConfirmed");
    expect(startCall.expires).toBe(clock.t + 30_000);
    expect(await controller.dispatch(convert(), FUTURE)).toEqual({ status: 201, data: { jobId: "job_1", status: "queued" } });
    expect(code(await controller.dispatch(convert({ body: { inputs: ["/other.wav"] } }), FUTURE))).toBe("CONFIRMATION_CONFLICT");
    expect(dispatched.filter((d) => d.request.path === "/jobs")).toHaveLength(1);
  });

  it("writes the review in the user's language, each count with its own plural", async () => {
    const { controller } = rig({ ...PREVIEW, outputCount: 1 }, FUTURE, (key, values) => translate("de", key, values));
    void controller.dispatch(convert(), FUTURE);
    await tick();
    expect(controller.review).toMatchObject({
      title: "2 Audiodateien konvertieren?",
      summary: "Ihr KI-Assistent hat Vorn gebeten, 1 neue Datei aus genau diesen 2 ausgewählten Dateien zu erstellen. Noch wurde nichts gestartet.",
      actionLabel: "2 Dateien konvertieren",
    });
    controller.stop();
  });

  it("a forged humanConfirmed still opens the review and never reaches the start", async () => {
    const { controller, dispatched } = rig();
    const answer = controller.dispatch(convert({ humanConfirmed: true }), FUTURE);
    await tick();
    expect(controller.review?.id).toBe(ID);
    expect(dispatched.some((d) => d.request.path === "/jobs")).toBe(false);
    controller.decide(ID, false);
    expect(code(await answer)).toBe("CONFIRMATION_DECLINED");
    expect(code(await controller.dispatch(convert({ humanConfirmed: true }), FUTURE))).toBe("CONFIRMATION_DECLINED");
    expect(dispatched.some((d) => d.request.path === "/jobs")).toBe(false);
  });

  it.each<[string, Record<string, unknown>, string]>([
    ["a request carrying its own app confirmation", { ...convert(), appConfirmation: ID }, "INVALID_OR_UNAVAILABLE_OPERATION"],
    ["a GET", { ...convert(), method: "GET" }, "APP_CONFIRMATION_INVALID"],
    ["a preview", { ...convert(), path: "/jobs/preview" }, "APP_CONFIRMATION_INVALID"],
    ["a start without key", { ...convert(), key: undefined }, "APP_CONFIRMATION_INVALID"],
    ["an apply whose prepare was never seen", { method: "POST", path: "/service/apply-rename", mediaType: "cleanup", body: { planId: "p9" }, confirmation: "app" }, "PREVIEW_EXPIRED"],
  ])("refuses %s", async (_what, request, expected) => {
    const { controller, native } = rig();
    expect(code(await controller.dispatch(JSON.parse(JSON.stringify(request)), FUTURE))).toBe(expected);
    expect(native.opened).toEqual([]);
  });

  it("a second review while one is open is busy; the review expires after 10 minutes at most and cancels the native one", async () => {
    vi.useFakeTimers();
    try {
      const { controller, native, clock } = rig(PREVIEW, FUTURE);
      const first = controller.dispatch(convert(), FUTURE);
      await vi.advanceTimersByTimeAsync(0);
      expect(code(await controller.dispatch(convert({ key: "k2" }), FUTURE))).toBe("CONFIRMATION_BUSY");
      clock.t += 600_000;
      await vi.advanceTimersByTimeAsync(600_000);
      expect(code(await first)).toBe("CONFIRMATION_EXPIRED");
      expect(native.cancelled).toEqual([ID]);
      expect(controller.review).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("stop cancels the open review and answers later requests COMMAND_EXPIRED", async () => {
    const { controller, native } = rig();
    const answer = controller.dispatch(convert(), FUTURE);
    await tick();
    controller.stop();
    expect(code(await answer)).toBe("CONFIRMATION_CANCELLED");
    expect(native.cancelled).toEqual([ID]);
    expect(code(await controller.dispatch(convert(), FUTURE))).toBe("COMMAND_EXPIRED");
  });

  it("reviews an apply from the prepare answer it passed on, and consumes Watchdog confirmations before the start", async () => {
    const { controller, native } = rig();
    await controller.dispatch({ method: "POST", path: "/service/prepare-rename", mediaType: "watchdog", body: {} }, FUTURE);
    const answer = controller.dispatch({ method: "POST", path: "/service/apply-rename", mediaType: "watchdog", body: { planId: "p1" }, confirmation: "app" }, FUTURE);
    await tick();
    expect(controller.review).toMatchObject({ title: "Rename 1 file?", items: ["/a -> /b"], actionLabel: "Apply to 1 item" });
    controller.decide(ID, true);
    expect((await answer).status).toBe(201);
    expect(native.consumed).toEqual([ID]);
  });
});

describe("review builders", () => {
  it.each<[string, unknown]>([
    ["overwriting allowed", { ...PREVIEW, request: { ...PREVIEW.request, options: { overwrite: true } } }],
    ["no overwrite flag", { ...PREVIEW, request: { ...PREVIEW.request, options: {} } }],
    ["fewer files than inputs", { ...PREVIEW, files: PREVIEW.files.slice(1) }],
    ["a zero output count", { ...PREVIEW, outputCount: 0 }],
    ["an output that is not text", { ...PREVIEW, files: [{ input: "/a", outputs: [1] }, PREVIEW.files[1]] }],
  ])("refuses a conversion preview with %s", (_what, preview) => {
    expect(() => buildJobsConfirmationReview("audio", preview, t)).toThrow("INVALID_API_RESPONSE");
  });

  it("writes the conversion's facts and counts with separators", () => {
    const files = Array.from({ length: 1234 }, (_, i) => ({ input: `/in/${i}.png`, outputs: [`/out/${i}.webp`] }));
    const review = buildJobsConfirmationReview("image", { ...PREVIEW, inputCount: 1234, outputCount: 1234, files, request: { ...PREVIEW.request, presetId: "web" } }, t);
    expect(review.title).toBe("Convert 1,234 images?");
    expect(review.facts).toEqual([
      { label: "Output folder", value: "/out" },
      { label: "Settings", value: "Saved preset web" },
      { label: "Metadata", value: "Removed from the new files." },
      { label: "Existing files", value: "Never replaced. Source files are kept. Completed files remain if you cancel later." },
    ]);
    expect(review.items[0]).toBe("/in/0.png -> /out/0.webp");
  });

  it.each<[string, string, unknown, string]>([
    ["a warning row", "apply-rename", { affectedCount: 1, rows: [{ inputPath: "/a", outputPath: "/b", warning: "taken" }] }, "RESOLVE_WARNINGS_FIRST"],
    ["unresolved collisions", "apply-rename", { affectedCount: 1, unresolvedCollisions: [{}] }, "RESOLVE_WARNINGS_FIRST"],
    ["no count", "apply-run", { files: [] }, "INVALID_API_RESPONSE"],
    ["an unknown action", "apply-delete", { affectedCount: 1 }, "INVALID_API_RESPONSE"],
  ])("refuses an apply with %s", (_what, action, prepared, expected) => {
    expect(() => buildServiceConfirmationReview(action, prepared, t)).toThrow(expected);
  });

  it("names the watch in a run's title", () => {
    const review = buildServiceConfirmationReview("apply-run", { affectedCount: 3, watch: { id: "w1", name: "Inbox" }, candidates: [{ path: "/x" }, "y"] }, t);
    expect(review.title).toBe('Run watch "Inbox" on 3 files?');
    expect(review.items).toEqual(["/x", '"y"']);
    expect(buildServiceConfirmationReview("apply-enabled", { affectedCount: 0 }, t).title).toBe("Change this watch?");
  });
});
