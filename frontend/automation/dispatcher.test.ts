import { FORMAT_MODULES, MODULE_MEDIA_TYPES } from "../formats/formats.generated";
import { createEngineLock } from "../sidecar/engine-lock";
import type { AutomationRequest, AutomationResponse } from "./ai-connection-api";
import { createAutomationDispatcher, drainAndDisconnect, IDEMPOTENCY_LIMIT, IDEMPOTENCY_TTL_MS, type AutomationJob } from "./dispatcher";

const FUTURE = 4_102_444_800_000;
const flush = async (rounds = 20) => {
  for (let i = 0; i < rounds; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};
const code = (r: AutomationResponse) => (r.data as { error?: { code?: string } }).error?.code;

type Route = (request: AutomationRequest, expires?: number) => AutomationResponse | Promise<AutomationResponse>;

/** A dispatcher over a scripted engine: `routes` by "METHOD path", everything it was sent in `sent`. */
function rig(routes: Record<string, Route> = {}, extra: { modules?: string[]; clock?: { t: number } } = {}) {
  const sent: Array<{ request: AutomationRequest; expires?: number }> = [];
  const saved: AutomationJob[] = [];
  const lock = createEngineLock();
  const clock = extra.clock;
  let ids = 0;
  const statuses: string[] = ["running", "completed"];
  const defaults: Record<string, Route> = {
    "POST /jobs/preview": () => ({ status: 200, data: { inputCount: 2, outputCount: 3 } }),
    "POST /jobs": (r) => ({ status: 201, data: { jobId: r.key, status: "queued" } }),
    "GET /jobs/:id": () => ({ status: 200, data: { status: statuses.shift() ?? "completed" } }),
    "GET /jobs/:id/results": (r) => ({ status: 200, data: { jobId: r.path.split("/")[2], status: "completed", summary: { outputs: 3 } } }),
  };
  const table = { ...defaults, ...routes };
  const api = async (request: AutomationRequest, expires?: number) => {
    sent.push({ request, expires });
    const generic = `${request.method} ${request.path.replace(/^\/jobs\/(?!preview)[^/]+/, "/jobs/:id")}`;
    const route = table[`${request.method} ${request.path}`] ?? table[generic];
    if (!route) return { status: 404, data: { error: "unknown" } };
    return route(request, expires);
  };
  const dispatcher = createAutomationDispatcher({
    api,
    watchdog: async (service, body) => {
      if (service === "health") return { status: "ok" };
      if (service === "list") return { watches: [], body };
      throw new Error("WATCHDOG_UNAVAILABLE");
    },
    save: (job) => saved.push(job),
    delay: 0,
    modules: extra.modules ?? ["audio", "pictures", "video", "cleanup"],
    lock,
    now: clock ? () => clock.t : undefined,
    newId: () => `job_${++ids}`,
  });
  return { dispatcher, sent, saved, lock };
}

const CONFIRMED = "0123456789abcdef0123456789abcdef";
const start = (key: string, body: unknown = { inputs: ["/a.wav"] }): AutomationRequest => ({
  method: "POST", path: "/jobs", mediaType: "audio", key, body, appConfirmation: CONFIRMED,
});

describe("automation dispatcher: request rules", () => {
  it.each<[string, unknown, number | undefined, string]>([
    ["an unknown key", { method: "GET", path: "/health", mediaType: "audio", extra: 1 }, FUTURE, "INVALID_OR_UNAVAILABLE_OPERATION"],
    ["a path off the list", { method: "GET", path: "/jobs/a/b", mediaType: "audio" }, FUTURE, "INVALID_OR_UNAVAILABLE_OPERATION"],
    ["a lower-case method", { method: "get", path: "/health", mediaType: "audio" }, FUTURE, "INVALID_OR_UNAVAILABLE_OPERATION"],
    ["a confirmation mark that reached it", { method: "GET", path: "/health", mediaType: "audio", confirmation: "app" }, FUTURE, "INVALID_OR_UNAVAILABLE_OPERATION"],
    ["a key with a line feed", { ...start("a\nInjected: 1") }, FUTURE, "INVALID_OR_UNAVAILABLE_OPERATION"],
    ["a key with a C1 control", { ...start("a\u0085") }, FUTURE, "INVALID_OR_UNAVAILABLE_OPERATION"],
    ["a key of 129 characters", { ...start("k".repeat(129)) }, FUTURE, "INVALID_OR_UNAVAILABLE_OPERATION"],
    ["a past deadline", { method: "GET", path: "/health", mediaType: "audio" }, 1, "COMMAND_EXPIRED"],
    ["a start without confirmation", { ...start("k1"), appConfirmation: undefined }, FUTURE, "HUMAN_CONFIRMATION_REQUIRED"],
    ["a start the assistant says a person confirmed", { ...start("k1"), appConfirmation: undefined, humanConfirmed: true }, FUTURE, "HUMAN_CONFIRMATION_REQUIRED"],
    ["an apply without confirmation", { method: "POST", path: "/service/apply-rename", mediaType: "cleanup", body: { planId: "p" } }, FUTURE, "HUMAN_CONFIRMATION_REQUIRED"],
    ["a start without key", { method: "POST", path: "/jobs", mediaType: "audio", appConfirmation: CONFIRMED }, FUTURE, "IDEMPOTENCY_KEY_REQUIRED"],
    ["a catalog job", { ...start("k2"), mediaType: "cleanup" }, FUTURE, "UNSUPPORTED_ENGINE"],
    ["an apply of a plan never prepared here", { method: "POST", path: "/service/apply-rename", mediaType: "cleanup", body: { planId: "p" }, appConfirmation: CONFIRMED }, FUTURE, "PREVIEW_EXPIRED"],
    ["a Watchdog action without a running Watchdog", { method: "POST", path: "/service/runs", mediaType: "watchdog" }, FUTURE, "WATCHDOG_UNAVAILABLE"],
  ])("refuses %s before anything is sent", async (_what, request, expires, expected) => {
    const { dispatcher, sent } = rig();
    const answer = await dispatcher.dispatch(request, expires);
    expect(answer.status).toBe(409);
    expect(code(answer)).toBe(expected);
    expect(sent.filter((s) => s.request.path !== "/jobs/preview")).toEqual([]);
  });

  it("answers Watchdog requests itself and keeps modules outside this installation to status requests", async () => {
    const { dispatcher, sent } = rig({}, { modules: ["audio"] });
    expect(await dispatcher.dispatch({ method: "GET", path: "/health", mediaType: "watchdog" }, FUTURE)).toEqual({
      status: 200, data: { status: "ok", apiVersion: "v1", version: "1.0.0", uptimeSeconds: 0 },
    });
    expect(code(await dispatcher.dispatch({ method: "GET", path: "/presets", mediaType: "video" }, FUTURE))).toBe("PRODUCT_NOT_AVAILABLE");
    expect((await dispatcher.dispatch({ method: "GET", path: "/jobs/j1", mediaType: "video" })).status).toBe(200);
    expect(sent.map((s) => s.request.path)).toEqual(["/jobs/j1"]);
  });
});

describe("automation dispatcher: job starts", () => {
  it("starts once per key, follows the job to its end and gives the engine back", async () => {
    const { dispatcher, sent, saved, lock } = rig();
    const first = await dispatcher.dispatch(start("k"), FUTURE);
    expect(first).toEqual({ status: 201, data: { jobId: "job_1", status: "queued" } });
    expect(lock.isHeld("audio")).toBe(true);
    expect(await dispatcher.dispatch(start("k"), FUTURE)).toEqual(first);
    expect(code(await dispatcher.dispatch(start("k", { inputs: ["/other.wav"] }), FUTURE))).toBe("IDEMPOTENCY_CONFLICT");
    await flush();
    expect(lock.isHeld("audio")).toBe(false);
    expect(saved.map((j) => j.status)).toEqual(["starting", "queued", "running", "completed"]);
    expect(saved.at(-1)).toMatchObject({ id: "job_1", mediaType: "audio", count: 3 });
    const starts = sent.filter((s) => s.request.path === "/jobs");
    expect(starts).toHaveLength(1);
    expect(starts[0]).toMatchObject({ request: { key: "job_1", appConfirmation: CONFIRMED }, expires: FUTURE });
    expect(sent.find((s) => s.request.path === "/jobs/preview")?.request).not.toHaveProperty("key");
  });

  it.each<[string, Route, string, string]>([
    ["the start call fails", () => Promise.reject(new Error("API_UNAVAILABLE")), "JOB_START_UNCERTAIN_CHECK_OUTPUTS", "interrupted"],
    ["the start answers 500", () => ({ status: 500, data: {} }), "JOB_START_UNCERTAIN_CHECK_OUTPUTS", "interrupted"],
    ["the start answers 2xx without a job id", () => ({ status: 200, data: { status: "queued" } }), "JOB_START_UNCERTAIN_CHECK_OUTPUTS", "interrupted"],
  ])("an uncertain start (%s) is remembered and releases the engine", async (_what, route, expected, status) => {
    const { dispatcher, sent, saved, lock } = rig({ "POST /jobs": route });
    expect(code(await dispatcher.dispatch(start("k"), FUTURE))).toBe(expected);
    expect(code(await dispatcher.dispatch(start("k"), FUTURE))).toBe(expected);
    expect(sent.filter((s) => s.request.path === "/jobs")).toHaveLength(1);
    expect(saved.at(-1)?.status).toBe(status);
    expect(lock.isHeld("audio")).toBe(false);
  });

  it("a refused start forgets the job and frees the key's place", async () => {
    const { dispatcher, lock } = rig({ "POST /jobs": () => ({ status: 422, data: { error: "bad" } }) });
    expect((await dispatcher.dispatch(start("k"), FUTURE)).status).toBe(422);
    expect(lock.isHeld("audio")).toBe(false);
  });

  it("answers ENGINE_BUSY after the preview while a wizard holds the engine", async () => {
    const { dispatcher, sent, lock } = rig();
    lock.tryAcquire("audio", "wizard", "Audio Convert");
    expect(code(await dispatcher.dispatch(start("k"), FUTURE))).toBe("ENGINE_BUSY");
    expect(sent.map((s) => s.request.path)).toEqual(["/jobs/preview"]);
  });

  it("refuses a second start under a key that is still starting", async () => {
    let open!: () => void;
    const { dispatcher } = rig({ "POST /jobs/preview": () => new Promise((resolve) => (open = () => resolve({ status: 200, data: { inputCount: 1, outputCount: 1 } }))) });
    const first = dispatcher.dispatch(start("k"), FUTURE);
    await flush(2);
    expect(code(await dispatcher.dispatch(start("k"), FUTURE))).toBe("JOB_START_IN_PROGRESS");
    open();
    expect((await first).status).toBe(201);
  });

  it("a job whose status cannot be read becomes interrupted and releases the engine", async () => {
    const { dispatcher, saved, lock } = rig({ "GET /jobs/:id": () => ({ status: 404, data: {} }) });
    await dispatcher.dispatch(start("k"), FUTURE);
    await flush();
    expect(saved.at(-1)?.status).toBe("interrupted");
    expect(lock.isHeld("audio")).toBe(false);
  });

  it("results with more outputs than planned make the job interrupted", async () => {
    const { dispatcher, saved, lock } = rig({ "GET /jobs/:id/results": () => ({ status: 200, data: { summary: { outputs: 9 } } }) });
    await dispatcher.dispatch(start("k"), FUTURE);
    await flush();
    expect(saved.at(-1)?.status).toBe("interrupted");
    expect(lock.isHeld("audio")).toBe(false);
  });

  it("expires old idempotency entries instead of refusing every later start", async () => {
    const clock = { t: 1_000 };
    const { dispatcher } = rig({ "POST /jobs": (r) => ({ status: 201, data: { jobId: r.key, status: "completed" } }) }, { clock });
    for (let i = 0; i < IDEMPOTENCY_LIMIT; i++) expect((await dispatcher.dispatch(start(`k${i}`), FUTURE)).status).toBe(201);
    expect(code(await dispatcher.dispatch(start("one-more"), FUTURE))).toBe("TOO_MANY_OPERATIONS");
    clock.t += IDEMPOTENCY_TTL_MS;
    expect((await dispatcher.dispatch(start("one-more"), FUTURE)).status).toBe(201);
  });
});

describe("automation dispatcher: catalog plans", () => {
  const prepare = (n: number) => ({ method: "POST" as const, path: "/service/prepare-rename", mediaType: "cleanup" as const, body: { n } });
  const apply = (planId: string, action = "apply-rename") => ({ method: "POST" as const, path: `/service/${action}`, mediaType: "cleanup" as const, body: { planId }, appConfirmation: CONFIRMED });

  it("applies only a plan prepared here, for its own action, as often as it lives; at most 32 plans", async () => {
    const { dispatcher, sent } = rig({
      "POST /service/prepare-rename": (r) => ({ status: 200, data: { planId: `p${(r.body as { n: number }).n}`, affectedCount: 2 } }),
      "POST /service/apply-rename": () => ({ status: 200, data: { ok: true } }),
      "POST /service/prepare-scan": () => ({ status: 200, data: { planId: "bad" } }),
    });
    for (let n = 0; n < 32; n++) expect((await dispatcher.dispatch(prepare(n), FUTURE)).status).toBe(200);
    expect(code(await dispatcher.dispatch(prepare(32), FUTURE))).toBe("TOO_MANY_PREVIEWS");
    expect((await dispatcher.dispatch(apply("p3"), FUTURE)).status).toBe(200);
    expect((await dispatcher.dispatch(apply("p3"), FUTURE)).status).toBe(200);
    expect(code(await dispatcher.dispatch(apply("p32"), FUTURE))).toBe("PREVIEW_EXPIRED");
    expect(code(await dispatcher.dispatch(apply("p3", "apply-undo"), FUTURE))).toBe("PREVIEW_EXPIRED");
    expect(code(await dispatcher.dispatch({ ...prepare(0), path: "/service/prepare-scan" }, FUTURE))).toBe("INVALID_OR_UNAVAILABLE_OPERATION");
    expect(sent.filter((s) => s.request.path === "/service/apply-rename")).toHaveLength(2);
  });
});

describe("automation dispatcher: disconnect", () => {
  it("cancels a running job, records its end, releases its engine and answers COMMAND_EXPIRED after", async () => {
    let cancelled = false;
    const { dispatcher, sent, saved, lock } = rig({
      "GET /jobs/:id": () => ({ status: 200, data: { status: "running" } }),
      "POST /jobs/:id/cancel": () => {
        cancelled = true;
        return { status: 202, data: {} };
      },
      "GET /jobs/:id/results": (r) =>
        cancelled ? { status: 200, data: { jobId: r.path.split("/")[2], status: "cancelled", summary: { outputs: 1 } } } : { status: 409, data: {} },
    });
    await dispatcher.dispatch(start("k"), FUTURE);
    await flush(3);
    const disconnect = vi.fn(async () => {});
    await Promise.all([drainAndDisconnect(dispatcher, disconnect), drainAndDisconnect(dispatcher, disconnect)]);
    expect(disconnect).toHaveBeenCalledTimes(1);
    expect(saved.at(-1)?.status).toBe("cancelled");
    expect(lock.isHeld("audio")).toBe(false);
    expect(sent.some((s) => s.request.path === "/jobs/job_1/cancel" && s.expires !== undefined)).toBe(true);
    expect(code(await dispatcher.dispatch({ method: "GET", path: "/health", mediaType: "audio" }, FUTURE))).toBe("COMMAND_EXPIRED");
  });

  it("stop marks a job whose end is unknown interrupted, even when the disconnect fails", async () => {
    const { dispatcher, saved, lock } = rig({
      "GET /jobs/:id": () => ({ status: 200, data: { status: "running" } }),
      "GET /jobs/:id/results": () => ({ status: 500, data: {} }),
    });
    await dispatcher.dispatch(start("k"), FUTURE);
    await expect(drainAndDisconnect(dispatcher, () => Promise.reject(new Error("AI_CONNECTION_FAILED")))).rejects.toThrow();
    expect(saved.at(-1)?.status).toBe("interrupted");
    expect(lock.isHeld("audio")).toBe(false);
  });
});

describe("automation dispatcher: the converting modules of the formats vocabulary", () => {
  it.each(FORMAT_MODULES.map((m) => [m, MODULE_MEDIA_TYPES[m]] as const))(
    "a %s job, started under the media type %s, holds that module's engine and is cancelled under the same media type",
    async (module, mediaType) => {
      let cancelled = false;
      const { dispatcher, sent, saved, lock } = rig({
        "GET /jobs/:id": () => ({ status: 200, data: { status: cancelled ? "cancelled" : "running" } }),
        "POST /jobs/:id/cancel": () => {
          cancelled = true;
          return { status: 202, data: {} };
        },
        "GET /jobs/:id/results": (r) => ({ status: cancelled ? 200 : 409, data: { jobId: r.path.split("/")[2], status: "cancelled", summary: { outputs: 1 } } }),
      });
      expect((await dispatcher.dispatch({ ...start("k"), mediaType }, FUTURE)).status).toBe(201);
      expect(lock.isHeld(module)).toBe(true);
      expect(saved.at(-1)).toMatchObject({ id: "job_1", mediaType: module });
      await drainAndDisconnect(dispatcher, async () => {});
      expect(sent.find((s) => s.request.path === "/jobs/job_1/cancel")?.request.mediaType).toBe(mediaType);
      expect(saved.at(-1)?.status).toBe("cancelled");
      expect(lock.isHeld(module)).toBe(false);
    },
  );
});
