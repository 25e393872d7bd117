import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ReviewRow } from "../../wizard/records";
import { pictureFindings } from "./findings";

afterEach(cleanup);

const row = (id: string, extra: Partial<ReviewRow> = {}): ReviewRow => ({ id, inputFile: `/in/${id}.jpg`, outputFile: `/out/${id}.webp`, outputFormat: "webp", conflictKind: "none", decision: "convert", ...extra });

describe("the pictures review's notice", () => {
  it("offers the conflict decisions, the folder action and the answers to pictures that will fail", () => {
    const onDecideAllPending = vi.fn();
    const onChangeOutputFolder = vi.fn();
    const rows = [row("a", { conflictKind: "existing-output", decision: "pending" }), row("b", { conflictKind: "existing-output", decision: "pending" }), row("c")];
    const findings = [
      { severity: "warning", code: "source-missing", rowId: "c", message: "The source file is missing." },
      { severity: "blocker", code: "output-volume-readonly", message: "The output folder cannot be written." },
    ];
    render(
      <>
        {pictureFindings.notice({ findings, rows, mode: "advanced", settings: {}, pendingConflictCount: 2, onDecideAllPending, onChangeOutputFolder, failuresAcknowledged: false, onAcknowledge: vi.fn(), onDrop: vi.fn() })}
      </>,
    );
    expect(screen.getByText("2 output conflicts")).toBeInTheDocument();
    for (const [label, decision] of [["Rename all", "rename"], ["Skip all", "skip"], ["Overwrite all", "overwrite"]] as const) {
      fireEvent.click(screen.getByRole("button", { name: label }));
      expect(onDecideAllPending).toHaveBeenLastCalledWith(decision);
    }
    fireEvent.click(screen.getByRole("button", { name: "Change output folder" }));
    expect(onChangeOutputFolder).toHaveBeenCalledTimes(1);
    expect(screen.getByText("1 image will fail during conversion")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Show which image" })).toBeInTheDocument();
  });

  it.each([
    ["simple", []],
    ["advanced", ["Color profile will be removed", "Transparency will be lost"]],
  ] as const)("lists what a picture loses to its colour profile and transparency only in advanced mode (%s)", (mode, titles) => {
    const rows = [row("a")];
    const findings = [
      { severity: "warning", code: "icc-profile-stripped", rowId: "a", message: "The colour profile is removed." },
      { severity: "warning", code: "alpha-channel-lost", rowId: "a", message: "JPEG has no transparency." },
      { severity: "warning", code: "source-empty", rowId: "a", message: "The source file is empty." },
    ];
    render(<>{pictureFindings.notice({ findings, rows, mode, settings: {}, pendingConflictCount: 0, onDecideAllPending: vi.fn(), onChangeOutputFolder: vi.fn(), failuresAcknowledged: false, onAcknowledge: vi.fn(), onDrop: vi.fn() })}</>);
    fireEvent.click(screen.getByRole("button", { name: "Show all messages" }));
    for (const title of ["Color profile will be removed", "Transparency will be lost"]) expect(screen.queryByText(title) !== null).toBe((titles as readonly string[]).includes(title));
    expect(screen.getByText("Source file is empty")).toBeInTheDocument();
  });
});
