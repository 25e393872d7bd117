import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { SaveController } from "./controller";
import { SaveDialogs } from "./save-dialogs";
import { CLOSED_DETAILS } from "./screen-state";
import type { SaveTransferJob } from "./types";

afterEach(cleanup);

const job = (status: string, totalCopies = 60): SaveTransferJob => ({
  id: "t1",
  status,
  plan: { destinations: [{ id: "d1", kind: "folder", rootPath: "/backup" }, { id: "q", kind: "quillan", rootPath: "", label: "Trip" }] } as unknown as SaveTransferJob["plan"],
  verifiedFiles: 0,
  verifiedCopies: 0,
  totalCopies,
  failedCopies: 0,
});

/** A controller with every dialog closed; `direct` runs its work at once, as the screen's does. */
function controller(patch: Partial<Omit<SaveController, "keys">> & { keys?: Partial<SaveController["keys"]> } = {}) {
  const c = {
    browse: null,
    stopDialog: false,
    attempts: null,
    artifacts: null,
    details: CLOSED_DETAILS,
    screenError: null,
    direct: (work: () => unknown) => () => void work(),
    setStopDialog: vi.fn(),
    stop: vi.fn(async () => {}),
    pause: vi.fn(async () => {}),
    openAttempts: vi.fn(async () => {}),
    loadArtifacts: vi.fn(async () => {}),
    closeAttempts: vi.fn(),
    recheck: vi.fn(async () => {}),
    ...patch,
    keys: { job: null, transferId: null, inventory: null, ...patch.keys },
  };
  return c as unknown as SaveController & typeof c;
}

describe("the save dialogs", () => {
  // A running save stops after its current file (a pause); a paused one ends.
  it.each([
    ["running", "Stop after current file", "pause"],
    ["paused", "End this save", "stop"],
  ] as const)("stopping a %s save", async (status, label, called) => {
    const c = controller({ stopDialog: true, keys: { job: job(status), transferId: "t1" } });
    render(<SaveDialogs c={c} />);
    fireEvent.click(await screen.findByRole("button", { name: label }));
    await waitFor(() => expect(c[called]).toHaveBeenCalledWith("t1"));
    expect(c[called === "stop" ? "pause" : "stop"]).not.toHaveBeenCalled();
    expect(c.setStopDialog).toHaveBeenCalledWith(false);
  });

  it("lists a save's attempts by destination and pages through them and its recovery files", async () => {
    const c = controller({
      attempts: {
        job: job("paused"),
        page: 0,
        rows: [
          { fileId: "f1", destinationId: "d1", relativePath: "a.jpg", status: "verified", verifiedAt: null },
          { fileId: "f1", destinationId: "q", relativePath: "a.jpg", status: "failed", verifiedAt: null, error: "offline", temporaryPath: "/backup/.a.part" },
        ],
      },
      artifacts: { total: 51, paths: ["/backup/.a.part"], page: 0 },
    });
    render(<SaveDialogs c={c} />);
    const dialog = await screen.findByRole("dialog");
    // The cloud album has no folder to open.
    expect(within(dialog).getAllByRole("button", { name: /^Open / }).map((b) => b.textContent)).toEqual(["Open /backup"]);
    const rows = dialog.querySelectorAll(".save-attempts li");
    expect([...rows].map((r) => r.textContent)).toEqual(["a.jpg/backupverified", expect.stringMatching(/^a\.jpg.*Trip.*failedofflineRecovery file: \/backup\/\.a\.part$/)]);

    fireEvent.click(within(dialog).getByRole("button", { name: "Next recovery files" }));
    expect(c.loadArtifacts).toHaveBeenCalledWith(1);
    fireEvent.click(within(dialog).getByRole("button", { name: "Next" }));
    await waitFor(() => expect(c.openAttempts).toHaveBeenCalledWith("t1", 1));
    expect(within(dialog).getByRole("button", { name: "Previous" })).toHaveProperty("disabled", true);
  });
});
