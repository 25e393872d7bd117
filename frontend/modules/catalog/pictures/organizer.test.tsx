import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installMockHost } from "../../../host/testing";
import { FlowStore } from "../../../flows/flow-store";
import { translateEn } from "../../../services/i18n";

type Fn = ReturnType<typeof vi.fn>;
const api: Record<string, Fn> = {};
vi.mock("../catalog-engine", async (actual) => ({
  ...(await actual<typeof import("../catalog-engine")>()),
  catalogEngineApi: new Proxy({}, { get: (_t, name: string) => (api[name] ??= vi.fn(async () => ({}))) }),
}));
const { PicturesOrganizer } = await import("./organizer");
const { ANALYSIS_KEY, analysisPercent, applyAnalysisProgress, copyConfirmText, wirePictureAnalysis } = await import("./organizer-state");

const answer = (name: string, value: unknown) => (api[name] = vi.fn(async () => (typeof value === "function" ? (value as () => unknown)() : value)));
const ROOT = { id: "r1", label: "Photos", rootPath: "/lib/photos", online: true };
const ITEMS = [
  { fileId: "f1", name: "beach.png", path: "/lib/photos/beach.png", ext: "png", width: 64, height: 48, primaryCategory: "landscape", effectiveDate: { yearMonth: "2020-05", iso: "2020-05-01", source: "exif", confidence: "high" }, scores: [{ signals: [{ label: "sky" }, { label: "sand" }] }] },
  { fileId: "f2", name: "cat.png", path: "/lib/photos/cat.png", ext: "png" },
];

beforeEach(() => {
  for (const key of Object.keys(api)) delete api[key];
  installMockHost({ desktop: true });
  answer("catalogListRoots", { roots: [ROOT, { id: "r2", label: "Old drive", rootPath: "/mnt/old", online: false }] });
  answer("pictureModelStatus", { status: { state: "none", message: "No model installed." } });
  answer("pictureListCollections", { collections: [{ id: "all", name: "All" }, { id: "c-sea", name: "Sea" }] });
  answer("pictureGetAnalysisJob", { job: null });
  answer("pictureListItems", { items: ITEMS, total: 2 });
});

async function openGallery() {
  render(<PicturesOrganizer />);
  fireEvent.click(await screen.findByRole("tab", { name: "Gallery" }));
  expect(await screen.findByText("2 pictures")).toBeInTheDocument();
}

describe("analysis", () => {
  it("chooses every root the first time, marks offline drives, and starts on the chosen roots", async () => {
    answer("pictureStartAnalysis", { job: { id: "j1", status: "running", phase: "discover", eligible: 0 } });
    render(<PicturesOrganizer />);
    expect(await screen.findByText("Offline")).toBeInTheDocument();
    expect(await screen.findByText("Model: none No model installed.")).toBeInTheDocument();
    fireEvent.click(screen.getByLabelText(/Old drive/));
    fireEvent.click(screen.getByRole("button", { name: "Start analysis" }));
    expect(await screen.findByText("Job j1 - running (discover)")).toBeInTheDocument();
    expect(api.pictureStartAnalysis).toHaveBeenCalledWith({ rootPaths: ["/lib/photos"] });
    expect(screen.getByRole("button", { name: "Start analysis" })).toBeDisabled();
  });

  it("leaves a folder of backups unchosen and says what it is, and takes it when the user chooses it", async () => {
    answer("catalogListRoots", { roots: [ROOT, { id: "r3", label: "Backup drive", rootPath: "/mnt/backup", online: true, backup: true }] });
    answer("pictureStartAnalysis", { job: { id: "j2", status: "running", phase: "discover", eligible: 0 } });
    render(<PicturesOrganizer />);
    const backup = (await screen.findByLabelText(/Backup drive/)) as HTMLInputElement;
    expect(backup.checked).toBe(false);
    expect((screen.getByLabelText(/^Photos/) as HTMLInputElement).checked).toBe(true);
    expect(backup.closest("li")?.textContent).toContain("Backups");
    fireEvent.click(screen.getByRole("button", { name: "Start analysis" }));
    await waitFor(() => expect(api.pictureStartAnalysis).toHaveBeenCalledWith({ rootPaths: ["/lib/photos"] }));
    fireEvent.click(backup);
    expect(backup.checked).toBe(true);
  });

  it("without roots asks to register folders first and cannot start", async () => {
    answer("catalogListRoots", { roots: [] });
    render(<PicturesOrganizer />);
    expect(await screen.findByText("No roots yet. Register folders on the Library tab first.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Start analysis" })).toBeDisabled();
  });

  it("asks for a model folder before installing", async () => {
    render(<PicturesOrganizer />);
    fireEvent.click(await screen.findByRole("button", { name: "Install model pack" }));
    expect(await screen.findByText("Enter a local model pack folder path")).toBeInTheDocument();
    expect(api.pictureInstallModel).toBeUndefined();
  });

  it("progress events update the job they are about and keep what the events do not carry", () => {
    const store = new FlowStore();
    const handlers: ((p: unknown) => void)[] = [];
    wirePictureAnalysis({ on: (_event: string, h: (p: unknown) => void) => (handlers.push(h), () => {}) } as never, store);
    store.set(ANALYSIS_KEY, { id: "j1", status: "running", rootPaths: ["/lib"], error: null });
    handlers[0]({ jobId: "other", status: "complete" });
    expect(store.get<{ status: string }>(ANALYSIS_KEY, null as never).status).toBe("running");
    handlers[0]({ jobId: "j1", status: "complete", phase: "done", eligible: 10, analyzed: 6, reused: 3, skipped: 1, failed: 0, remaining: 0 });
    const job = store.get<Record<string, unknown>>(ANALYSIS_KEY, {});
    expect(job).toMatchObject({ id: "j1", status: "complete", rootPaths: ["/lib"], analyzed: 6 });
    expect(job.startedAt).toEqual(expect.any(Number));
    expect(job.finishedAt).toEqual(job.updatedAt);
    expect(applyAnalysisProgress(null, { jobId: "j1" }, 1)).toBeNull();
  });

  it.each([
    [{ eligible: 0, analyzed: 0 }, 0],
    [{ eligible: 3, analyzed: 1 }, 33],
    [{ eligible: 3, analyzed: 1, reused: 1 }, 67],
    [{ eligible: 2, analyzed: 2, failed: 1 }, 100],
  ])("progress of %j is %d percent", (counts, percent) => expect(analysisPercent({ id: "j", status: "running", ...counts })).toBe(percent));
});

describe("gallery", () => {
  it("shows a picture's facts and labels the selection only in a chosen collection", async () => {
    answer("pictureSetLabels", {});
    await openGallery();
    fireEvent.click(screen.getByRole("button", { name: /beach\.png/ }));
    expect(screen.getByText("2020-05-01 (exif, high)")).toBeInTheDocument();
    expect(screen.getByText("64×48 · png")).toBeInTheDocument();
    expect(screen.getByText("sky; sand")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "In collection" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Plan copy (1)" })).toBeEnabled();

    fireEvent.click(screen.getByRole("button", { name: "Sea" }));
    await waitFor(() => expect(api.pictureListItems).toHaveBeenLastCalledWith({ collectionId: "c-sea", offset: 0, limit: 48 }));
    // The labels wait while the collection's page loads; a click before that does nothing.
    await waitFor(() => expect(screen.getByRole("button", { name: "Not this" })).toBeEnabled());
    fireEvent.click(screen.getByRole("button", { name: "Not this" }));
    await waitFor(() => expect(api.pictureSetLabels).toHaveBeenCalledWith({ labels: [{ fileId: "f1", collectionId: "c-sea", label: "negative" }] }));
    expect(await screen.findByRole("button", { name: "Plan copy (all)" })).toBeDisabled();
  });

  it("shows each card's small version from the engine, and an empty frame for one it cannot read", async () => {
    api.pictureThumbnail = vi.fn(async ({ fileId }: { fileId: string }) => {
      if (fileId === "f2") throw new Error("Could not read /lib/photos/cat.png");
      return { mimeType: "image/jpeg", base64: "AAAA", width: 160, height: 120 };
    });
    await openGallery();
    const card = (name: RegExp) => screen.getByRole("button", { name });
    await waitFor(() => expect(card(/beach\.png/).querySelector("img")?.getAttribute("src")).toBe("data:image/jpeg;base64,AAAA"));
    expect(api.pictureThumbnail).toHaveBeenCalledWith({ fileId: "f1", maxSize: 160 });
    await waitFor(() => expect(api.pictureThumbnail).toHaveBeenCalledWith({ fileId: "f2", maxSize: 160 }));
    expect(card(/cat\.png/).querySelector("img")).toBeNull();
    expect(card(/cat\.png/).querySelector("svg")).not.toBeNull();
  });

  it("searches by text, shows how it searched and why it fell short", async () => {
    answer("pictureSemanticSearch", { items: [ITEMS[0]], total: 1, mode: "filename", message: "No model installed: searched file names only." });
    await openGallery();
    fireEvent.change(screen.getByLabelText("Search filename or describe the picture"), { target: { value: " beach " } });
    expect(await screen.findByText("Searching by file name")).toBeInTheDocument();
    expect(screen.getByText("No model installed: searched file names only.")).toBeInTheDocument();
    expect(api.pictureSemanticSearch).toHaveBeenLastCalledWith({ query: "beach", collectionId: "all", offset: 0, limit: 48 });
  });

  it("shows the answer to the latest search, not a slower earlier one", async () => {
    let answerFirst: (value: unknown) => void = () => {};
    api.pictureSemanticSearch = vi.fn(({ query }: { query: string }) =>
      query === "b" ? new Promise((resolve) => (answerFirst = resolve)) : Promise.resolve({ items: [ITEMS[1]], total: 1, mode: "filename" }),
    );
    await openGallery();
    const field = screen.getByLabelText("Search filename or describe the picture");
    fireEvent.change(field, { target: { value: "b" } });
    fireEvent.change(field, { target: { value: "ca" } });
    expect(await screen.findByRole("button", { name: /cat\.png/ })).toBeInTheDocument();
    answerFirst({ items: [ITEMS[0]], total: 1, mode: "filename" });
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(screen.queryByRole("button", { name: /beach\.png/ })).toBeNull();
    expect(screen.getByRole("button", { name: /cat\.png/ })).toBeInTheDocument();
  });
});

describe("copy plan", () => {
  async function buildPlan(answerValue: unknown) {
    answer("pictureBuildCopyPlan", answerValue);
    await openGallery();
    fireEvent.click(screen.getByRole("tab", { name: "Copy plan" }));
    fireEvent.click(screen.getByRole("button", { name: "Build plan" }));
    expect(await screen.findByText("Choose a destination folder")).toBeInTheDocument();
    fireEvent.change(screen.getByLabelText("Destination root folder"), { target: { value: " /out " } });
    fireEvent.click(screen.getByRole("button", { name: "Build plan" }));
  }

  it("with no selection copies the whole collection, confirms, applies and undoes", async () => {
    await buildPlan({ job: { id: "c1", status: "planned", planned: 1, message: "Ready.", freeBytes: 5000, requiredBytes: 1200 }, items: [{ id: "i1", sourcePath: "/lib/photos/beach.png", destinationPath: "/out/2020/2020-05/landscape/beach.png", collision: "none", reason: "date" }] });
    expect(await screen.findByText("Showing all 1 planned copies.")).toBeInTheDocument();
    expect(screen.getByText("Ready. · Free space 5,000 B · Need 1,200 B")).toBeInTheDocument();
    expect(api.pictureBuildCopyPlan).toHaveBeenCalledWith({ destinationRoot: "/out", layout: "primary_category", collisionPolicy: "rename", collectionIds: ["all"] });

    answer("pictureApplyCopyPlan", { job: { id: "c1", status: "completed", copied: 1, skipped: 0, failed: 0, resultsLogPath: "/out/copy-log.json" } });
    fireEvent.click(screen.getByRole("button", { name: "Apply copy" }));
    expect(await screen.findByText("Copy 1 picture to /out? This writes new files on disk. Sources stay read-only.")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    expect(await screen.findByText("Copied 1 · Skipped 0 · Failed 0")).toBeInTheDocument();
    expect(screen.getByText("/out/copy-log.json")).toBeInTheDocument();

    answer("pictureUndoCopy", { job: { id: "c1", status: "undone", copied: 1, skipped: 0, failed: 0 } });
    fireEvent.click(screen.getByRole("button", { name: "Undo verified copies" }));
    expect(await screen.findByText("Status: undone")).toBeInTheDocument();
    expect(api.pictureUndoCopy).toHaveBeenCalledWith({ jobId: "c1" });
    expect(screen.getByRole("button", { name: "Undo verified copies" })).toBeDisabled();
  });

  it("a plan that fails its checks shows why and cannot be applied", async () => {
    await buildPlan({ job: { id: "c2", status: "preflight_failed", planned: 2 }, items: [], blockedReason: "Not enough free space at /out." });
    expect(await screen.findByText("Not enough free space at /out.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Apply copy" })).toBeDisabled();
  });

  it("counts a confirmation in the user's digit grouping, the singular only for one", () => {
    expect(copyConfirmText(1200, "/o", translateEn)).toBe("Copy 1,200 pictures to /o? This writes new files on disk. Sources stay read-only.");
  });
});
