import { describe, expect, it } from "vitest";
import {
  createDefaultWatch,
  defaultWatchPlan,
  folderOverlapErrors,
  isInsideFolder,
  isSameFolder,
  normalizeWatch,
  normalizeWatchList,
  validateWatchForEnable,
  validateWatchForRun,
  type AudioWatchPlan,
  type VideoWatchPlan,
  type Watch,
} from "./model";

function readyWatch(patch: (w: Watch) => void = () => {}): Watch {
  const w = createDefaultWatch("audio", "2026-01-01T00:00:00.000Z");
  w.name = "Inbox";
  w.input.folders = ["/in"];
  w.output.folder = "/out";
  patch(w);
  return w;
}

describe("watch defaults", () => {
  it("makes a new watch with a UUID, the module's plan and no shared nested records", () => {
    const a = createDefaultWatch("audio", "2026-01-01T00:00:00.000Z");
    expect(a.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(a).toMatchObject({ name: "New watch", enabled: false, createdAt: "2026-01-01T00:00:00.000Z", updatedAt: "2026-01-01T00:00:00.000Z" });
    expect(a.input.includeFormats).toEqual(["wav", "aiff", "flac", "mp3", "m4a", "ogg", "wma", "midi"]);
    expect((a.output.plan as AudioWatchPlan).outputFormats).toEqual(["mp3"]);
    const v1 = defaultWatchPlan("video") as VideoWatchPlan;
    const v2 = defaultWatchPlan("video") as VideoWatchPlan;
    v1.targets[0].conflict = "skip";
    (v1.targets[0].resize as { mode: string }).mode = "fit";
    expect(v2.targets[0]).toMatchObject({ id: "default", label: "MP4 (H.264)", outputContainer: "mp4", conflict: "overwrite", webOptimize: true });
    expect((v2.targets[0].resize as { mode: string }).mode).toBe("none");
  });
});

describe("normalizeWatch", () => {
  it("clamps counts and policies", () => {
    const w = readyWatch((x) => {
      x.failure.poisonAfter = 0;
      x.failure.maxRetries = -2;
      x.maxFilesPerRun = 0;
      x.folderWatch.settleMs = -5;
      (x.output.plan as { onConflict: string }).onConflict = "ask";
      (x as { settingsSchemaVersion: number }).settingsSchemaVersion = 7;
    });
    const n = normalizeWatch(w);
    expect(n.failure).toEqual({ maxRetries: 0, poisonAfter: 1 });
    expect(n.maxFilesPerRun).toBe(1);
    expect(n.folderWatch.settleMs).toBe(0);
    expect((n.output.plan as AudioWatchPlan).onConflict).toBe("overwrite");
    expect(n.settingsSchemaVersion).toBe(1);
    expect(n.id).toBe(w.id);

    const video = createDefaultWatch("video");
    (video.output.plan as VideoWatchPlan).targets[0].conflict = "ask";
    (video.output.plan as { onSelfConvert: string }).onSelfConvert = "overwrite";
    const nv = normalizeWatch(video).output.plan as VideoWatchPlan;
    expect(nv.targets[0].conflict).toBe("overwrite");
    expect(nv.onSelfConvert).toBe("skip");
  });

  it("never keeps an id that could name a path, and repairs a record with missing parts", () => {
    const list = normalizeWatchList([
      { ...readyWatch(), id: "../../../home/user/.bashrc" },
      { id: "x/y", name: "half", module: "pictures", enabled: true, input: "oops" },
      42,
      null,
    ]);
    expect(list).toHaveLength(2);
    for (const w of list) expect(w.id).toMatch(/^[0-9a-f-]{36}$/);
    expect(list[1].input.folders).toEqual([]);
    expect(list[1].input.includeFormats).toEqual(["jpeg", "png", "webp", "heic", "gif"]);
    expect(list[1].output.folder).toBe("");
    expect(list[1].enabled).toBe(true);
    const dup = readyWatch();
    const twice = normalizeWatchList([dup, dup]);
    expect(twice[0].id).toBe(dup.id);
    expect(twice[1].id).not.toBe(dup.id);
    // The same stored list gives the same ids at every load: ledgers and histories stay with their watch.
    expect(normalizeWatchList([{ ...dup, id: "../x" }, dup, dup]).map((w) => w.id)).toEqual(normalizeWatchList([{ ...dup, id: "../x" }, dup, dup]).map((w) => w.id));
    expect(normalizeWatchList([{ ...readyWatch(), module: "spreadsheets", enabled: true }])[0]).toMatchObject({ module: "audio", enabled: false });
  });
});

describe("folder relations", () => {
  it.each([
    ["D:\\Media\\Out", "d:/media", false, true],
    ["D:\\Media", "d:\\media\\", true, true],
    ["D:\\Media2", "D:\\Media", false, false],
    ["/srv/in/sub", "/srv/in", false, true],
    ["/srv/inbox", "/srv/in", false, false],
    ["D:\\x", "D:", false, false],
    ["", "/srv", false, false],
  ])("%s against %s", (path, folder, same, inside) => {
    expect(isSameFolder(path, folder)).toBe(same);
    expect(isInsideFolder(path, folder)).toBe(inside);
  });

  it("places a path that is not UTF-8 (its token) in the folders it lies in", () => {
    expect(isInsideFolder("vorn-path:/srv/out/caf%E9.mp3", "/srv/out")).toBe(true);
    expect(isInsideFolder("vorn-path:/srv/out/caf%E9/a.mp3", "vorn-path:/srv/out/caf%E9")).toBe(true);
    expect(isInsideFolder("vorn-path:/srv/in/caf%E9.wav", "/srv/out")).toBe(false);
  });

  it("reports overlaps once each, in order", () => {
    expect(folderOverlapErrors({ inputFolders: ["d:/media"], outputFolder: "D:\\Media\\Out" })).toEqual(["Output folder is inside a watch folder."]);
    expect(folderOverlapErrors({ inputFolders: ["d:\\media\\", "D:/Media"], outputFolder: "D:\\Media", processedFolder: "d:/media/done" })).toEqual([
      "Output folder matches a watch folder.",
      "Processed folder is inside a watch folder.",
    ]);
    expect(folderOverlapErrors({ inputFolders: ["/in"], outputFolder: "  " })).toEqual([]);
  });
});

describe("validation", () => {
  it("lists run errors in order", () => {
    const w = createDefaultWatch("pictures");
    w.name = " ";
    (w.output.plan as { outputFormats: string[] }).outputFormats = [];
    w.onSuccess = { sourceAction: "delete" };
    expect(validateWatchForRun(w).errors).toEqual([
      "Name a watch so you can find it later.",
      "Pick at least one folder to watch.",
      "Pick an output folder.",
      "Choose at least one output format.",
      "Confirm that successful converts may delete the source files.",
    ]);
    const move = readyWatch((x) => (x.onSuccess = { sourceAction: "move", processedFolder: "/in/done" }));
    expect(validateWatchForRun(move).errors).toEqual(["Processed folder is inside a watch folder."]);
    // The processed folder counts only with "move".
    expect(validateWatchForRun(readyWatch((x) => (x.onSuccess = { sourceAction: "leave", processedFolder: "/in/done" }))).canEnable).toBe(true);
  });

  it.each([
    ["a 30 s interval runs by hand but cannot be enabled", (w: Watch) => (w.triggers.intervalMs = 30_000), true, ["Interval must be at least 1 minute."]],
    ["no trigger", (w: Watch) => (w.triggers.onNewFiles = false), true, ["Turn on folder watching or an interval before enabling."]],
    ["quiet hours 7:00", (w: Watch) => (w.triggers.quietHours = { start: "7:00", end: "22:00" }), true, ["Quiet hours must use HH:mm local time."]],
    ["quiet hours with blanks", (w: Watch) => (w.triggers.quietHours = { start: " 07:00 ", end: "22:00" }), true, []],
    ["an hourly interval only", (w: Watch) => ((w.triggers.onNewFiles = false), (w.triggers.intervalMs = 3_600_000)), true, []],
  ])("%s", (_, patch, runs, enableErrors) => {
    const w = readyWatch(patch);
    expect(validateWatchForRun(w).canEnable).toBe(runs);
    expect(validateWatchForEnable(w).errors).toEqual(enableErrors);
  });
});
