import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { ReviewRow } from "../../wizard/records";
import { AudioFindingsNotice, processingFindings, type AudioFinding } from "./findings";
import { FindingsPanel, findingTitle, findingsHoldStart, findingsSummaryText, gateFindings, groupFindings, readFindings, rowFailureRowIds, visibleFindings } from "../../wizard/findings-panel";

const row = (id: string, decision = "convert"): ReviewRow => ({ id, inputFile: `/in/${id}.wav`, outputFile: `/out/${id}.mp3`, outputFormat: "mp3", conflictKind: "none", decision });
const f = (severity: AudioFinding["severity"], code: string, extra: Partial<AudioFinding> = {}): AudioFinding => ({ severity, code, message: `${code} here`, ...extra });

describe("audio findings", () => {
  it.each([
    ["the always-hidden code neither shows nor holds", [f("blocker", "in-place-overwrite-risk")], "advanced", [], null],
    ["simple mode hides an advanced-only warning", [f("warning", "lossy-to-lossy")], "simple", [], null],
    ["advanced mode lists it", [f("warning", "lossy-to-lossy")], "advanced", ["lossy-to-lossy"], null],
    ["a hidden advanced-only blocker still holds the start", [f("blocker", "midi-requires-soundfont")], "simple", [], "blocker"],
    ["a missing source is a row failure until answered", [f("warning", "source-missing", { rowId: "a" })], "simple", ["source-missing"], "row-failures"],
    ["a damaged source is a row failure until answered", [f("warning", "source-damaged", { rowId: "a" })], "simple", ["source-damaged"], "row-failures"],
    ["an info about a missing source is no row failure", [f("info", "source-missing", { rowId: "a" })], "simple", ["source-missing"], null],
    ["the finding of a skipped row is gone", [f("blocker", "output-path-too-long", { rowId: "b" })], "advanced", [], null],
    ["simple mode hides a video re-encode", [f("warning", "lossy-reencode"), f("info", "frame-rate-forced")], "simple", [], null],
    ["dropped subtitles show in simple mode", [f("warning", "subtitles-dropped"), f("warning", "hdr-signalling-changed")], "simple", ["subtitles-dropped"], null],
  ] as const)("%s", (_, findings, mode, shown, holds) => {
    const rows = [row("a"), row("b", "skip")];
    expect(visibleFindings([...findings], rows, mode).map((x) => x.code)).toEqual(shown);
    expect(findingsHoldStart(gateFindings([...findings], rows), false)).toBe(holds);
  });

  it("lets the start go once row failures are answered, and drops exactly their rows", () => {
    const findings = [f("warning", "source-empty", { rowId: "a" }), f("warning", "source-missing", { rowId: "c" }), f("warning", "lossy-to-lossy", { rowId: "d" })];
    expect(findingsHoldStart(findings, true)).toBeNull();
    expect([...rowFailureRowIds(findings)]).toEqual(["a", "c"]);
  });

  it.each([
    ["lossy-reencode", "Video will be re-encoded"],
    ["hdr-signalling-changed", "HDR signalling may change"],
    ["trim-split-many-outputs", "Trim will create multiple outputs"],
    ["future-check", "future check"],
  ])("titles %s as %s", (code, title) => expect(findingTitle(code)).toBe(title));

  it("reads only finding records from an engine answer", () => {
    expect(readFindings([f("info", "x"), { code: "y" }, null, { severity: "fatal", code: "z" }, { severity: "info", code: "w" }])).toEqual([f("info", "x"), { severity: "info", code: "w", message: "" }]);
    expect(readFindings("nope")).toEqual([]);
  });

  it("groups by severity, code and field in rank order and counts repeated messages", () => {
    const groups = groupFindings([f("info", "batch-very-large"), f("warning", "lossy-to-lossy"), f("warning", "lossy-to-lossy"), f("warning", "source-missing"), f("blocker", "output-volume-readonly")]);
    expect(groups.map((g) => [g.code, g.count])).toEqual([["output-volume-readonly", 1], ["source-missing", 1], ["lossy-to-lossy", 2], ["batch-very-large", 1]]);
    expect(groups[2].messages).toEqual([{ text: "lossy-to-lossy here", count: 2 }]);
    expect(findingsSummaryText(1, 2, 0, 3)).toBe("1 issue to fix · 2 warnings across 3 issue groups");
    expect(findingsSummaryText(0, 0, 0, 1)).toBe("1 issue group");
  });

  it("offers drop and convert-anyway for files that will fail, and lists the messages on demand", () => {
    const onDrop = vi.fn();
    const onAck = vi.fn();
    render(<FindingsPanel findings={[f("warning", "source-missing", { rowId: "a" }), f("warning", "source-empty", { rowId: "b" })]} rowFailuresAcknowledged={false} onDropRowFailures={onDrop} onAcknowledgeRowFailures={onAck} />);
    expect(screen.getByRole("alert", { name: "Before you convert" })).toHaveTextContent("2 files will fail during conversion");
    fireEvent.click(screen.getByRole("button", { name: "Drop from batch" }));
    fireEvent.click(screen.getByRole("button", { name: "Convert anyway" }));
    expect([onDrop.mock.calls.length, onAck.mock.calls.length]).toEqual([1, 1]);
    fireEvent.click(screen.getByRole("button", { name: "Show which files" }));
    expect(screen.getByText("Source file is missing")).toBeInTheDocument();
    expect(screen.getByText("source-empty here")).toBeInTheDocument();
  });

  it("names the setting a finding is about, never the engine's field id", () => {
    render(<FindingsPanel findings={[f("warning", "alpha-channel-lost", { field: "outputFormats" }), f("info", "animation-lost", { field: "input" }), f("info", "free-disk-space-low", { field: "someInternalId" })]} />);
    fireEvent.click(screen.getByRole("button", { name: "Show all messages" }));
    const panel = screen.getByRole("alert", { name: "Before you convert" });
    expect(panel).toHaveTextContent("Output formats");
    expect(panel).toHaveTextContent("Source file");
    expect(panel.textContent).not.toMatch(/outputFormats|someInternalId|\binput\b/);
  });

  it.each([
    ["nothing on", { loudnessNormalize: "off", trimSilence: "off", anySourceHasLoopTags: true }, []],
    ["loudness at a custom target", { loudnessNormalize: "album", loudnessTargetLufs: -18, trimSilence: "off", anySourceHasLoopTags: false }, ["info loudness-normalize-enabled Make levels consistent is on (Album (\u221216 LUFS), -18 LUFS). Audio will be re-encoded to that target."]],
    [
      "trimming a looped source",
      { loudnessNormalize: "off", trimSilence: "edges", anySourceHasLoopTags: true },
      ["info trim-silence-enabled Cut quiet starts and ends is on. Leading and trailing silence will be removed.", "warning audio-process-loop-best-effort Loop tags will be preserved when possible, but sample-accurate loops after re-encode are best-effort."],
    ],
  ] as const)("processing findings: %s", (_, settings, expected) => {
    expect(processingFindings(settings).map((x) => `${x.severity} ${x.code} ${x.message}`)).toEqual(expected);
  });

  it("offers the three bulk decisions while outputs wait, and the folder action for a read-only folder", () => {
    const decide = vi.fn();
    const changeFolder = vi.fn();
    const props = { rows: [row("a")], mode: "simple", settings: { loudnessNormalize: "off", trimSilence: "off" }, onDecideAllPending: decide, onChangeOutputFolder: changeFolder, failuresAcknowledged: false, onAcknowledge: vi.fn(), onDrop: vi.fn() };
    const { rerender } = render(<AudioFindingsNotice {...props} findings={[]} pendingConflictCount={1} />);
    expect(screen.getByRole("alert", { name: "Before you convert" })).toHaveTextContent("1 output conflict");
    for (const name of ["Rename all", "Skip all", "Overwrite all"]) fireEvent.click(screen.getByRole("button", { name }));
    expect(decide.mock.calls).toEqual([["rename"], ["skip"], ["overwrite"]]);

    rerender(<AudioFindingsNotice {...props} findings={[f("blocker", "output-volume-readonly")]} pendingConflictCount={0} settings={{ trimSilence: "edges" }} />);
    expect(screen.queryByRole("button", { name: "Overwrite all" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Change output folder" }));
    expect(changeFolder).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("alert")).toHaveTextContent("1 issue to fix · 1 info across 2 issue groups");
  });

  it("shows 50 groups of many and loads the rest on demand", () => {
    const many = Array.from({ length: 120 }, (_, i) => f("warning", `code-${i}`));
    render(<FindingsPanel findings={many} pendingConflictCount={2} conflictActionsBusy onRenameAllConflicts={vi.fn()} />);
    expect(screen.getByRole("button", { name: "Rename all" })).toBeDisabled();
    expect(screen.queryByRole("button", { name: "Skip all" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Show all messages" }));
    expect(screen.getByText("Showing 50 of 120 groups.")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Load 70 more groups" }));
    expect(screen.getByText("code 119")).toBeInTheDocument();
    expect(screen.queryByText(/Showing/)).toBeNull();
  });
});
