import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { RenamePlan, RenamePlanRow } from "./types";

const planRename = vi.fn();
const applyRename = vi.fn();
vi.mock("./catalog-engine", async (actual) => ({
  ...(await actual<typeof import("./catalog-engine")>()),
  catalogEngineApi: { planRename: (p: unknown) => planRename(p), applyRename: (p: unknown) => applyRename(p), catalogMarkApplied: async () => ({}) },
}));
const { RenameTool } = await import("./organize-tools");

// A mixed library: eight tagged songs the template names, ten pictures it cannot, one song whose new name is taken.
const songs = Array.from({ length: 8 }, (_, i) => `/lib/Music/track ${i}.mp3`);
const pictures = Array.from({ length: 10 }, (_, i) => `/lib/Photos/img ${i}.jpg`);
const files = [...songs, ...pictures, "/lib/Music/clash.mp3"];
const plan: RenamePlan = {
  rows: [
    ...songs.map((p, i): RenamePlanRow => ({ inputPath: p, outputPath: `/lib/Music/Song ${i}.mp3`, changed: true })),
    ...pictures.map((p): RenamePlanRow => ({ inputPath: p, outputPath: p, changed: false, warning: "No value for {title}" })),
    { inputPath: "/lib/Music/clash.mp3", outputPath: "/lib/Music/Song 0.mp3", changed: true, warning: "Another file has this name" },
  ],
  unresolvedCollisions: [],
};

afterEach(() => {
  planRename.mockReset();
  applyRename.mockReset();
});

describe("the rename tool", () => {
  it("offers only the renames it can make, asks with their true count, and shows the new names afterwards", async () => {
    planRename.mockResolvedValue(plan);
    applyRename.mockImplementation(async ({ rows }: { rows: RenamePlanRow[] }) => ({
      ok: rows.length,
      failed: 0,
      skipped: 0,
      undoJournalPath: "/j/rename",
      results: rows.map((r) => ({ inputPath: r.inputPath, outputPath: r.outputPath, ok: true })),
    }));
    const answers = [false, true];
    const questions: string[] = [];
    render(<RenameTool findings={files} scanResult={null} onResultChanged={() => {}} ask={async (q) => (questions.push(q), answers.shift() ?? false)} />);
    fireEvent.click(screen.getByRole("button", { name: "Preview rename" }));
    const apply = await screen.findByRole("button", { name: "Apply 8 rename(s)" });
    expect(screen.getByText("9 changed · 11 warning(s) · 0 collision group(s)")).toBeTruthy();
    fireEvent.click(apply);
    await waitFor(() => expect(questions).toEqual(["Rename 8 files? The undo puts their names back."]));
    expect(applyRename).not.toHaveBeenCalled();
    fireEvent.click(apply);
    await screen.findByRole("button", { name: "Apply 0 rename(s)" });
    expect(applyRename.mock.calls[0][0].rows.map((r: RenamePlanRow) => r.inputPath)).toEqual(songs);
    expect((screen.getByRole("button", { name: "Apply 0 rename(s)" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("/lib/Music/Song 3.mp3").closest("tr")?.textContent).toContain("no change");
    expect(screen.queryByText("/lib/Music/track 3.mp3")).toBeNull();
  });

  it("shows the engine's note on a row whose name was shortened, and still offers it", async () => {
    const note = "The name was shortened to fit the 255-byte limit for file names.";
    planRename.mockResolvedValue({ rows: [{ inputPath: songs[0], outputPath: "/lib/Music/" + "x".repeat(250) + ".mp3", changed: true, note }], unresolvedCollisions: [] });
    render(<RenameTool findings={files} scanResult={null} onResultChanged={() => {}} ask={async () => true} />);
    fireEvent.click(screen.getByRole("button", { name: "Preview rename" }));
    await screen.findByRole("button", { name: "Apply 1 rename(s)" });
    expect(screen.getByText(note, { exact: false }).closest("tr")?.textContent).toContain(songs[0]);
  });

  it("plans with the whole template when Preview is pressed right after typing", async () => {
    planRename.mockResolvedValue({ rows: [], unresolvedCollisions: [] });
    render(<RenameTool findings={files} scanResult={null} onResultChanged={() => {}} ask={async () => true} />);
    const field = screen.getByText("Filename").closest("label")!.querySelector("input")!;
    // Key by key, with no pause for the field to hand its text over, then straight to the button.
    let typed = "";
    for (const c of "{artist} - {title}") fireEvent.change(field, { target: { value: (typed += c) } });
    fireEvent.click(screen.getByRole("button", { name: "Preview rename" }));
    await waitFor(() => expect(planRename).toHaveBeenCalledTimes(1));
    expect(planRename.mock.calls[0][0].template.filenameTemplate).toBe("{artist} - {title}");
    expect(field.value).toBe("{artist} - {title}");
  });

  it("can be limited to one kind of file and to one folder", async () => {
    planRename.mockResolvedValue({ rows: [], unresolvedCollisions: [] });
    render(<RenameTool findings={[...files, "/lib/Photos/clip.mp4"]} scanResult={null} onResultChanged={() => {}} ask={async () => true} />);
    fireEvent.change(screen.getByLabelText("Only"), { target: { value: "image" } });
    fireEvent.change(screen.getByLabelText("Only in folder"), { target: { value: "/lib/Photos/" } });
    fireEvent.click(screen.getByRole("button", { name: "Preview rename" }));
    await waitFor(() => expect(planRename).toHaveBeenCalledTimes(1));
    expect(planRename.mock.calls[0][0].files).toEqual(pictures);
  });

  it("lists the renames on its first page, before the warnings and the many files that keep their names", async () => {
    const backups = Array.from({ length: 250 }, (_, i) => `/backup/Music/track ${i}.mp3`);
    const renames = ["/lib/Music/a.mp3", "/lib/Music/b.mp3"];
    planRename.mockResolvedValue({
      rows: [
        ...backups.map((p): RenamePlanRow => ({ inputPath: p, outputPath: p, changed: false, note: "A backup copy; it keeps its name" })),
        { inputPath: "/lib/Photos/x.jpg", outputPath: "/lib/Photos/x.jpg", changed: false, warning: "No value for {title}" },
        { inputPath: renames[0], outputPath: "/lib/Music/Song A.mp3", changed: true },
        { inputPath: "/lib/Music/cut.flac", outputPath: "/lib/Music/cut.flac", changed: false, warning: "Damaged; it keeps its name. The file is cut short." },
        { inputPath: renames[1], outputPath: "/lib/Music/Song B.mp3", changed: true },
      ],
      unresolvedCollisions: [],
    });
    render(<RenameTool findings={[...backups, ...renames]} scanResult={null} onResultChanged={() => {}} ask={async () => true} />);
    fireEvent.click(screen.getByRole("button", { name: "Preview rename" }));
    await screen.findByRole("button", { name: "Apply 2 rename(s)" });
    expect(screen.getByText("2 changed · 2 warning(s) · 0 collision group(s)")).toBeTruthy();
    const firstRows = [...document.querySelectorAll("tbody tr")].slice(0, 4).map((tr) => tr.querySelector("td")?.textContent);
    expect(firstRows).toEqual([...renames, "/lib/Photos/x.jpg", "/lib/Music/cut.flac"]);
    expect(screen.getByText("/lib/Music/cut.flac").closest("tr")?.textContent).toContain("Damaged");
    expect(screen.getByText(backups[0]).closest("tr")?.textContent).toContain("no change");
  });

  it("shows names with their white space as it is", async () => {
    const spaced = "/lib/Music/The Frosty  Band - Song .mp3";
    planRename.mockResolvedValue({ rows: [{ inputPath: "/lib/Music/a.mp3", outputPath: spaced, changed: true }], unresolvedCollisions: [] });
    render(<RenameTool findings={["/lib/Music/a.mp3"]} scanResult={null} onResultChanged={() => {}} ask={async () => true} />);
    fireEvent.click(screen.getByRole("button", { name: "Preview rename" }));
    const cell = await screen.findByText(spaced, { normalizer: (text) => text });
    expect(cell.textContent).toBe(spaced);
    expect(getComputedStyle(cell).whiteSpace).toBe("pre-wrap");
  });
});
