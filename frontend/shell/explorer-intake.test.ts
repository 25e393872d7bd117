import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installMockHost, type MockHost } from "../host/testing";
import { setHostForTests } from "../host/core";
import { subscribeNotifications, type ShellNotification } from "../services/notifications";
import { registerExplorerConvertController, type ExplorerConvertJob } from "../wizard/explorer-convert";
import { ExplorerIntake, type CatalogAddAnswer } from "./explorer-intake";
import { captureAnalyticsEvent } from "../analytics/analytics";

vi.mock("../analytics/analytics", async (original) => ({ ...(await original<typeof import("../analytics/analytics")>()), captureAnalyticsEvent: vi.fn() }));
const sentEvents = () => vi.mocked(captureAnalyticsEvent).mock.calls.map(([name, properties]) => [name, properties]);
import { ExplorerRequestQueue, dedupeExplorerRequests, parseExplorerConvertRequest, type ExplorerConvertRequest } from "./explorer-requests";

const convertDoc = (over: Record<string, unknown> = {}) => ({
  version: 1,
  requestId: "r1",
  action: "explorer-convert",
  module: "audio",
  output: { kind: "audio-format", id: "mp3" },
  paths: ["/m/a.wav"],
  receivedAt: "2026-01-01T00:00:00Z",
  ...over,
});
const convert = (requestId: string, module: "audio" | "pictures" | "video", id: string, kind: string, paths: string[]) => {
  const parsed = parseExplorerConvertRequest(JSON.stringify(convertDoc({ requestId, module, output: { kind, id }, paths })));
  if (!parsed.ok) throw new Error(parsed.message);
  return parsed.request as ExplorerConvertRequest;
};

describe("parseExplorerConvertRequest", () => {
  it.each([
    ["[]", "schema", "Explorer convert request must be an object."],
    ["{", "invalid-json", "Explorer convert request is not valid JSON."],
    [JSON.stringify(convertDoc({ version: 2 })), "schema", "Explorer convert request version is not supported."],
    [JSON.stringify(convertDoc({ requestId: "  " })), "schema", "Explorer convert request is missing requestId."],
    [JSON.stringify(convertDoc({ action: "delete" })), "unknown-action", "Explorer request action is not supported."],
    [JSON.stringify(convertDoc({ module: "audiox" })), "schema", "Explorer convert request module is not supported."],
    [JSON.stringify(convertDoc({ output: { id: "mp3" } })), "schema", "Explorer convert request output is incomplete."],
    [JSON.stringify(convertDoc({ output: { kind: "image-format", id: "mp3" } })), "unknown-output", "Explorer convert request output is not a shipped convert type."],
    [JSON.stringify(convertDoc({ paths: [" ", 3] })), "empty-paths", "Explorer convert request has no paths."],
    [JSON.stringify({ version: 1, requestId: "c", action: "explorer-catalog-add-folder", paths: "/x" }), "schema", "Explorer catalog request paths must be an array."],
  ])("refuses %s", (raw, error, message) => expect(parseExplorerConvertRequest(raw)).toEqual({ ok: false, error, message }));

  it("holds the caps at exactly the limit", () => {
    const paths = Array.from({ length: 10_000 }, (_, i) => `/m/${i}.wav`);
    expect(parseExplorerConvertRequest(JSON.stringify(convertDoc({ paths }))).ok).toBe(true);
    expect(parseExplorerConvertRequest(JSON.stringify(convertDoc({ paths: [...paths, "/m/x.wav"] })))).toMatchObject({ error: "path-count" });
    expect(parseExplorerConvertRequest("{}", 1_048_576)).toMatchObject({ error: "schema" });
    expect(parseExplorerConvertRequest("{}", 1_048_577)).toMatchObject({ error: "oversized" });
  });

  it("trims paths, keeps duplicates, and gives a catalog record no module", () => {
    const ok = parseExplorerConvertRequest(JSON.stringify(convertDoc({ paths: [" /a.wav ", "", "/a.wav"], receivedAt: "" })));
    expect(ok).toMatchObject({ ok: true, request: { paths: ["/a.wav", "/a.wav"], receivedAt: "1970-01-01T00:00:00.000Z" } });
    const catalog = parseExplorerConvertRequest(JSON.stringify({ version: 1, requestId: "c", action: "explorer-catalog-add-folder", module: "audio", paths: ["/d"] }));
    expect(catalog.ok && "module" in catalog.request).toBe(false);
  });
});

describe("one selection, several requests", () => {
  it("keeps the module most files belong to and drops the other module's request", () => {
    const audio = convert("a", "audio", "mp3", "audio-format", ["/m/1.mp3", "/m/2.jpg"]);
    const pictures = convert("p", "pictures", "jpeg", "image-format", ["/m/2.jpg", "/m/1.mp3"]);
    expect(dedupeExplorerRequests([pictures, audio])).toEqual({ keep: [audio], discard: [pictures] });
  });

  it("keeps a second format of the same module for the same selection", () => {
    const mp3 = convert("a", "audio", "mp3", "audio-format", ["/m/1.wav"]);
    const flac = convert("b", "audio", "flac", "audio-format", ["/m/1.wav"]);
    expect(dedupeExplorerRequests([mp3, flac])).toEqual({ keep: [mp3, flac], discard: [] });
  });

  it("coalesces a repeat within two seconds, by id or by module, output and paths", () => {
    const queue = new ExplorerRequestQueue();
    const first = convert("a", "audio", "mp3", "audio-format", ["/m/1.wav"]);
    expect(queue.enqueue(first, 1000)).toBe(true);
    expect(queue.enqueue(convert("a", "audio", "flac", "audio-format", ["/m/9.wav"]), 9000)).toBe(false);
    expect(queue.enqueue(convert("b", "audio", "mp3", "audio-format", ["/m/1.wav"]), 2999)).toBe(false);
    expect(queue.enqueue(convert("c", "audio", "flac", "audio-format", ["/m/1.wav"]), 2999)).toBe(true);
    expect(queue.enqueue(convert("d", "audio", "mp3", "audio-format", ["/m/1.wav"]), 3001)).toBe(true);
    expect(queue.length).toBe(3);
  });
});

describe("ExplorerIntake", () => {
  let host: MockHost;
  let notices: ShellNotification[];
  let stopNotices: () => void;
  let pending: unknown[];
  let rejections: string[] = [];
  const cleanup: (() => void)[] = [];
  beforeEach(() => {
    host = installMockHost({ desktop: true });
    pending = [];
    host.handle("explorer_convert_drain_requests", () => pending.splice(0));
    host.handle("explorer_convert_ack_request", () => null);
    host.handle("explorer_convert_drain_rejections", () => rejections.splice(0));
    host.handle("plugin:fs|stat", (args) => ({ isFile: String(args.path).includes("."), isDirectory: !String(args.path).includes(".") }));
    notices = [];
    stopNotices = subscribeNotifications((n) => notices.push(n));
  });
  afterEach(() => {
    stopNotices();
    cleanup.splice(0).forEach((f) => f());
    setHostForTests(null);
    vi.mocked(captureAnalyticsEvent).mockClear();
  });
  const acks = () => host.callsOf("explorer_convert_ack_request").map((c) => c.args.requestId);
  const gates = { termsAccepted: true, convertReady: true };

  it("hands each job to the module's controller, acknowledges before the first job and says it started", async () => {
    const started: ExplorerConvertJob[] = [];
    const acksAtStart: unknown[][] = [];
    cleanup.push(registerExplorerConvertController({ module: "audio", isBusy: () => false, start: async (job) => void (started.push(job), acksAtStart.push(acks())) }));
    const routes: string[] = [];
    const intake = new ExplorerIntake({ convertModules: ["audio", "pictures"], hasCatalog: true }, (p) => routes.push(p));
    pending.push(convertDoc({ requestId: "x1", paths: ["/m/a.wav", "/n/b.flac", "/m/c.jpg"] }));
    await intake.drain(gates);
    expect(routes).toEqual(["/audio/convert"]);
    expect(started.map((j) => [j.outputPath, j.files])).toEqual([
      ["/m/Vorn Converted", ["/m/a.wav"]],
      ["/n/Vorn Converted", ["/n/b.flac"]],
    ]);
    expect(acksAtStart[0]).toEqual(["x1"]);
    expect(notices.map((n) => n.message)).toEqual(["Convert to MP3 started"]);
  });

  it("tells the user about a request dropped for the same selection, and reports a failing start once", async () => {
    cleanup.push(registerExplorerConvertController({ module: "audio", isBusy: () => false, start: async () => Promise.reject(new Error("engine gone")) }));
    const intake = new ExplorerIntake({ convertModules: ["audio", "pictures"], hasCatalog: true }, () => undefined);
    pending.push(convertDoc({ requestId: "a", paths: ["/m/1.mp3"] }), convertDoc({ requestId: "p", module: "pictures", output: { kind: "image-format", id: "png" }, paths: ["/m/1.mp3"] }));
    await intake.drain(gates);
    expect(notices.map((n) => [n.level, n.message, n.detail])).toEqual([
      ["info", "Convert to PNG skipped: the same selection goes to MP3.", undefined],
      ["error", "Could not start Convert to from File Explorer.", "engine gone"],
    ]);
    expect(acks().sort()).toEqual(["a", "p"]);
  });

  it("refuses what the install cannot do and says why a request file or the catalog failed", async () => {
    const intake = new ExplorerIntake({ convertModules: [], hasCatalog: true }, () => undefined);
    rejections.push("Explorer convert request is not valid JSON.");
    pending.push(convertDoc({ requestId: "v" }), { version: 1, requestId: "c", action: "explorer-catalog-add-folder", paths: ["/d"] });
    await intake.drain(gates);
    expect(notices.map((n) => [n.message, n.detail])).toEqual([
      ["A File Explorer request could not be used and was set aside.", "Explorer convert request is not valid JSON."],
      ["This install cannot convert to that type.", undefined],
      ["Could not add the folder to Vorn Catalog.", "Vorn Catalog cannot take folders in this build yet."],
    ]);
    expect(acks().sort()).toEqual(["c", "v"]);
  });

  it("adds the folders of a catalog request as sources, opens the sources and acknowledges it", async () => {
    const added: string[][] = [];
    const routes: string[] = [];
    const intake = new ExplorerIntake(
      { convertModules: [], hasCatalog: true, addFoldersToCatalog: async (folders) => (added.push(folders), { added: folders.length, message: `Added ${folders.length}` }), addedFoldersRoute: "/cleanup/sources" },
      (p) => routes.push(p),
    );
    pending.push({ version: 1, requestId: "c", action: "explorer-catalog-add-folder", paths: ["/music", "/music/a.mp3"] });
    await intake.drain(gates);
    expect([added, routes, acks()]).toEqual([[["/music"]], ["/cleanup/sources"], ["c"]]);
    expect(notices.map((n) => [n.level, n.message])).toEqual([["info", "Added 1"]]);
  });

  it("leaves requests with the shell until the terms are accepted, and converts once the questions are answered", async () => {
    let started = 0;
    cleanup.push(registerExplorerConvertController({ module: "audio", isBusy: () => false, start: async () => void (started += 1) }));
    const intake = new ExplorerIntake({ convertModules: ["audio"], hasCatalog: false }, () => undefined);
    pending.push(convertDoc({ requestId: "late" }));
    await intake.drain({ termsAccepted: false, convertReady: false });
    expect(pending).toHaveLength(1);
    await intake.drain({ termsAccepted: true, convertReady: false });
    expect([pending.length, started, acks()]).toEqual([0, 0, []]);
    await intake.drain(gates);
    expect([started, acks()]).toEqual([1, ["late"]]);
  });

  it("reports each convert request once: accepted with its plan's counts, or failed", async () => {
    let fail = false;
    cleanup.push(registerExplorerConvertController({ module: "audio", isBusy: () => false, start: async () => (fail ? Promise.reject(new Error("engine gone")) : undefined) }));
    const intake = new ExplorerIntake({ convertModules: ["audio"], hasCatalog: false }, () => undefined);
    pending.push(convertDoc({ requestId: "ok", paths: ["/m/a.wav", "/m/b.jpg", "/n/c.wav"] }));
    await intake.drain(gates);
    fail = true;
    pending.push(convertDoc({ requestId: "bad", output: { kind: "audio-format", id: "flac" }, paths: ["/m/a.wav"] }));
    await intake.drain(gates);
    expect(sentEvents()).toEqual([
      ["explorer.convert_accepted", { request_id: "ok", module: "audio", output_id: "mp3", path_count: 3, job_count: 2, skipped_unsupported: 1 }],
      ["explorer.convert_accepted", { request_id: "bad", module: "audio", output_id: "flac", path_count: 1, job_count: 1, skipped_unsupported: 0 }],
      ["explorer.convert_failed", { module: "audio", output_id: "flac", path_count: 1, error_class: "dispatch_failed" }],
    ]);
  });

  it.each<[string, () => Promise<CatalogAddAnswer>, unknown[]]>([
    ["added", async () => ({ added: 2, message: "Added." }), [["explorer.catalog_accepted", { path_count: 2, added_count: 2 }]]],
    ["nothing added", async () => ({ added: 0, message: "Already there." }), [["explorer.catalog_failed", { path_count: 2, error_class: "no_folders" }]]],
    ["cancelled by the user", async () => ({ added: 0, message: "Add to Vorn Catalog cancelled.", cancelled: true }), []],
    ["a failing add", async () => Promise.reject(new Error("down")), [["explorer.catalog_failed", { path_count: 3, error_class: "dispatch_failed" }]]],
  ])("reports a catalog request: %s", async (_, add, events) => {
    const intake = new ExplorerIntake({ convertModules: [], hasCatalog: true, addFoldersToCatalog: add }, () => undefined);
    pending.push({ version: 1, requestId: "c", action: "explorer-catalog-add-folder", paths: ["/d1", "/d2", "/f.txt"] });
    await intake.drain(gates);
    expect(sentEvents()).toEqual(events);
    expect(acks()).toEqual(["c"]);
  });
});
