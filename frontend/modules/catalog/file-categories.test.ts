// The catalog's media categories against config/formats.json, read here on its own: every extension a
// converting module takes in, and every one the preview shows, is in the category of its media kind
// (the first module's where two modules share it), and the categories hold nothing else. Extensions
// only a file's bytes can tell stay out, so program text named .ts is not indexed as video.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { ARCHIVE_KIND_EXTENSIONS } from "./archive/archive-screen";
import { CATALOG_FILE_CATEGORIES, DEFAULT_CATALOG_FILE_FILTER } from "./scan";
import { kindOfPath } from "./tools";

type Vocabulary = {
  modules: { id: string; mediaType?: string; extensions: string[] }[];
  preview: Record<"audio" | "video" | "image", string[]>;
  byContent: { extensions: string[] };
};
const vocabulary = JSON.parse(readFileSync(resolve(__dirname, "../../../config/formats.json"), "utf8")) as Vocabulary;

/** Extension -> media kind as the data file states it. */
function expectedKinds(): Map<string, string> {
  const kinds = new Map<string, string>();
  const byContent = vocabulary.byContent.extensions;
  for (const m of vocabulary.modules) for (const e of m.extensions) if (!kinds.has(e) && !byContent.includes(e)) kinds.set(e, m.mediaType ?? m.id);
  for (const kind of ["audio", "video", "image"] as const)
    for (const e of vocabulary.preview[kind]) if (!kinds.has(e) && !byContent.includes(e)) kinds.set(e, kind);
  return kinds;
}

const category = (id: string) => [...(CATALOG_FILE_CATEGORIES.find((c) => c.id === id)?.extensions ?? [])];

describe("catalog file categories", () => {
  it("hold exactly the extensions the formats vocabulary gives each media kind", () => {
    const expected = expectedKinds();
    for (const kind of ["audio", "image", "video"]) {
      // The video category also walks .ts and .mts, which the engine keeps only when their bytes are a transport stream.
      const byContent = kind === "video" ? vocabulary.byContent.extensions : [];
      expect(new Set(category(kind)), kind).toEqual(new Set([...[...expected].filter(([, k]) => k === kind).map(([e]) => e), ...byContent]));
      expect(category(kind).length, `${kind} has no repeats`).toBe(new Set(category(kind)).size);
    }
    expect(DEFAULT_CATALOG_FILE_FILTER.extensions).toEqual([...category("audio"), ...category("image"), ...category("video")]);
    expect(ARCHIVE_KIND_EXTENSIONS).toMatchObject({ audio: category("audio"), photos: category("image"), video: category("video") });
  });

  it.each([
    ["a .wave recording", "Take.WAVE", "audio"],
    ["an AIFF-C file", "loop.aifc", "audio"],
    ["a Monkey's Audio file", "album.ape", "audio"],
    ["a Matroska audio file", "mix.mka", "audio"],
    ["an MPEG program stream", "holiday.mpg", "video"],
    ["a camera's raw picture", "IMG_0001.CR2", "image"],
    ["a document", "notes.pdf", "file"],
  ])("tell %s by its extension", (_what, name, kind) => {
    expect(kindOfPath(`/library/${name}`)).toBe(kind);
    const ext = name.split(".").pop()!.toLowerCase();
    expect(["audio", "image", "video"].filter((k) => category(k).includes(ext))).toEqual(kind === "file" ? [] : [kind]);
  });

  it("walks .ts files for video but gives them no kind by their name", () => {
    expect(kindOfPath("/library/index.ts")).toBe("file");
    expect(category("video")).toContain("ts");
  });
});
