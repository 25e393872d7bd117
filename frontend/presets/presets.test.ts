import { describe, expect, it } from "vitest";
import { installMockHost } from "../host/testing";
import { presetOf, validSettings, videoTarget } from "./fixtures";
import {
  checkAudioNativeEncoding,
  exportOperationPreset,
  listOperationPresets,
  normalizePresetSettings,
  parsePresetFileText,
  PRESET_OPERATIONS,
  readPresetFile,
  saveOperationPreset,
  validatePreset,
  validatePresetFile,
  type OperationPreset,
  type PresetOperation,
} from "./presets";

type Settings = Record<string, any>;
const withSettings = (op: PresetOperation, change: (s: Settings) => void) => {
  const p = presetOf(op);
  change(p.settings as Settings);
  return p;
};

describe("operation settings schemas", () => {
  it.each(PRESET_OPERATIONS)("accepts valid %s settings, with keys sorted", (op) => {
    const out = validatePreset(presetOf(op));
    expect(out.settings).toEqual(validSettings[op]);
    expect(Object.keys(out.settings)).toEqual(Object.keys(validSettings[op]).sort());
  });

  // Each row: a change to a valid preset and the first message it must give, in the checker's order.
  const rows: [PresetOperation, string, (s: Settings) => void, string][] = [
    ["audio.convert", "empty formats", (s) => (s.outputFormats = []), "settings.outputFormats has an invalid collection."],
    ["audio.convert", "unknown format", (s) => (s.outputFormats = ["mp3", "xyz"]), "settings.outputFormats[1] has an unsupported value."],
    ["audio.convert", "quality 11", (s) => (s.outputQuality = 11), "settings.outputQuality is out of range."],
    ["audio.convert", "quality 2.5", (s) => (s.outputQuality = 2.5), "settings.outputQuality is out of range."],
    ["audio.convert", "LUFS 0 passes, 0.5 fails", (s) => (s.loudnessTargetLufs = 0.5), "settings.loudnessTargetLufs is out of range."],
    ["audio.convert", "soundfont a number", (s) => (s.selectedSoundfontId = 3), "settings.selectedSoundfontId has an invalid value."],
    ["audio.convert", "encoding not an object", (s) => (s.outputEncodingByFormat = []), "settings.outputEncodingByFormat must be an object."],
    ["audio.convert", "encoding entry field missing", (s) => delete s.outputEncodingByFormat.mp3.directValue, "settings.outputEncodingByFormat.mp3.directValue is required."],
    ["audio.convert", "workflow extra field", (s) => (s.workflow.extra = 1), "settings.workflow.extra is unsupported."],
    ["audio.convert", "workflow cpu 5", (s) => (s.workflow.convertWorkerCpuPercent = 5), "settings.workflow.convertWorkerCpuPercent is out of range."],
    ["audio.convert", "preserveStructure a string", (s) => (s.preserveStructure = "yes"), "settings.preserveStructure must be a boolean."],
    ["audio.rip", "template not text", (s) => (s.folderTemplate = 1), "settings.folderTemplate must be a string."],
    ["audio.rip", "template too long", (s) => (s.fileTemplate = "x".repeat(4097)), "settings.fileTemplate is too long."],
    ["audio.rip", "unknown playlist", (s) => (s.playlistFormats = ["xspf"]), "settings.playlistFormats[0] has an unsupported value."],
    ["audio.metadata", "ops missing one", (s) => delete s.opsConfig.numbering, "settings.opsConfig.numbering is required."],
    ["audio.metadata", "padTo 21", (s) => (s.opsConfig.numbering.padTo = 21), "settings.opsConfig.numbering.padTo is out of range."],
    ["audio.metadata", "oggCodec other", (s) => (s.oggCodec = "flac"), "settings.oggCodec has an unsupported value."],
    ["audio.migrate", "format other", (s) => (s.outputFormat = "mp4"), "settings.outputFormat has an unsupported value."],
    ["pictures.convert", "empty formats", (s) => (s.outputFormats = []), "settings.outputFormats has an invalid collection."],
    ["pictures.compress", "advanced missing resize (reported before the extra field)", (s) => { delete s.advanced.resize; s.advanced.zzz = 1; }, "settings.advanced.resize is required."],
    ["pictures.optimize-web", "tuning value a flag", (s) => (s.advanced.qualityByFormat.webp.advanced.webp.effort = true), "settings.advanced.qualityByFormat.webp.advanced.webp.effort has an invalid value."],
    ["pictures.convert", "watermark opacity 2", (s) => (s.advanced.watermark.opacity = 2), "settings.advanced.watermark.opacity is out of range."],
    ["pictures.convert", "resize width 0", (s) => (s.advanced.resize.width = 0), "settings.advanced.resize.width is out of range."],
    ["pictures.icons", "unknown density", (s) => (s.androidOpts.densities = ["ldpi"]), "settings.androidOpts.densities[0] has an unsupported value."],
    ["video.convert", "target without trim", (s) => delete s.outputTargets[0].trim, "settings.outputTargets[0].trim is required."],
    ["video.convert", "target with notes", (s) => (s.outputTargets[0].notes = "x"), "settings.outputTargets[0].notes is unsupported."],
    ["video.compress", "no targets", (s) => (s.outputTargets = []), "settings.outputTargets has an invalid collection."],
    ["video.convert", "channels 65", (s) => (s.outputTargets[0].audio.tracks[0].channels = 65), "settings.outputTargets[0].audio.tracks[0].channels is out of range."],
    ["video.convert", "burn-in opacity 2", (s) => (s.outputTargets[0].subtitles.tracks[0].burnInStyle.backgroundOpacity = 2), "settings.outputTargets[0].subtitles.tracks[0].burnInStyle.backgroundOpacity is out of range."],
    ["video.thumbnails", "count 257", (s) => (s.count = 257), "settings.count is out of range."],
    ["video.clip", "fps 0", (s) => (s.fps = 0), "settings.fps is out of range."],
    ["video.streams", "negative index", (s) => (s.streamIndex = -1), "settings.streamIndex is out of range."],
    ["cleanup.discover", "categories not an object", (s) => (s.categories = null), "settings.categories must be an object."],
    ["cleanup.rename", "template extra", (s) => (s.template.caseFold = true), "settings.template.caseFold is unsupported."],
    ["cleanup.loudness", "LUFS above -5", (s) => (s.targetLufs = -4), "settings.targetLufs is out of range."],
    ["cleanup.metadata", "floor above 1", (s) => (s.confidenceFloor = 1.1), "settings.confidenceFloor is out of range."],
    ["cleanup.pictures", "unknown layout", (s) => (s.layout = "by_date"), "settings.layout has an unsupported value."],
  ];
  it.each(rows)("%s: %s", (op, _what, change, message) => {
    expect(() => validatePreset(withSettings(op, change))).toThrow(message);
  });

  it.each<[PresetOperation, (s: Settings) => void]>([
    ["audio.convert", (s) => (s.loudnessTargetLufs = 0)],
    ["audio.convert", (s) => delete s.workflow],
    ["audio.metadata", (s) => (s.oggCodec = "opus")],
    ["pictures.convert", (s) => (s.advanced.watermark.source = { kind: "text", text: "(c)" })],
    ["video.convert", (s) => (s.outputTargets[0].trim.segments = [{ startSeconds: 0, endSeconds: 2 }])],
  ])("accepts optional and boundary values of %s", (op, change) => {
    expect(() => validatePreset(withSettings(op, change))).not.toThrow();
  });
});

describe("cross-field rules", () => {
  it.each<[string, boolean, number, string, number, string | null]>([
    ["mp3", true, 9, "vbr", 7, null],
    ["mp3", true, 100, "cbr", 7, "Unsupported native encoder value."],
    ["mp3", true, 128, "cbr", 7, null],
    ["opus", false, 0, "vbr", 7, "Unsupported rate control for this format."],
    ["flac", false, 0, "cbr", 7, "Unsupported rate control for this format."],
    ["ogg-vorbis", false, 0, "vbr", 2.5, null],
    ["flac", false, 0, "vbr", 2.5, "Unsupported encoder quality increment."],
    ["wav", true, 1, "vbr", 5, "This format does not support a direct encoding value."],
    ["xyz", false, 0, "vbr", 5, "Unsupported encoding format."],
    ["m4a-aac", true, 0.3, "vbr", 5, null],
    ["m4a-aac", true, 0.35, "vbr", 5, "Unsupported native encoder value."],
    ["ogg-vorbis", true, -0.7, "vbr", 5, null],
    ["ac3", true, 100, "cbr", 5, "Unsupported native encoder value."],
    ["mp3", true, 1, "abr", 5, "Invalid native encoding settings."],
    ["mp3", true, 1, "vbr", 0, "Invalid native encoding settings."],
  ])("%s direct=%s value %s %s quality %s", (format, useDirectValue, directValue, rateControl, qualityLevel, message) => {
    const check = () => checkAudioNativeEncoding(format, { rateControl, useDirectValue, qualityLevel, directValue });
    if (message) expect(check).toThrow(message);
    else expect(check).not.toThrow();
  });

  it.each<[PresetOperation, (s: Settings) => void, string]>([
    ["video.clip", (s) => (s.end = s.start), "Clip end must follow its start."],
    ["audio.rip", (s) => (s.playlistFormats = ["cue", "cue"]), "Preset selections must be unique."],
    ["pictures.icons", (s) => (s.targets = ["ios", "ios"]), "Preset selections must be unique."],
    ["video.convert", (s) => s.outputTargets.push({ ...videoTarget() }), "Video target IDs must be unique."],
    // The schema is checked before the cross rules.
    ["video.clip", (s) => Object.assign(s, { end: 1, fps: 0 }), "settings.fps is out of range."],
  ])("%s", (op, change, message) => {
    expect(() => validatePreset(withSettings(op, change))).toThrow(message);
  });
});

describe("normalisation", () => {
  const nest = (levels: number): unknown => (levels === 0 ? 1 : { a: nest(levels - 1) });
  it.each<[string, unknown, string]>([
    ["a key ending in token", { x: { apiToken: "a" } }, "Preset settings cannot contain apiToken."],
    ["PASSWORD in capitals", [{ DB_PASSWORD: 1 }], "Preset settings cannot contain DB_PASSWORD."],
    ["outputpath in any case", { OutputPath: "/x" }, "Preset settings cannot contain OutputPath."],
    ["__proto__ from parsed JSON", JSON.parse('{"__proto__": {}}'), "Preset settings cannot contain __proto__."],
    ["a list of 257", { l: new Array(257).fill(0) }, "Preset settings must contain finite JSON values."],
    ["NaN", { n: NaN }, "Preset settings must contain finite JSON values."],
    ["undefined", { n: undefined }, "Preset settings must contain finite JSON values."],
    ["17 levels", nest(17), "Preset settings are too deeply nested."],
  ])("refuses %s", (_what, value, message) => {
    expect(() => normalizePresetSettings(value)).toThrow(message);
  });

  it("keeps words that only contain a refused name and sorts keys by code unit", () => {
    expect(normalizePresetSettings({ tokens: 1, b: [{ z: 1, Z: 2 }], secretive: true, a: nest(15) })).toEqual({ a: nest(15), b: [{ Z: 2, z: 1 }], secretive: true, tokens: 1 });
    const clip = validatePreset(presetOf("video.clip", { settings: { start: 1, end: 2, width: 3, fps: 4, format: "gif" } }));
    expect(Object.keys(clip.settings)).toEqual(["end", "format", "fps", "start", "width"]);
  });
});

describe("validatePreset", () => {
  const base = presetOf("video.streams");
  it.each<[string, unknown, string]>([
    ["not an object", [base], "Expected a preset object."],
    ["an extra field (before a bad id)", { ...base, id: "", tags: [] }, "Unknown preset field: tags."],
    ["an id with a slash", { ...base, id: "a/b" }, "Preset ID must be 1-128 letters, numbers, hyphens or underscores."],
    ["an id of 129", { ...base, id: "a".repeat(129) }, "Preset ID must be 1-128 letters, numbers, hyphens or underscores."],
    ["a blank name", { ...base, name: "  " }, "Preset name must be 1-100 characters."],
    ["100 characters after a space", { ...base, name: " " + "n".repeat(100) }, "Preset name must be 1-100 characters."],
    ["a long description", { ...base, description: "d".repeat(1001) }, "Preset description must be at most 1000 characters."],
    ["revision 0", { ...base, revision: 0 }, "Preset revision must be a positive integer."],
    ["revision 1.5", { ...base, revision: 1.5 }, "Preset revision must be a positive integer."],
    ["an unknown tool", { ...base, operation: "video.split" }, "Unsupported preset operation."],
    ["settings a list", { ...base, settings: [] }, "Preset settings must be an object."],
    ["a key of another tool", { ...base, settings: { streamIndex: 1, outputPath: "/x" } }, "Preset contains settings unsupported by this operation."],
    ["midiGain left out", withSettings("audio.convert", (s) => delete s.midiGain), "Preset is missing operation settings."],
    ["over 64 KiB", withSettings("cleanup.discover", (s) => (s.fileFilters.extensions = new Array(256).fill("é".repeat(200)))), "Preset is larger than 64 KiB."],
  ])("refuses %s", (_what, value, message) => {
    expect(() => validatePreset(value)).toThrow(message);
  });

  it("stores the name trimmed and the fields in their order", () => {
    const out = validatePreset({ settings: { streamIndex: 2 }, operation: "video.streams", revision: 3, description: "d", name: "  Two  ", id: "x_1" });
    expect(JSON.stringify(out)).toBe('{"id":"x_1","name":"Two","description":"d","revision":3,"operation":"video.streams","settings":{"streamIndex":2}}');
  });
});

describe("preset files", () => {
  const file = (presets: unknown[], extra: Record<string, unknown> = {}) => ({ kind: "vorn-suite-presets", schemaVersion: 1, presets, ...extra });
  const mixed = [presetOf("video.clip"), presetOf("audio.convert"), presetOf("cleanup.pictures")];

  it("round-trips through its text, presets of any tools mixed", () => {
    const doc = validatePresetFile(file(mixed));
    expect(parsePresetFileText(JSON.stringify(doc))).toEqual(doc.presets);
    expect(doc.presets.map((p) => p.operation)).toEqual(["video.clip", "audio.convert", "cleanup.pictures"]);
  });

  it.each<[string, unknown, string]>([
    ["a string version", file([], { schemaVersion: "1" }), "Unsupported preset file. Expected Vorn Suite presets version 1."],
    ["another kind", { ...file([]), kind: "presets" }, "Unsupported preset file. Expected Vorn Suite presets version 1."],
    ["a fourth field", file([], { note: "x" }), "Preset file contains unsupported fields."],
    ["1001 presets", file(new Array(1001).fill(0)), "A preset file can contain at most 1000 presets."],
    ["a bad preset", file([presetOf("video.streams", { revision: 0 })]), "Preset revision must be a positive integer."],
    ["duplicate ids", file([presetOf("video.streams"), presetOf("video.streams", { name: "Other" })]), "Preset file contains duplicate IDs."],
    ["a template climbing out", file([withSettings("audio.rip", (s) => (s.folderTemplate = "{artist}/../../.config"))]), "Preset file contains a path that leaves its folder."],
    ["a watermark path climbing out", file([withSettings("pictures.convert", (s) => (s.advanced.watermark.source = { kind: "image", path: "C:\\Pics\\..\\..\\x.png" }))]), "Preset file contains a path that leaves its folder."],
    ["an absolute template", file([withSettings("cleanup.rename", (s) => (s.template.folderTemplate = "/etc/{artist}"))]), "Preset file contains an output template with an absolute path."],
  ])("refuses %s", (_what, value, message) => {
    expect(() => validatePresetFile(value)).toThrow(message);
  });

  it("refuses damaged or oversized text with its sentence", () => {
    expect(() => parsePresetFileText('{"kind": "vorn-suite-presets",')).toThrow(/JSON|Unexpected|Expected/);
    expect(() => parsePresetFileText(" ".repeat(1_048_577))).toThrow("Preset file exceeds 1 MiB.");
  });
});

describe("the preset library from the page", () => {
  const stored = presetOf("video.streams");

  it("lists, saves and exports through preset_library", async () => {
    const host = installMockHost({ desktop: true });
    host.handle("preset_library", (args) => {
      const request = args.request as { action: string; preset?: OperationPreset };
      if (request.action === "list") return { presets: [stored] };
      if (request.action === "save") return { preset: request.preset };
      return { exported: true };
    });
    host.handle("plugin:dialog|save", () => "/home/u/p-video-streams.vornpreset.json");
    await expect(listOperationPresets()).resolves.toEqual([stored]);
    await expect(saveOperationPreset({ ...stored, name: " Spaced " })).resolves.toEqual({ ...stored, name: "Spaced" });
    await expect(exportOperationPreset(stored)).resolves.toBe(true);
    const [dialog] = host.callsOf("plugin:dialog|save");
    expect(dialog.args.options).toMatchObject({ title: "Export preset", defaultPath: "p-video-streams.vornpreset.json", filters: [{ name: "Vorn preset", extensions: ["json"] }] });
    expect(host.callsOf("preset_library").map((c) => c.args.request)).toEqual([
      { action: "list" },
      { action: "save", preset: { ...stored, name: "Spaced" } },
      { action: "export", filePath: "/home/u/p-video-streams.vornpreset.json", preset: stored },
    ]);
  });

  it("fails on a bad listed preset, an unconfirmed export and the library's own sentence", async () => {
    const host = installMockHost({ desktop: true });
    host.handle("preset_library", (args) => {
      const action = (args.request as { action: string }).action;
      if (action === "list") return { presets: [stored, { ...stored, id: "" }] };
      if (action === "save") throw "Preset name must be 1-100 characters.";
      return { exported: "yes" };
    });
    host.handle("plugin:dialog|save", () => "/tmp/x.json");
    await expect(listOperationPresets()).rejects.toThrow("Preset ID must be 1-128 letters, numbers, hyphens or underscores.");
    await expect(saveOperationPreset(stored)).rejects.toThrow("Preset name must be 1-100 characters.");
    await expect(exportOperationPreset(stored)).rejects.toThrow("Preset export was not confirmed.");
    host.handle("plugin:dialog|save", () => null);
    await expect(exportOperationPreset(stored)).resolves.toBe(false);
  });

  it("says the desktop app is needed outside it, before sending", async () => {
    const host = installMockHost({ desktop: false });
    await expect(listOperationPresets()).rejects.toThrow("Saved presets require the desktop app.");
    await expect(saveOperationPreset(stored)).rejects.toThrow("Saving presets requires the desktop app.");
    await expect(exportOperationPreset(stored)).rejects.toThrow("Preset files require the desktop app.");
    expect(host.calls).toEqual([]);
  });

  it("reads a chosen file in the page, refusing an oversized one before reading it", async () => {
    const host = installMockHost({ desktop: true });
    let size = 100;
    host.handle("plugin:dialog|open", () => "/home/u/in.json");
    host.handle("plugin:fs|stat", () => ({ isFile: true, isDirectory: false, size }));
    host.handle("plugin:fs|read_text_file", () => JSON.stringify({ kind: "vorn-suite-presets", schemaVersion: 1, presets: [stored] }));
    await expect(readPresetFile()).resolves.toEqual([stored]);
    expect(host.callsOf("plugin:dialog|open")[0].args.options).toMatchObject({ title: "Import presets", filters: [{ name: "Vorn presets", extensions: ["json"] }] });
    size = 1_048_577;
    await expect(readPresetFile()).rejects.toThrow("Preset file exceeds 1 MiB.");
    expect(host.callsOf("plugin:fs|read_text_file")).toHaveLength(1);
    host.handle("plugin:dialog|open", () => ["/a.json", "/b.json"]);
    await expect(readPresetFile()).resolves.toBeNull();
  });
});
