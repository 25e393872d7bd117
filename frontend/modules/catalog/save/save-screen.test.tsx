import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FlowStore, JobsContext } from "../../../flows/flow-store";
import { BlockingThrobberProvider } from "../../../wizard/throbber";
import { startCatalogSaveMonitor } from "./monitor";
import { CatalogSaveInventoryScreen } from "./save-screen";
import { fakeSaveApi, inventory, job, plan } from "./testing";
import type { SaveApi } from "./rescue";
import type { DraftTarget } from "./types";

const dialog = vi.hoisted(() => ({ answers: [] as (string | null)[], titles: [] as string[] }));
vi.mock("../../../services/native", () => ({
  openPathDialog: vi.fn(async ({ title }: { title: string }) => {
    dialog.titles.push(title);
    return dialog.answers.shift() ?? null;
  }),
  openFolderInNative: vi.fn(async () => {}),
  revealPathInNative: vi.fn(async () => {}),
}));

afterEach(() => {
  dialog.answers = [];
  dialog.titles = [];
});

function show(store: FlowStore, api: SaveApi) {
  const jobs = { getStore: () => store, subscribeActive: () => () => {}, getActiveSnapshot: () => new Set<string>() };
  return render(
    <JobsContext.Provider value={jobs}>
      <BlockingThrobberProvider>
        <CatalogSaveInventoryScreen onClose={() => {}} api={api} />
      </BlockingThrobberProvider>
    </JobsContext.Provider>,
  );
}

const folderOf = (path: string, identity: string) => ({ path, availability: "available", directoryIdentity: identity, availableBytes: 1e9 });

describe("the rescue journey", () => {
  it("one search for two presses; a remembered rescue folder is forgotten, the user picks a folder, and the save starts into a new rescue folder", async () => {
    const user = userEvent.setup();
    const store = new FlowStore();
    store.setMany({ saveSourcePath: "/media/card", rescueDefaultDestination: "/backup/Rescued - card - 2026-12-01 09-00-00-000" });
    let release!: () => void;
    const engine = fakeSaveApi({
      startSaveInventory: () => new Promise((resolve) => (release = () => resolve({ inventory: inventory({ status: "running", filesSeen: 0 }) }))),
      getSaveInventory: () => ({ inventory: inventory() }),
      listSaveTransfers: () => ({ jobs: [], total: 0 }),
      inspectSaveFolder: ({ path }: { path: string }) => folderOf(path, "dev:7"),
      prepareSaveTransfer: () => plan({ id: "p1", destinations: [{ id: "d1", kind: "folder", rootPath: "/backup/Rescued - card - now" }] }),
      startSaveTransfer: () => job({ id: "j1", plan: plan({ destinations: [{ id: "d1", kind: "folder", rootPath: "/backup/Rescued - card - now" }] }) }),
    });
    show(store, engine.api);

    const find = screen.getByRole("button", { name: "Find and save files" });
    await user.click(find);
    await user.click(find);
    release();
    expect(await screen.findByText("Where should we save your files?")).toBeTruthy();
    expect(engine.sent("startSaveInventory")).toEqual([{ rootPath: "/media/card" }]);
    expect(store.get("rescueDefaultDestination", "x")).toBe("");

    dialog.answers = ["/backup"];
    await user.click(screen.getByRole("button", { name: "Choose save folder" }));
    expect(dialog.titles).toEqual(["Choose the folder where your saved files will go"]);
    await user.click(await screen.findByRole("button", { name: "Save and check 12 files" }));

    expect(await screen.findByText("Saving and checking your files")).toBeTruthy();
    const [prepared] = engine.sent("prepareSaveTransfer") as Record<string, unknown>[];
    expect(prepared).toMatchObject({
      inventoryId: "inv1",
      categories: ["image", "video", "audio", "document"],
      omissionsAcknowledged: true,
      skipExactCopies: true,
      destinations: [{ path: "/backup", directoryIdentity: "dev:7" }],
    });
    expect(prepared.collectionName).toMatch(/^Rescued - card - \d{4}-\d\d-\d\d \d\d-\d\d-\d\d-\d{3}$/);
    expect(engine.sent("startSaveTransfer")).toEqual([{ planId: "p1", confirmed: true }]);
  });

  it("with the background monitor running beside the screen, a completed scan starts one save", async () => {
    const store = new FlowStore();
    store.setMany({ saveSourcePath: "/media/card", rescueDefaultDestination: "/backup" });
    let complete = false;
    const engine = fakeSaveApi({
      startSaveInventory: () => ({ inventory: inventory({ status: "running", filesSeen: 0 }) }),
      getSaveInventory: () => ({ inventory: complete ? inventory() : inventory({ status: "running" }) }),
      getSaveTransfer: () => job({ id: "j1" }),
      listSaveTransfers: () => ({ jobs: [], total: 0 }),
      inspectSaveFolder: ({ path }: { path: string }) => folderOf(path, "dev:7"),
      prepareSaveTransfer: () => plan({ id: "p1" }),
      startSaveTransfer: () => job({ id: "j1" }),
    });
    const stop = startCatalogSaveMonitor(store, engine.api, 20);
    try {
      show(store, engine.api);
      await userEvent.click(screen.getByRole("button", { name: "Find and save files" }));
      complete = true;
      expect(await screen.findByText("Saving and checking your files")).toBeTruthy();
      await new Promise((r) => setTimeout(r, 100));
      expect(engine.sent("startSaveTransfer")).toEqual([{ planId: "p1", confirmed: true }]);
    } finally {
      stop();
    }
  });

  it("the quick path says before it starts that identical copies are left out, and how many on the result", async () => {
    const store = new FlowStore();
    store.setMany({ saveSourcePath: "/media/card", rescueDefaultDestination: "/backup" });
    const leaving = plan({ id: "p1", skippedExactCopies: { count: 247, bytes: 9000 } });
    const engine = fakeSaveApi({
      startSaveInventory: () => ({ inventory: inventory({ status: "running", filesSeen: 0 }) }),
      getSaveInventory: () => ({ inventory: inventory() }),
      listSaveTransfers: () => ({ jobs: [], total: 0 }),
      inspectSaveFolder: ({ path }: { path: string }) => folderOf(path, "dev:7"),
      prepareSaveTransfer: () => leaving,
      startSaveTransfer: () => job({ id: "j1", status: "completed", plan: leaving, verifiedFiles: 10, verifiedCopies: 10 }),
    });
    show(store, engine.api);
    expect(screen.getByText(/Identical files inside this source are saved once/)).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Find and save files" }));
    expect(await screen.findByText("Your files are saved and checked.")).toBeTruthy();
    expect(screen.getByText("247 identical copies left out: they stay on your device.")).toBeTruthy();
    // Without leaving copies out, the home screen does not say it will.
    store.setMany({ saveSkipExactCopies: false, saveStep: "home", saveJourney: "manual" });
    await waitFor(() => expect(screen.queryByText(/Identical files inside this source are saved once/)).toBeNull());
  });

  it("a scan that reads everything but finds nothing asks for attention and starts nothing", async () => {
    const store = new FlowStore();
    store.setMany({ saveSourcePath: "/media/empty", rescueDefaultDestination: "/backup" });
    const engine = fakeSaveApi({
      startSaveInventory: () => ({ inventory: inventory({ status: "running", filesSeen: 0 }) }),
      getSaveInventory: () => ({ inventory: inventory({ filesSeen: 0, categories: [] }) }),
      listSaveTransfers: () => ({ jobs: [], total: 0 }),
    });
    show(store, engine.api);
    await userEvent.click(screen.getByRole("button", { name: "Find and save files" }));
    expect(await screen.findByText("No photos, videos, music or documents were found in this source.")).toBeTruthy();
    expect(screen.getByText("One thing needs your attention")).toBeTruthy();
    expect(engine.sent("inspectSaveFolder")).toEqual([]);
  });
});

describe("the review-first journey", () => {
  const review = (over: Record<string, unknown> = {}) => {
    const store = new FlowStore();
    store.setMany({ saveStep: "review", saveJourney: "manual", saveSourcePath: "/media/card", saveInventoryId: "inv1", ...over });
    return store;
  };

  it("waits for unreadable gaps to be accepted and for at least one file", async () => {
    const user = userEvent.setup();
    const gaps = inventory({ coverage: { ...inventory().coverage!, unreadableCount: 2 } });
    const engine = fakeSaveApi({
      getSaveInventory: () => ({ inventory: gaps }),
      listSaveTransfers: () => ({ jobs: [], total: 0 }),
      listSaveInventories: () => ({ inventories: [] }),
      findSaveDuplicates: () => ({ uncheckedFiles: 0, duplicateCount: 0, duplicateBytes: 0, bySource: [], samples: [] }),
    });
    show(review(), engine.api);
    await screen.findByText("What do you want to save?");
    const next = () => screen.getByRole("button", { name: "Choose destination" });
    expect(screen.getByText("Review what could not be read before continuing.")).toBeTruthy();
    expect(next()).toBeDisabled();
    await user.click(screen.getByRole("checkbox", { name: "Save the selected files with these gaps recorded" }));
    await waitFor(() => expect(next()).toBeEnabled());
    for (const label of ["Photos", "Videos", "Audio", "Documents"]) await user.click(screen.getByRole("checkbox", { name: new RegExp(`^${label}`) }));
    expect(screen.getByText("Choose at least one file to save.")).toBeTruthy();
    expect(screen.getByText("0 files · 0 B selected")).toBeTruthy();
    expect(await screen.findByText("No exact copies found.")).toBeTruthy();
  });

  it("holds at most eight destinations, and a folder reached by another path replaces its entry", async () => {
    const user = userEvent.setup();
    const targets: DraftTarget[] = Array.from({ length: 8 }, (_, i) => ({ ...folderOf(`/d${i}`, `id-${i}`), selected: true }));
    const engine = fakeSaveApi({
      getSaveInventory: () => ({ inventory: inventory() }),
      listSaveTransfers: () => ({ jobs: [], total: 0 }),
      inspectSaveFolder: ({ path }: { path: string }) => folderOf(path, path === "/alias-of-d3" ? "id-3" : "id-new"),
      prepareSaveTransfer: () => plan(),
    });
    const store = review({ saveStep: "destination", saveDraftTargets: targets });
    show(store, engine.api);
    dialog.answers = ["/ninth"];
    await user.click(await screen.findByRole("button", { name: "Choose local or external drive" }));
    expect(await screen.findByText("Choose at most eight destinations.")).toBeTruthy();
    expect(store.get<DraftTarget[]>("saveDraftTargets", [])).toHaveLength(8);

    dialog.answers = ["/alias-of-d3"];
    await user.click(screen.getByRole("button", { name: "Choose local or external drive" }));
    await waitFor(() => expect(engine.sent("prepareSaveTransfer")).toHaveLength(1));
    const sent = (engine.sent("prepareSaveTransfer")[0] as { destinations: { path: string }[] }).destinations.map((d) => d.path);
    expect(sent).toEqual(["/d0", "/d1", "/d2", "/d4", "/d5", "/d6", "/d7", "/alias-of-d3"]);
    expect(await screen.findByRole("button", { name: "Save 10 files" })).toBeTruthy();
  });
});

describe("identical copies left out", () => {
  it("names every copy a save leaves out, with the file saved in its place and why, before it starts", async () => {
    const files = Array.from({ length: 5 }, (_, i) => ({
      relativePath: `Pictures/IMG_000${i} (1).jpg`,
      keeperPath: `Pictures/IMG_000${i}.jpg`,
      reason: "Kept: its name is the original, not a copy's.",
    }));
    const engine = fakeSaveApi({ getSaveInventory: () => ({ inventory: inventory() }), listSaveTransfers: () => ({ jobs: [], total: 0 }) });
    const store = new FlowStore();
    store.setMany({
      saveStep: "destination",
      saveInventoryId: "inv1",
      saveDraftTargets: [{ ...folderOf("/backup", "id-1"), selected: true }],
      saveDraftPlan: plan({ skippedExactCopies: { count: 5, bytes: 50, files } }),
    });
    show(store, engine.api);
    const list = await screen.findByRole("list", { name: "Identical copies left out" });
    expect(within(list).getAllByRole("listitem").map((li) => li.textContent)).toEqual(
      files.map((f) => `${f.relativePath} is left out; ${f.keeperPath} has the same bytes and is saved. ${f.reason}`),
    );
    expect(engine.sent("startSaveTransfer")).toEqual([]);
  });
});

describe("a save in progress and its result", () => {
  const at = (summary: ReturnType<typeof job>, over: Record<string, unknown> = {}) => {
    const store = new FlowStore();
    store.setMany({ saveStep: "job", saveTransferId: summary.id, saveTransferSummary: summary, ...over });
    return store;
  };

  it("pauses after the current file, then resumes the same transfer", async () => {
    const user = userEvent.setup();
    const engine = fakeSaveApi({
      listSaveTransfers: () => ({ jobs: [], total: 0 }),
      pauseSaveTransfer: () => ({}),
      startSaveTransfer: () => job({ status: "running", verifiedCopies: 5 }),
    });
    const store = at(job({ verifiedCopies: 4 }));
    show(store, engine.api);
    expect(screen.getByText("4 of 10 destination copies checked.")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Pause" }));
    expect(await screen.findByText("Pausing your save")).toBeTruthy();
    expect(engine.sent("pauseSaveTransfer")).toEqual([{ id: "job1" }]);
    store.set("saveTransferSummary", job({ status: "paused", verifiedCopies: 4 }));
    await user.click(await screen.findByRole("button", { name: "Resume save" }));
    await waitFor(() => expect(engine.sent("startSaveTransfer")).toEqual([{ planId: "job1", confirmed: true }]));
    expect(await screen.findByText("5 of 10 destination copies checked.")).toBeTruthy();
  });

  it("a paused save whose disk was replaced names the other disk and can be ended, its copies kept", async () => {
    const user = userEvent.setup();
    const paused = job({ status: "paused", verifiedFiles: 4, verifiedCopies: 4, error: "Another disk is now at /media/usb, not the one this save was writing to.", changedDestinations: ["/media/usb"] });
    const engine = fakeSaveApi({
      listSaveTransfers: () => ({ jobs: [paused], total: 1 }),
      getSaveTransfer: () => paused,
      stopSaveTransfer: () => ({ ...paused, status: "stopped", error: null, changedDestinations: undefined }),
    });
    show(at(paused), engine.api);
    expect(screen.getByText(/Another disk is now at \/media\/usb\. It is not the disk this save was writing to/)).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Stop saving" }));
    expect(screen.getByText(/The copies already made and checked stay where they are/)).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "End this save" }));
    expect(await screen.findByText("This save was stopped. The copies it made are kept and checked.")).toBeTruthy();
    expect(engine.sent("stopSaveTransfer")).toEqual([{ id: "job1" }]);
    expect(engine.sent("pauseSaveTransfer")).toEqual([]);
    expect(screen.getByRole("button", { name: "Add another copy" })).toBeTruthy();
  });

  it("a running save is only paused by Stop saving", async () => {
    const user = userEvent.setup();
    const engine = fakeSaveApi({ listSaveTransfers: () => ({ jobs: [], total: 0 }), pauseSaveTransfer: () => ({}), getSaveTransfer: () => job() });
    show(at(job()), engine.api);
    await user.click(screen.getByRole("button", { name: "Stop saving" }));
    await user.click(screen.getByRole("button", { name: "Stop after current file" }));
    await waitFor(() => expect(engine.sent("pauseSaveTransfer")).toEqual([{ id: "job1" }]));
    expect(engine.sent("stopSaveTransfer")).toEqual([]);
  });

  it("counts failed and pending copies of a two-folder save in copies, and reopens a rescue in its own journey", async () => {
    const user = userEvent.setup();
    const rescue = plan({
      destinations: [
        { id: "d1", kind: "folder", rootPath: "/a/Rescued - card - t" },
        { id: "d2", kind: "folder", rootPath: "/b" },
      ],
    });
    const summary = job({ status: "attention", plan: { ...rescue, skippedExactCopies: { count: 3, bytes: 30 } }, verifiedFiles: 8, verifiedCopies: 17, failedCopies: 2, totalCopies: 20 });
    const engine = fakeSaveApi({ listSaveTransfers: () => ({ jobs: [], total: 0 }), getSaveTransfer: () => summary, getSaveInventory: () => ({ inventory: inventory() }) });
    const store = at(summary);
    show(store, engine.api);
    expect(screen.getByText("Some files still need attention.")).toBeTruthy();
    expect(screen.getByText("8 of 10 files copied and checked")).toBeTruthy();
    expect(screen.getByText(/2 copies failed · 1 copies pending/)).toBeTruthy();
    expect(screen.getByText("3 identical copies left out: they stay on your device.")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Open saved files" }));
    expect(await screen.findByText("Some files need attention.")).toBeTruthy();
    expect(store.exportSnapshot(["saveJourney", "rescuePhase", "rescueCollectionName", "saveInventoryId"])).toEqual({
      saveJourney: "rescue",
      rescuePhase: "saving",
      rescueCollectionName: "Rescued - card - t",
      saveInventoryId: "inv1",
    });
  });

  it("an inventory the engine no longer knows is dropped with a way back", async () => {
    const engine = fakeSaveApi({ getSaveInventory: () => ({ inventory: null }), listSaveTransfers: () => ({ jobs: [], total: 0 }) });
    const store = new FlowStore();
    store.setMany({ saveStep: "review", saveInventoryId: "lost" });
    show(store, engine.api);
    expect(await screen.findByText("This inventory is unavailable. Select the source and scan again.")).toBeTruthy();
    expect(store.get("saveInventoryId", "x")).toBeNull();
    expect(screen.getByRole("button", { name: "Retry connection" })).toBeTruthy();
  });
});
