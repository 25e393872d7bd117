import { describe, expect, it } from "vitest";
import { buildRipPlanTracks, chooseCover, cleanOutputFormats, coverUrlAllowed, resultTitle, RIP_CANCELLED, toggleFormat, toggleTitle, type DiscMatch, type DiscToc } from "./rip-model";

describe("rip formats", () => {
  it.each([
    [["FLAC", "alac", "tape"], ["flac", "m4a-alac"]],
    [["tape", 3], ["flac"]],
    ["not a list", ["flac"]],
    [["mp3", "flac", "mp3"], ["flac", "mp3"]],
  ])("cleans %j to %j", (stored, cleaned) => expect(cleanOutputFormats(stored)).toEqual(cleaned));

  it("adds formats in the table's order and removes chosen ones", () => {
    const two = toggleFormat(["flac"], "mp3");
    expect(two).toEqual(["flac", "mp3"]);
    expect(toggleFormat(two, "wav")).toEqual(["wav", "flac", "mp3"]);
    expect(toggleFormat(two, "flac")).toEqual(["mp3"]);
    expect(toggleTitle([1, 7], 3)).toEqual([1, 3, 7]);
    expect(toggleTitle([1, 3, 7], 3)).toEqual([1, 7]);
  });
});

describe("plan tracks", () => {
  const toc: DiscToc = {
    mbDiscId: "x",
    tracks: [
      ...Array.from({ length: 11 }, (_, i) => ({ number: i + 1, isDataTrack: false, ...(i === 4 ? { cdText: { title: "Text Five", performer: "Text Artist" } } : {}) })),
      { number: 12, isDataTrack: true },
    ],
  };
  const match = (tracks: DiscMatch["tracks"]): DiscMatch => ({ title: "Album", artist: "Band", year: "2001", tracks });

  it("leaves out the data track and counts only audio tracks", () => {
    const plan = buildRipPlanTracks(match(Array.from({ length: 11 }, (_, i) => ({ number: i + 1, title: `T${i + 1}` }))), toc);
    expect(plan).toHaveLength(11);
    expect(plan.every((t) => t.trackTotal === 11 && t.album === "Album" && t.year === "2001" && t.artist === "Band")).toBe(true);
  });

  it("takes a missing track's title by position, then from CD-Text, then a default name", () => {
    const numbered = Array.from({ length: 11 }, (_, i) => ({ number: i + 1, title: `T${i + 1}` })).filter((t) => t.number !== 5);
    // By position: the fifth entry of the match (which is track 6's).
    expect(buildRipPlanTracks(match(numbered), toc)[4].title).toBe("T6");
    // A match too short: the disc's CD-Text, else "Track N".
    const short = match([{ number: 1, title: "One" }]);
    const plan = buildRipPlanTracks(short, toc);
    expect(plan[4]).toMatchObject({ title: "Text Five", artist: "Text Artist" });
    expect(plan[5].title).toBe("Track 6");
  });
});

describe("covers", () => {
  it.each([
    ["https://coverartarchive.org/release/1/front.jpg", true],
    ["https://ia800000.us.archive.org/1/items/x.jpg", true],
    ["https://i.discogs.com/a.jpg", true],
    ["http://coverartarchive.org/release/1/front.jpg", false],
    ["https://coverartarchive.org.evil.example/a.jpg", false],
    ["https://user@coverartarchive.org/a.jpg", false],
    ["https://notdiscogs.com/a.jpg", false],
    ["not a url", false],
  ])("%s allowed: %s", (url, allowed) => expect(coverUrlAllowed(url)).toBe(allowed));

  it("chooses the front image, else the first", () => {
    const a = { url: "https://coverartarchive.org/a", isFront: false };
    const b = { url: "https://coverartarchive.org/b", isFront: true };
    expect(chooseCover({ tracks: [], coverArt: [a, b] })).toBe(b);
    expect(chooseCover({ tracks: [], coverArt: [a] })).toBe(a);
    expect(chooseCover({ tracks: [] })).toBeNull();
  });
});

describe("result title", () => {
  it("says all done only when nothing failed and nothing went wrong", () => {
    expect(resultTitle(0, null)).toBe("All done!");
    expect(resultTitle(2, null)).toBe("Done - with some issues");
    expect(resultTitle(0, RIP_CANCELLED)).toBe("Rip cancelled");
    expect(resultTitle(0, "The drive could not be opened.")).toBe("Rip failed");
  });
});
