import { describe, expect, it } from "vitest";
import { translate, translateEn } from "../../services/i18n";
import { createDefaultWatch, type VideoWatchPlan, type Watch } from "../model";
import {
  conflictOf,
  enableButtonLabel,
  footerHint,
  intervalMsFromEntry,
  offeredWatchModules,
  triggerSummary,
  watchListEntries,
  withAddedFolders,
  withConflict,
  withInterval,
  withModule,
  withQuietHours,
} from "./editor-state";
import { watchdogMessage } from "./messages";
import { pictureAdvancedOf, withPictureAdvanced } from "../../modules/pictures/watch-controls";
import { withDuplicatedTarget, withoutTarget } from "../../modules/video/watch-controls";

const t = translateEn;
const same = (text: string) => text;

function watchWith(change: (w: Watch) => Watch = (w) => w, module: Watch["module"] = "audio"): Watch {
  return change(createDefaultWatch(module, "2026-01-01T00:00:00.000Z"));
}
const folders = (...list: string[]) => (w: Watch) => ({ ...w, input: { ...w.input, folders: list } });
const existing = (w: Watch): Watch => ({ ...w, existingFilesPolicy: "convert-existing" });

describe("the enable button and the footer hint", () => {
  it.each([
    ["an enabled watch", watchWith((w) => ({ ...w, enabled: true })), true, null, "Stop watching"],
    ["a watch not ready", watchWith(), false, null, "Start watching"],
    ["new-only, blank folders not counted", watchWith(folders("/a", " ", "/b")), true, null, "Start watching 2 folders: only new files"],
    ["new-only, one folder", watchWith(folders("/a")), true, null, "Start watching 1 folder: only new files"],
    ["convert-existing before counting", watchWith((w) => existing(folders("/a")(w))), true, null, "Start watching 1 folder: convert files already there once"],
    ["convert-existing counted", watchWith((w) => existing(folders("/a", "/b")(w))), true, 12, "Start watching 2 folders: convert 12 files already there"],
    ["convert-existing, one file", watchWith((w) => existing(folders("/a")(w))), true, 1, "Start watching 1 folder: convert 1 file already there"],
  ])("%s", (_, watch, ready, count, label) => {
    expect(enableButtonLabel(t, watch, ready, count)).toBe(label);
  });

  it("names the first error, the count against the fixed per-run limit, or nothing", () => {
    const counted = watchWith((w) => ({ ...existing(w), maxFilesPerRun: 5 }));
    expect(footerHint(t, counted, ["Pick an output folder.", "Pick at least one folder to watch."], 12, same)).toBe("Pick an output folder.");
    expect(footerHint(t, counted, [], 12, same)).toBe("This will convert 12 matching files now (at most 2000 per run). Click Start watching again to continue.");
    expect(footerHint(t, counted, [], 1, same)).toMatch(/^This will convert 1 matching file now/);
    expect(footerHint(t, counted, [], null, same)).toBeNull();
    expect(footerHint(t, { ...counted, enabled: true }, ["Pick an output folder."], 12, same)).toBeNull();
  });

  it("reads the pieces in the user's language", () => {
    const de = (key: Parameters<typeof translateEn>[0], values?: Parameters<typeof translateEn>[1]) => translate("de", key, values);
    expect(enableButtonLabel(de, watchWith((w) => existing(folders("/a")(w))), true, 3)).toBe("1 Ordner überwachen: 3 Dateien umwandeln, die schon da sind");
  });
});

describe("the list", () => {
  it.each([
    [{ onNewFiles: true, intervalMs: null }, "folder"],
    [{ onNewFiles: false, intervalMs: 900_000 }, "interval"],
    [{ onNewFiles: true, intervalMs: 60_000 }, "folder + interval"],
    [{ onNewFiles: false, intervalMs: 0 }, "no trigger"],
  ])("summarises the triggers %j as %s", (triggers, text) => {
    expect(triggerSummary(t, watchWith((w) => ({ ...w, triggers: { ...w.triggers, ...triggers } })))).toBe(text);
  });

  it("puts an unsaved working copy first and leaves a saved one in its place", () => {
    const [a, b, draft] = [watchWith(), watchWith(), watchWith()];
    expect(watchListEntries([a, b], draft).map((e) => [e.watch.id, e.unsaved])).toEqual([
      [draft.id, true],
      [a.id, false],
      [b.id, false],
    ]);
    expect(watchListEntries([a, b], { ...b, name: "edited" }).map((e) => e.watch.id)).toEqual([a.id, b.id]);
  });

  it("offers audio, pictures and video in this order, only those switched on", () => {
    expect(offeredWatchModules(["video", "cleanup", "audio"])).toEqual(["audio", "video"]);
  });
});

describe("edits of the working copy", () => {
  it("a module switch takes the new module's full format list and default plan; the same module changes nothing", () => {
    const audio = watchWith((w) => ({ ...w, input: { ...w.input, includeFormats: ["wav"] } }));
    const pictures = withModule(audio, "pictures");
    expect(pictures.input.includeFormats).toHaveLength(26);
    expect(pictures.output.plan).toMatchObject({ outputFormats: ["webp"] });
    expect(audio.input.includeFormats).toEqual(["wav"]);
    expect(withModule(audio, "audio")).toBe(audio);
    expect(withModule(audio, "video").input.includeFormats).toHaveLength(12);
  });

  it("appends picked folders and drops exact duplicates", () => {
    expect(withAddedFolders(watchWith(folders("/a")), ["/b", "/a", "/b", "/A"]).input.folders).toEqual(["/a", "/b", "/A"]);
  });

  it.each([
    [0, 60_000],
    [-3, 60_000],
    ["", 60_000],
    ["abc", 60_000],
    ["5", 300_000],
    [90, 5_400_000],
  ])("an interval entry of %j stores %d ms", (entry, ms) => {
    expect(intervalMsFromEntry(entry)).toBe(ms);
  });

  it("turns the interval and quiet hours on with their proposals and off again", () => {
    const on = withQuietHours(withInterval(watchWith(), true), true);
    expect(on.triggers).toMatchObject({ intervalMs: 900_000, quietHours: { start: "22:00", end: "07:00" } });
    const off = withQuietHours(withInterval(on, false), false);
    expect(off.triggers.intervalMs).toBeNull();
    expect("quietHours" in off.triggers).toBe(false);
  });

  it("sets the conflict policy on the plan, or on every target of a video watch", () => {
    expect(conflictOf(withConflict(watchWith(), "skip"))).toBe("skip");
    const video = watchWith((w) => {
      const plan = w.output.plan as VideoWatchPlan;
      return { ...w, output: { ...w.output, plan: { ...plan, targets: [plan.targets[0], { ...plan.targets[0], id: "second", conflict: "ask" }] } } };
    }, "video");
    const renamed = withConflict(video, "rename");
    expect((renamed.output.plan as VideoWatchPlan).targets.map((target) => target.conflict)).toEqual(["rename", "rename"]);
    expect(conflictOf(renamed)).toBe("rename");
  });
});

describe("the plan editors' records", () => {
  it("the pictures card reads the plan and writes the folder layout to the output, 'ask' as 'rename'", () => {
    const watch = watchWith(undefined, "pictures");
    const advanced = pictureAdvancedOf(watch.output);
    expect(advanced).toMatchObject({ conflict: "overwrite", preserveStructure: true, qualityByFormat: { webp: { qualityValue: 85 } } });
    const next = withPictureAdvanced(watch.output, { ...advanced, conflict: "ask", preserveStructure: false, autoRotate: false });
    expect(next.preserveStructure).toBe(false);
    expect(next.plan).toMatchObject({ onConflict: "rename", autoRotate: false });
    expect(next.plan).not.toHaveProperty("conflict");
    expect(next.plan).not.toHaveProperty("preserveStructure");
  });

  it("a duplicated video target gets a new id and ' copy'; the last target cannot be removed", () => {
    const targets = (watchWith(undefined, "video").output.plan as VideoWatchPlan).targets as unknown as Parameters<typeof withoutTarget>[0];
    const two = withDuplicatedTarget(targets, "default");
    expect(two.targets.map((x) => x.label)).toEqual(["MP4 (H.264)", "MP4 (H.264) copy"]);
    expect(two.active).toBe(two.targets[1].id);
    expect(two.targets[1].id).not.toBe("default");
    expect(withoutTarget(two.targets, "default")).toEqual({ targets: [two.targets[1]], active: two.targets[1].id });
    expect(withoutTarget(targets, "default").targets).toBe(targets);
  });
});

describe("the Watchdog's sentences on screen", () => {
  const fr = (key: Parameters<typeof translateEn>[0], values?: Parameters<typeof translateEn>[1]) => translate("fr", key, values);
  it.each([
    ["Pick an output folder.", "Choisissez un dossier de sortie."],
    ["Watchdog could not open its saved files: disk full", "Le module Surveillance n’a pas pu ouvrir ses fichiers enregistrés : disk full"],
    ["Waiting: Audio Convert", "En attente : Audio Convert"],
    ["3 files failed conversion. 1 successful conversion could not complete the source cleanup action.", "3 fichiers n’ont pas pu être convertis. 1 conversion réussie n’a pas pu terminer l’action sur le fichier source."],
    ["1 file failed conversion. 2 files clashed with another source's output.", "1 fichier n’a pas pu être converti. 2 fichiers sont entrés en conflit avec la sortie d’une autre source."],
    ["ffmpeg exited with code 1", "ffmpeg exited with code 1"],
    ["The Pictures engine is not available.", "Le moteur « Images » n’est pas disponible."],
    // A record written before the engines were named this way.
    ["Video sidecar is not available.", "Le moteur « Vidéo » n’est pas disponible."],
    ["The Telex engine is not available.", "The Telex engine is not available."],
  ])("%s", (text, shown) => {
    expect(watchdogMessage(fr, text)).toBe(shown);
  });
});
