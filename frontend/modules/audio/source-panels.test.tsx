import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { includedSourceFiles, JobHistoryPanel, readSameNameGroups, sameNameCandidates, SameNameSiblingNotice, type SameNameGrouper } from "./source-panels";

describe("same-name siblings", () => {
  it.each([
    ["files of one name in one folder, whatever the case", ["/m/Song.mp3", "/m/song.flac", "/m/other.wav"], ["/m/Song.mp3", "/m/song.flac"]],
    ["none across folders", ["/a/x.mp3", "/b/x.flac"], []],
    ["a Windows folder as written", ["C:\\M\\t.flac", "C:\\M\\T.aif", "C:\\N\\t.wav"], ["C:\\M\\t.flac", "C:\\M\\T.aif"]],
  ])("asks the engine about %s", (_, paths, asked) => {
    expect(sameNameCandidates(paths)).toEqual(asked);
  });

  it("takes the included files of the sources, leaving out unticked files and MIDI unless chosen", () => {
    const files = includedSourceFiles(
      [
        { kind: "file", path: "/loose/tune.mid", displayName: "tune.mid" },
        { kind: "folder", path: "/m", displayName: "m" },
      ],
      { "/m": ["/m/a.mp3", "/m/a.flac", "/m/b.wav", "/m/b.ogg", "/m/c.mp3", "/m/c.wav", "/m/tune.mid"] },
      (p) => p !== "/m/c.wav",
      ["mp3", "flac", "wav", "ogg"],
    );
    expect(files).toEqual(["/m/a.mp3", "/m/a.flac", "/m/b.wav", "/m/b.ogg", "/m/c.mp3"]);
    expect(sameNameCandidates(files)).toEqual(["/m/a.mp3", "/m/a.flac", "/m/b.wav", "/m/b.ogg"]);
  });

  it("reads the engine's groups and leaves out what is not one", () => {
    expect(readSameNameGroups({ droppedInputs: [{ kept: "/m/a.wav", dropped: ["/m/a.mp3", 3] }, { kept: 1, dropped: [] }, null, { kept: "/m/b.wav", dropped: [] }] })).toEqual([
      { kept: "/m/a.wav", dropped: ["/m/a.mp3"] },
    ]);
    expect(readSameNameGroups("no")).toEqual([]);
  });

  // The notice said "2 will be skipped" of three same-named files by their names, while the engine
  // converts a WAV and an MP3 of one recording once and a different recording of the same name as well.
  it("says what the engine will skip, and what converting every sibling changes in the notice and the dialog", async () => {
    const asked: string[][] = [];
    const group: SameNameGrouper = async (paths) => {
      asked.push([...paths]);
      return [{ kept: "/m/song.wav", dropped: ["/m/Song.mp3"] }];
    };
    function Notice() {
      const [dedupe, setDedupe] = useState(true);
      return <SameNameSiblingNotice files={["/m/Song.mp3", "/m/song.wav", "/m/song.ogg", "/m/lone.flac"]} dedupeInputs={dedupe} setDedupeInputs={setDedupe} group={group} />;
    }
    render(<Notice />);
    await waitFor(() => expect(screen.getByTestId("same-name-siblings").textContent).toContain("2 files share a name across formats · 1 will be skipped"));
    expect(asked).toEqual([["/m/Song.mp3", "/m/song.wav", "/m/song.ogg"]]);
    fireEvent.click(screen.getByRole("button", { name: "Review" }));
    await screen.findByText("Same-name formats");
    expect(screen.getAllByText("Will skip")).toHaveLength(1);
    fireEvent.click(screen.getByText("Convert all same-name siblings"));
    await waitFor(() => expect(screen.getByTestId("same-name-siblings").textContent).toContain("2 files share a name across formats · converting every sibling"));
    expect(screen.queryByText("Will skip")).toBeNull();
    expect(screen.getAllByText("Will convert")).toHaveLength(2);
  });

  it("shows nothing when the engine finds every same-named file a recording of its own, nor without siblings or an engine", async () => {
    const none: SameNameGrouper = vi.fn(async () => []);
    const { container, rerender } = render(<SameNameSiblingNotice files={["/m/a.mp3", "/m/a.flac"]} dedupeInputs={true} setDedupeInputs={() => undefined} group={none} />);
    await waitFor(() => expect(none).toHaveBeenCalledTimes(1));
    expect(container.textContent).toBe("");
    const unused: SameNameGrouper = vi.fn(async () => [{ kept: "/m/a.mp3", dropped: ["/m/b.flac"] }]);
    rerender(<SameNameSiblingNotice files={["/m/a.mp3", "/m/b.flac"]} dedupeInputs={true} setDedupeInputs={() => undefined} group={unused} />);
    expect(unused).not.toHaveBeenCalled();
    rerender(<SameNameSiblingNotice files={["/m/a.mp3", "/m/a.flac"]} dedupeInputs={true} setDedupeInputs={() => undefined} group={null} />);
    expect(container.textContent).toBe("");
  });
});

describe("Resume previous batch", () => {
  // The engine's ids are "job-<second>-<random>": jobs of one day share their first characters.
  const job = (jobId: string, total: number, completed: number, failed = 0, state = "cancelled", more: { incompleteCount?: number; operation?: string } = {}) => ({
    jobId,
    state,
    createdAt: "2026-12-14T10:00:00Z",
    summary: { total, completed, failed },
    incompleteCount: total - completed,
    ...more,
  });

  it("lists only the operation's jobs with files left, resumes one with its remaining count, and deletes one", async () => {
    let jobs = [
      job("job-1797001111-aaaaaaaa", 10, 4, 1),
      job("job-1797002222-bbbbbbbb", 0, 0),
      job("job-1797003333-cccccccc", 5, 5, 0, "finished"),
      // a compress that kept 3 of its 9 sources as they were is finished, and not a convert job
      job("job-1797004444-dddddddd", 9, 6, 0, "finished", { incompleteCount: 0, operation: "compress" }),
      job("job-1797006666-ffffffff", 9, 2, 0, "interrupted", { operation: "compress" }),
      job("job-1797007777-99999999", 4, 1, 0, "running"),
    ];
    const client = { listJobs: vi.fn(async () => ({ jobs })), deleteJob: vi.fn(async ({ jobId }: { jobId: string }) => void (jobs = jobs.filter((j) => j.jobId !== jobId))) };
    const resume = vi.fn(async () => true);
    render(<JobHistoryPanel client={client} operation="convert" isResuming={false} resume={resume} />);
    await screen.findByText("Job aaaaaaaa");
    expect(client.listJobs).toHaveBeenCalledWith({ limit: 25 });
    expect(screen.getByText("1 unfinished job")).toBeInTheDocument();
    expect(screen.getByText(/^6 remaining of 10, 1 failed · started /)).toBeInTheDocument();
    expect(screen.queryByText(/Job (bbbbbbbb|cccccccc|dddddddd|ffffffff|99999999)/)).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Resume" }));
    await waitFor(() => expect(resume).toHaveBeenCalledWith("job-1797001111-aaaaaaaa", 6));
    await waitFor(() => expect(client.listJobs).toHaveBeenCalledTimes(2));

    fireEvent.click(screen.getByRole("button", { name: "Delete saved job" }));
    await waitFor(() => expect(client.deleteJob).toHaveBeenCalledWith({ jobId: "job-1797001111-aaaaaaaa" }));
    await waitFor(() => expect(screen.queryByText("Resume previous batch")).toBeNull());
  });

  it("on Compress lists only compress jobs", async () => {
    const jobs = [job("job-1797001111-aaaaaaaa", 10, 4), job("job-1797004444-dddddddd", 9, 6, 0, "finished", { incompleteCount: 0, operation: "compress" }), job("job-1797006666-ffffffff", 9, 2, 0, "interrupted", { operation: "compress" })];
    render(<JobHistoryPanel client={{ listJobs: async () => ({ jobs }), deleteJob: vi.fn() }} operation="compress" isResuming={false} resume={async () => true} />);
    await screen.findByText("Job ffffffff");
    expect(screen.getByText(/^7 remaining of 9 · started /)).toBeInTheDocument();
    expect(screen.queryByText(/Job (aaaaaaaa|dddddddd)/)).toBeNull();
  });

  it("shows a failed list in the panel, and its buttons wait while a resume runs", async () => {
    const failing = { listJobs: vi.fn(async () => Promise.reject(new Error("Unknown job folder"))), deleteJob: vi.fn() };
    render(<JobHistoryPanel client={failing} operation="convert" isResuming={false} resume={async () => true} />);
    expect(await screen.findByText(/Unknown job folder/)).toBeInTheDocument();

    const client = { listJobs: vi.fn(async () => ({ jobs: [job("job-1797005555-eeeeeeee", 2, 1)] })), deleteJob: vi.fn() };
    render(<JobHistoryPanel client={client} operation="convert" isResuming={true} resume={async () => true} />);
    await screen.findByText("Job eeeeeeee");
    await act(async () => undefined);
    expect(screen.getByRole("button", { name: "Resume" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Delete saved job" })).toBeDisabled();
  });
});
