import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useLayoutEffect, useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CATALOG_SETTINGS_KEY } from "./settings";
import type { CatalogScanResult, DuplicateCluster } from "./types";

const applyDedupe = vi.fn();
vi.mock("./catalog-engine", async (actual) => ({
  ...(await actual<typeof import("./catalog-engine")>()),
  catalogEngineApi: { applyDedupe: (p: unknown) => applyDedupe(p), catalogMarkApplied: async () => ({}) },
}));
const { DedupeTool } = await import("./cleanup-tools");

const clusters: DuplicateCluster[] = [
  { id: "g1", kind: "audio", strategy: "exact", members: [{ path: "/a/1.wav" }, { path: "/b/1.wav" }] },
  { id: "g2", kind: "image", strategy: "exact", members: [{ path: "/a/2.png" }, { path: "/b/2.png" }] },
];

function renderTool(answers: boolean[]) {
  const questions: string[] = [];
  const ask = async (q: string) => (questions.push(q), answers.shift() ?? false);
  const changed = vi.fn();
  render(<DedupeTool findings={clusters} scanResult={null} onResultChanged={changed} ask={ask} />);
  const decide = (group: string, value: string) => fireEvent.change(screen.getByLabelText(`Decision for duplicate group ${group}`), { target: { value } });
  return { questions, changed, decide };
}

afterEach(() => {
  localStorage.clear();
  applyDedupe.mockReset();
});

describe("the duplicates tool", () => {
  it("names how each group matched and shows a bitrate only for sound and video", () => {
    const groups: DuplicateCluster[] = [
      { id: "a", kind: "audio", strategy: "exact-hash", members: [{ path: "/a/1.mp3", bitrate: 192000 }, { path: "/b/1.mp3", bitrate: 192000 }] },
      { id: "p", kind: "image", strategy: "perceptual-image-hash", members: [{ path: "/a/2.jpg", bitrate: 32481000 }, { path: "/b/2.jpg", bitrate: 32481000 }] },
    ];
    const { container } = render(<DedupeTool findings={groups} scanResult={null} onResultChanged={() => {}} ask={async () => false} />);
    const text = container.textContent ?? "";
    expect(text).toContain("Identical content");
    expect(text).toContain("Looks the same");
    expect(text).not.toMatch(/exact-hash|perceptual-image-hash/);
    expect(text).toContain("192 kbps");
    expect(text).not.toContain("32481 kbps");
  });

  it("lists backup copies with their group as backups: never a file to keep in their place, never sent for removal", async () => {
    applyDedupe.mockResolvedValue({ applied: 1, failed: 0, skipped: 0, irreversibleCount: 0, undoJournalPath: "/j/1" });
    const withBackups: DuplicateCluster[] = [
      { id: "g", kind: "image", strategy: "exact-hash", members: [{ path: "/p/IMG_0006.jpg" }, { path: "/p/IMG_0006 (1).jpg" }], recommendedKeepIndex: 0,
        backupCopies: [{ path: "/saved/one/IMG_0006.jpg" }, { path: "/saved/two/IMG_0006.jpg" }] },
    ];
    const questions: string[] = [];
    const { container } = render(<DedupeTool findings={withBackups} scanResult={null} onResultChanged={() => {}} ask={async (q) => (questions.push(q), true)} />);
    expect(container.querySelectorAll("[data-backup-copy]")).toHaveLength(2);
    expect(container.textContent).toContain("Backup copy: Save files wrote and checked it, so it is never removed or changed.");
    expect(screen.queryByLabelText("Keep /saved/one/IMG_0006.jpg")).toBeNull();
    expect((screen.getByLabelText("Keep /p/IMG_0006.jpg") as HTMLInputElement).checked).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Apply choices" }));
    await waitFor(() => expect(applyDedupe).toHaveBeenCalled());
    expect(questions).toEqual(["Move 1 duplicate file to the trash? This removes them from their current folders."]);
    expect(applyDedupe.mock.calls[0][0].clusters).toEqual([{ id: "g", memberPaths: ["/p/IMG_0006.jpg", "/p/IMG_0006 (1).jpg"] }]);
  });

  it("lists a hard link and a symbolic link to a listed file as links: never a file to keep, never sent for removal", async () => {
    applyDedupe.mockResolvedValue({ applied: 1, failed: 0, skipped: 0, irreversibleCount: 0, undoJournalPath: "/j/1" });
    const withLinks: DuplicateCluster[] = [
      { id: "g", kind: "audio", strategy: "exact-hash", members: [{ path: "/m/01 Song.flac" }, { path: "/phone/song.flac" }], recommendedKeepIndex: 0,
        links: [{ path: "/odd/song.flac", linkKind: "hard link", linkOf: "/m/01 Song.flac" }, { path: "/links/song.flac", linkKind: "symbolic link", linkOf: "/m/01 Song.flac" }] },
    ];
    const questions: string[] = [];
    const { container } = render(<DedupeTool findings={withLinks} scanResult={null} onResultChanged={() => {}} ask={async (q) => (questions.push(q), true)} />);
    expect(container.querySelectorAll('[data-link-of="/m/01 Song.flac"]')).toHaveLength(2);
    expect(container.textContent).toContain("Hard link: another name of /m/01 Song.flac, the same file");
    expect(container.textContent).toContain("Symbolic link to /m/01 Song.flac: not a copy");
    expect(screen.queryByLabelText("Keep /odd/song.flac")).toBeNull();
    expect(screen.queryByLabelText("Keep /links/song.flac")).toBeNull();
    expect(container.textContent).toContain("1 candidate loser(s)");
    fireEvent.click(screen.getByRole("button", { name: "Apply choices" }));
    await waitFor(() => expect(applyDedupe).toHaveBeenCalled());
    expect(questions).toEqual(["Move 1 duplicate file to the trash? This removes them from their current folders."]);
    expect(applyDedupe.mock.calls[0][0].clusters).toEqual([{ id: "g", memberPaths: ["/m/01 Song.flac", "/phone/song.flac"] }]);
  });

  it("asks before recycling, as before deleting, and sends nothing when refused", async () => {
    const { questions } = renderTool([false]);
    fireEvent.click(screen.getByRole("button", { name: "Apply choices" }));
    await waitFor(() => expect(questions).toEqual(["Move 2 duplicate files to the trash? This removes them from their current folders."]));
    expect(applyDedupe).not.toHaveBeenCalled();
  });

  it("with a delete and a move but no holding folder says only that the folder is missing", async () => {
    const { questions, decide } = renderTool([true, true]);
    decide("g1", "delete");
    decide("g2", "move");
    fireEvent.click(screen.getByRole("button", { name: "Apply choices" }));
    await screen.findByText("Set a holding folder in Cleanup Settings before moving files.");
    expect(questions).toEqual([]);
    expect(applyDedupe).not.toHaveBeenCalled();
  });

  it("after a delete shows that the engine checked the content again, and offers no undo for permanent deletions", async () => {
    localStorage.setItem(CATALOG_SETTINGS_KEY, JSON.stringify({ destructiveAction: "delete" }));
    applyDedupe.mockResolvedValue({ applied: 2, failed: 0, skipped: 0, irreversibleCount: 2, undoJournalPath: "/j/1" });
    const { questions, changed } = renderTool([true]);
    fireEvent.click(screen.getByRole("button", { name: "Apply choices" }));
    await screen.findByText(/Result: 2 applied · 0 failed · 0 skipped 2 permanently deleted/);
    expect(questions[0]).toMatch(/^Permanently delete duplicate files\? This cannot be undone\./);
    expect(screen.getByText(/read the copy again and compared it with the kept file/)).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Undo/ })).toBeNull();
    expect(applyDedupe.mock.calls[0][0].actions).toEqual([
      { type: "delete-others", clusterId: "g1", keepPath: "/a/1.wav" },
      { type: "delete-others", clusterId: "g2", keepPath: "/a/2.png" },
    ]);
    expect(changed).toHaveBeenCalledWith(null);
  });

  const mixed: DuplicateCluster[] = [
    { id: "exact-1", kind: "audio", strategy: "exact-hash", members: [{ path: "/p/1.mp3" }, { path: "/m/1.mp3" }], recommendedKeepIndex: 1, recommendedKeepReason: "Kept: in the folders of its artist or album." },
    { id: "exact-2", kind: "audio", strategy: "exact-hash", members: [{ path: "/m/2.mp3" }, { path: "/p/2.mp3" }] },
    { id: "near-1", kind: "image", strategy: "perceptual-image-hash", members: [{ path: "/x/yellow.png" }, { path: "/x/blue.png" }] },
  ];
  // The review hands the tool the clusters of the stored result, and takes back the shortened result.
  function Review() {
    const [result, setResult] = useState<CatalogScanResult | null>({ clusters: mixed } as CatalogScanResult);
    return <DedupeTool findings={result?.clusters ?? []} scanResult={result} onResultChanged={setResult} ask={async () => true} />;
  }
  const decision = (group: string) => (screen.getByLabelText(`Decision for duplicate group ${group}`) as HTMLSelectElement).value;

  it("shows a look-alike group listed by a new result on skip from its first frame", () => {
    // What the decision reads once the page has laid the table out, before any later effect runs: a
    // look-alike group must never show (or be applied with) the default disposition, even for a frame.
    const shown: string[] = [];
    function Probe() {
      useLayoutEffect(() => {
        const select = document.querySelector<HTMLSelectElement>('[aria-label="Decision for duplicate group near-9"]');
        if (select) shown.push(select.value);
      });
      return null;
    }
    const tool = (findings: DuplicateCluster[]) => (
      <>
        <DedupeTool findings={findings} scanResult={null} onResultChanged={() => {}} ask={async () => false} />
        <Probe />
      </>
    );
    const { rerender } = render(tool(clusters));
    rerender(tool([...clusters, { id: "near-9", kind: "image", strategy: "perceptual-image-hash", members: [{ path: "/c/9.png" }, { path: "/c/9 small.jpg" }] }]));
    expect(shown).toEqual(["skip"]);
    expect(decision("g1")).toBe("recycle");
  });

  it("starts groups of look-alikes on skip and exact copies on the default, says why a copy is kept, and keeps the choices of groups still listed after an apply", async () => {
    applyDedupe.mockResolvedValue({ applied: 1, failed: 0, skipped: 0, irreversibleCount: 0, undoJournalPath: "/j/1" });
    render(<Review />);
    expect(["exact-1", "exact-2", "near-1"].map(decision)).toEqual(["recycle", "recycle", "skip"]);
    // The reason for the recommended copy is shown in its row.
    expect(screen.getByText("Kept: in the folders of its artist or album.").closest("tr")?.textContent).toContain("/m/1.mp3");
    fireEvent.change(screen.getByLabelText("Decision for duplicate group exact-2"), { target: { value: "skip" } });
    fireEvent.click(screen.getByRole("button", { name: "Apply choices" }));
    await screen.findByText(/Result: 1 applied/);
    expect(applyDedupe.mock.calls[0][0].actions).toEqual([
      { type: "recycle-others", clusterId: "exact-1", keepPath: "/m/1.mp3" },
      { type: "skip", clusterId: "exact-2" },
      { type: "skip", clusterId: "near-1" },
    ]);
    await waitFor(() => expect(screen.queryByLabelText("Decision for duplicate group exact-1")).toBeNull());
    expect(["exact-2", "near-1"].map(decision)).toEqual(["skip", "skip"]);
  });
});
