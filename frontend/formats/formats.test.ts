// The page's formats tables (generated from config/formats.json) against the reviewed copy that the
// shell's and the Explorer library's tables are held to as well.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import * as F from "./formats.generated";

type GoldenFormat = { id: string; label: string; menuTitle: string; extension: string; inputs?: string[] };
type GoldenModule = {
  kind: string;
  mediaType: string;
  engine: string;
  extensions: string[];
  formats: GoldenFormat[];
  inputGroups?: { id: string; label: string; extensions: string[] }[];
  defaultOutputs?: string[];
  rawFormats?: string[];
  codecs?: { id: string; label: string }[];
};
type Golden = { menu: string[][]; modules: Record<string, GoldenModule>; preview: Record<string, string[]>; byContent: { extensions: string[] } };

const golden = JSON.parse(readFileSync(resolve(__dirname, "../../tests/tools/formats.golden.json"), "utf8")) as Golden;
const { audio, pictures, video } = golden.modules;
const ids = (m: GoldenModule) => m.formats.map((f) => f.id);
const record = (m: GoldenModule, key: "label" | "extension") => Object.fromEntries(m.formats.map((f) => [f.id, f[key]]));

describe("formats tables", () => {
  it("hold the reviewed menu, extension lists and per-module formats", () => {
    expect(F.SHIPPED_CONVERT_OUTPUTS.map((o) => [o.module, o.kind, o.id, o.title])).toEqual(golden.menu.filter((row) => row[2] !== ""));
    expect(F.FORMAT_MODULES).toEqual(Object.keys(golden.modules));
    expect(F.MODULE_EXTENSIONS).toEqual(Object.fromEntries(Object.entries(golden.modules).map(([id, m]) => [id, m.extensions])));
    expect(F.MODULE_MEDIA_TYPES).toEqual(Object.fromEntries(Object.entries(golden.modules).map(([id, m]) => [id, m.mediaType])));
    expect(F.MODULE_ENGINES).toEqual(Object.fromEntries(Object.entries(golden.modules).map(([id, m]) => [id, m.engine])));

    expect([F.AUDIO_OUTPUT_FORMATS, F.AUDIO_OUTPUT_FORMAT_LABELS, F.AUDIO_OUTPUT_EXTENSIONS]).toEqual([ids(audio), record(audio, "label"), record(audio, "extension")]);
    expect([F.PICTURE_FORMATS, F.PICTURE_FORMAT_LABELS, F.PICTURE_FORMAT_EXTENSIONS]).toEqual([ids(pictures), record(pictures, "label"), record(pictures, "extension")]);
    expect([F.VIDEO_CONTAINERS, F.VIDEO_CONTAINER_LABELS, F.VIDEO_CONTAINER_EXTENSIONS]).toEqual([ids(video), record(video, "label"), record(video, "extension")]);
    expect(F.VIDEO_EXTENSIONS).toEqual(video.extensions);
    expect(F.VIDEO_CODECS).toEqual(video.codecs!.map((c) => c.id));
    expect(F.VIDEO_CODEC_LABELS).toEqual(Object.fromEntries(video.codecs!.map((c) => [c.id, c.label])));
  });

  it("hold the audio input groups with dotted extensions, and the pictures' extension map", () => {
    expect(F.AUDIO_INPUT_GROUPS).toEqual(audio.inputGroups!.map((g) => g.id));
    expect(F.AUDIO_INPUT_GROUP_LABELS).toEqual(Object.fromEntries(audio.inputGroups!.map((g) => [g.id, g.label])));
    expect(F.AUDIO_INPUT_GROUP_EXTENSIONS).toEqual(Object.fromEntries(audio.inputGroups!.map((g) => [g.id, g.extensions.map((e) => `.${e}`)])));

    const extensionFormats = Object.fromEntries([
      ...pictures.formats.flatMap((f) => (f.inputs ?? []).map((e) => [e, f.id])),
      ...pictures.rawFormats!.map((r) => [r, r]),
    ]);
    expect(F.PICTURE_EXTENSION_FORMATS).toEqual(extensionFormats);
    // Every extension the module takes in is read as a format, in the module's own order.
    expect(Object.keys(F.PICTURE_EXTENSION_FORMATS)).toEqual(pictures.extensions);
    expect(F.PICTURE_RAW_FORMATS).toEqual(pictures.rawFormats);
    expect(F.PICTURE_OUTPUT_FORMATS).toEqual(pictures.defaultOutputs);
  });

  it("hold the preview kinds and the engine-rendered previews", () => {
    expect(F.PREVIEW_MEDIA_EXTENSIONS).toEqual({ audio: golden.preview.audio, video: golden.preview.video, image: golden.preview.image });
    expect(F.PREVIEW_FALLBACK_EXTENSION_LIST).toEqual(golden.preview.fallback);
    expect(F.CONTENT_JUDGED_EXTENSIONS).toEqual(golden.byContent.extensions);
  });
});
