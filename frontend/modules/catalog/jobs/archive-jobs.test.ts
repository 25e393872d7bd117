import { describe, expect, it, vi } from "vitest";
import { FlowStore } from "../../../flows/flow-store";
import type { JobStores } from "../../../flows/job-kind";
import { jobActions, runJobAction } from "../../../jobs/actions";
import { deriveJobs, type JobEntry } from "../../../jobs/derive";
import { registeredModules } from "../../registry";
import { catalogFlows } from "../flows";
import { startCatalogSaveMonitor } from "../save/monitor";
import type { SaveApi } from "../save/rescue";
import { job, plan } from "../save/testing";

function setup(values: Record<string, unknown>) {
  const store = new FlowStore();
  store.setMany(values);
  const stores: JobStores = () => store;
  const organize = {
    pictureCancelAnalysis: vi.fn(async () => ({ job: { id: "j1", status: "cancelled", rootPaths: ["/lib"], eligible: 10, analyzed: 4 } })),
    pictureStartAnalysis: vi.fn(async () => ({ job: { id: "j2", status: "running", rootPaths: ["/lib"] } })),
    pauseQuillanPull: vi.fn(async () => ({})),
    getQuillanPull: vi.fn(async () => ({ id: "p1", status: "paused", verified: 1, total: 4, destinationRoot: "/r" })),
    resumeQuillanPull: vi.fn(async () => ({ id: "p1", status: "completed", verified: 4, total: 4, destinationRoot: "/r" })),
  };
  const context = { isDesktop: true, engines: { cleanup: organize } };
  const entry = (): JobEntry => {
    const b = deriveJobs(stores, registeredModules);
    const all = [...b.current, ...b.pending, ...b.past];
    expect(all).toHaveLength(1);
    return all[0];
  };
  const actions = () => jobActions(entry(), stores, context).map((a) => a.id);
  return { store, stores, organize, context, entry, actions };
}

describe("the pictures analysis on the Jobs page", () => {
  it("shows its progress, pauses by stopping the analysis and resumes it on the same sources", async () => {
    const s = setup({ pictureAnalysis: { id: "j1", status: "running", rootPaths: ["/lib"], eligible: 10, analyzed: 3, reused: 1, message: "Reading dates" } });
    expect(s.entry()).toMatchObject({ bucket: "current", status: "running", title: "Analyze pictures", detail: "Reading dates", metric: "4/10", progress: 0.4, routePath: "/cleanup/pictures" });
    expect(s.actions()).toEqual(["pause", "retry"]);
    await runJobAction("pause", s.entry(), s.stores, s.context);
    expect(s.organize.pictureCancelAnalysis).toHaveBeenCalledWith({ jobId: "j1" });
    expect(s.entry()).toMatchObject({ bucket: "pending", detail: "Paused. Resume takes up the pictures already analyzed." });
    expect(s.actions()).toEqual(["resume", "retry", "delete"]);
    await runJobAction("resume", s.entry(), s.stores, s.context);
    expect(s.organize.pictureStartAnalysis).toHaveBeenCalledWith({ rootPaths: ["/lib"] });
    expect(s.entry()).toMatchObject({ bucket: "current", status: "running" });
  });
});

describe("a restore from the cloud archive on the Jobs page", () => {
  it.each([
    [{ status: "running", verified: 1, total: 4 }, { bucket: "current", metric: "1/4", progress: 0.25 }, ["pause", "retry"]],
    [{ status: "waiting", verified: 0, total: 4, waiting: 3 }, { bucket: "current", detail: "Waiting for 3 files to come out of deep storage" }, ["pause", "retry"]],
    [{ status: "attention", verified: 2, total: 4, error: "Disk full." }, { bucket: "pending", detail: "Disk full." }, ["resume", "retry"]],
    [{ status: "failed", verified: 3, total: 4, failed: 1 }, { bucket: "past", status: "failed", detail: "1 files could not be brought back" }, ["retry", "delete"]],
  ])("%j reads as %j", (pull, shown, actions) => {
    const s = setup({ quillanPull: { id: "p1", destinationRoot: "/r", ...pull } });
    expect(s.entry()).toMatchObject({ title: "Restore from Quillan", routePath: "/cleanup/archive", ...shown });
    expect(s.actions()).toEqual(actions);
  });

  it("pauses and resumes the engine's pull and keeps its answer", async () => {
    const s = setup({ quillanPull: { id: "p1", status: "running", verified: 1, total: 4, destinationRoot: "/r" } });
    await runJobAction("pause", s.entry(), s.stores, s.context);
    expect(s.organize.pauseQuillanPull).toHaveBeenCalledWith({ id: "p1" });
    expect(s.entry()).toMatchObject({ bucket: "pending", detail: "Paused" });
    await runJobAction("resume", s.entry(), s.stores, s.context);
    expect(s.organize.resumeQuillanPull).toHaveBeenCalledWith({ id: "p1" });
    expect(s.entry()).toMatchObject({ bucket: "past", status: "complete", metric: "4/4" });
  });
});

it.each([
  [{ quillanPull: { id: "p", status: "waiting" } }, true],
  [{ quillanPull: { id: "p", status: "paused" } }, false],
  [{ pictureAnalysis: { id: "j", status: "running" } }, true],
  [{ pictureAnalysis: { id: "j", status: "cancelled" } }, false],
])("the catalog counts as busy with %j: %s", (values, busy) => {
  const store = new FlowStore();
  store.setMany(values);
  expect(catalogFlows[0].isActive(store)).toBe(busy);
});

describe("saves on the Jobs page", () => {
  it("lists every save left paused by a crash, and ends one for good from there", async () => {
    const store = new FlowStore();
    const first = job({ id: "s1", status: "paused", error: "Saving stopped when the app closed.", verifiedCopies: 3, plan: plan({ destinations: [{ id: "d1", kind: "folder", rootPath: "/backup/a" }] }) });
    const second = job({ id: "s2", status: "paused", verifiedCopies: 0, plan: plan({ destinations: [{ id: "d1", kind: "folder", rootPath: "/backup/b" }] }) });
    const api = {
      listSaveTransfers: vi.fn(async () => ({ jobs: [first, second, job({ id: "s0", status: "completed" })], total: 3 })),
      stopSaveTransfer: vi.fn(async () => ({ ...second, status: "stopped", error: null })),
    } as unknown as SaveApi;
    // The page kept the save it knew of before the crash; the engine keeps the rest.
    store.set("saveOpenTransfers", [first]);
    const stop = startCatalogSaveMonitor(store, api, 60_000);
    await vi.waitFor(() => expect(store.get("saveOpenTransfers", [])).toHaveLength(2));
    stop();
    const stores: JobStores = () => store;
    const pending = deriveJobs(stores, registeredModules).pending;
    expect(pending.map((e) => [e.id, e.detail, e.metric])).toEqual([
      ["cleanup.save:s1", "Saving stopped when the app closed.", "3 / 10 copies verified"],
      ["cleanup.save:s2", "Save paused", "0 / 10 copies verified"],
    ]);
    const context = { isDesktop: true, engines: { cleanup: api } };
    expect(jobActions(pending[1], stores, context).map((a) => a.id)).toEqual(["resume", "stop", "retry"]);
    await runJobAction("stop", pending[1], stores, context);
    expect(api.stopSaveTransfer).toHaveBeenCalledWith({ id: "s2" });
    expect(deriveJobs(stores, registeredModules).pending.map((e) => e.id)).toEqual(["cleanup.save:s1"]);
  });
});
