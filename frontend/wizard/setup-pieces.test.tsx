import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { collectDuplicateRows, DroppedInputsBanner, DUPLICATE_INPUT_COLUMNS, duplicateRowPaths, type DuplicateInputGroup } from "./dropped-inputs-banner";
import { InputFormatFilter } from "./input-format-filter";
import { filterPreviewFiles, PreviewFilePicker } from "./preview-file-picker";

const files = (n: number) => Array.from({ length: n }, (_, i) => `/music/Album/track ${String(i).padStart(3, "0")}.flac`);

describe("input format filter", () => {
  it("shows the chips in order, pressed by the selection, and leaves every decision to the caller", () => {
    const onToggle = vi.fn();
    const onSelectAll = vi.fn();
    render(
      <InputFormatFilter
        formats={["wav", "flac", "mp3"]}
        selectedFormats={["flac"]}
        allSelected={false}
        noneSelected={false}
        description="Folder scans only pick up these audio formats."
        formatLabel={(f) => f.toUpperCase()}
        onToggle={onToggle}
        onSelectAll={onSelectAll}
        onClear={() => undefined}
        trailingChips={<span>+ other</span>}
      />,
    );
    const group = screen.getByRole("group", { name: "Input formats" });
    const chips = within(group).getAllByRole("button").filter((b) => /^(WAV|FLAC|MP3)$/.test(b.getAttribute("aria-label") ?? ""));
    expect(chips.map((c) => [c.textContent, c.getAttribute("aria-pressed")])).toEqual([
      ["WAV", "false"],
      ["FLAC", "true"],
      ["MP3", "false"],
    ]);
    fireEvent.click(chips[2]);
    expect(onToggle).toHaveBeenCalledWith("mp3");
    // The chip stays as the caller says until it re-renders.
    expect(chips[2]).toHaveAttribute("aria-pressed", "false");
    fireEvent.click(screen.getByRole("button", { name: "All" }));
    expect(onSelectAll).toHaveBeenCalledOnce();
    expect(screen.getByText("+ other")).toBeInTheDocument();
  });

  it("offers All only while something is off and None only while something is on", () => {
    const { rerender } = render(<InputFormatFilter formats={["wav"]} selectedFormats={["wav"]} allSelected noneSelected={false} onToggle={() => undefined} onSelectAll={() => undefined} onClear={() => undefined} />);
    expect(screen.getByRole("button", { name: "All" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "None" })).toBeEnabled();
    rerender(<InputFormatFilter formats={["wav"]} selectedFormats={[]} allSelected={false} noneSelected onToggle={() => undefined} onSelectAll={() => undefined} onClear={() => undefined} />);
    expect(screen.getByRole("button", { name: "All" })).toBeEnabled();
    expect(screen.getByRole("button", { name: "None" })).toBeDisabled();
  });
});

describe("dropped inputs banner", () => {
  // 1,200 dropped paths in groups of three, so rows are collected across groups.
  const groups: DuplicateInputGroup[] = Array.from({ length: 400 }, (_, g) => ({
    kept: `/music/kept ${g}.flac`,
    dropped: [0, 1, 2].map((d) => `/music/copies/${g}-${d}.flac`),
  }));
  const banner = (count: number, list = groups) => (
    <DroppedInputsBanner
      droppedInputs={list}
      droppedCount={count}
      description={<span>They point at the same files.</span>}
      columns={DUPLICATE_INPUT_COLUMNS}
      collectRows={collectDuplicateRows}
      rowDisplayPaths={duplicateRowPaths}
    />
  );

  it("collects one row per dropped path, group by group, up to the limit", () => {
    const rows = collectDuplicateRows(groups, 4);
    expect(rows.map((r) => [r.kept, r.dropped])).toEqual([
      ["/music/kept 0.flac", "/music/copies/0-0.flac"],
      ["/music/kept 0.flac", "/music/copies/0-1.flac"],
      ["/music/kept 0.flac", "/music/copies/0-2.flac"],
      ["/music/kept 1.flac", "/music/copies/1-0.flac"],
    ]);
    expect(rows[0].id).toBe("/music/kept 0.flac\u0000/music/copies/0-0.flac");
  });

  it("pages 1,200 dropped inputs in by 500 without a search box, and forgets the rows when closed", () => {
    render(banner(1200));
    expect(screen.getByText("1,200 duplicate inputs removed")).toBeInTheDocument();
    const toggle = screen.getByRole("button", { name: "Show list" });
    expect(toggle).toHaveAttribute("aria-expanded", "false");
    fireEvent.click(toggle);
    expect(screen.getByRole("button", { name: "Hide list" })).toHaveAttribute("aria-expanded", "true");
    expect(screen.queryByPlaceholderText("Filter paths…")).toBeNull();
    expect(screen.getByText("Showing 500 of 1,200 removed duplicates.")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Load 500 more" }));
    expect(screen.getByText("Showing 1,000 of 1,200 removed duplicates.")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Load 200 more" }));
    expect(screen.queryByText(/removed duplicates\./)).toBeNull();
    expect(screen.queryByRole("button", { name: /^Load/ })).toBeNull();
    // Closing and opening again starts from the first 500.
    fireEvent.click(screen.getByRole("button", { name: "Hide list" }));
    expect(screen.queryByRole("table")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Show list" }));
    expect(screen.getByText("Showing 500 of 1,200 removed duplicates.")).toBeInTheDocument();
  });

  it("reads one dropped input in the singular and lists it under Kept and Dropped with a search box", () => {
    render(banner(1, [{ kept: "/music/a.flac", dropped: ["/music/again/a.flac"] }]));
    expect(screen.getByText("1 duplicate input removed")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Show list" }));
    expect(screen.getByPlaceholderText("Filter paths…")).toBeInTheDocument();
    expect(screen.getByRole("columnheader", { name: /Kept/ })).toBeInTheDocument();
    expect(screen.getByRole("columnheader", { name: /Dropped/ })).toBeInTheDocument();
    // Paths show relative to the folder the two share.
    expect(screen.getAllByText("a.flac", { selector: ".path-run__tail" }).map((tail) => tail.parentElement!.textContent)).toContain("again/a.flac");
  });
});

describe("preview file picker", () => {
  function Picker({ list, onChange }: { list: string[]; onChange?: (p: string) => void }) {
    const [value, setValue] = useState<string | null>(null);
    return (
      <>
        <PreviewFilePicker
          id="output-preview-file"
          files={list}
          value={value}
          onValueChange={(p) => {
            setValue(p);
            onChange?.(p);
          }}
        />
        <button type="button">outside</button>
      </>
    );
  }

  it.each([
    [49, false],
    [50, true],
  ])("with %i files the list has a filter box: %s", (n, filter) => {
    render(<Picker list={files(n)} />);
    fireEvent.click(screen.getByRole("button", { name: /^Preview file:/ }));
    const box = screen.queryByRole("textbox", { name: "Filter preview files" });
    expect(!!box).toBe(filter);
    if (box) expect(box).toHaveFocus();
  });

  it("picks a file by its base name, shows it on the trigger and closes", () => {
    const onChange = vi.fn();
    render(<Picker list={files(3)} onChange={onChange} />);
    const trigger = screen.getByRole("button", { name: /^Preview file:/ });
    expect(trigger).toHaveTextContent("Choose a file");
    expect(trigger).toHaveAttribute("aria-haspopup", "listbox");
    fireEvent.click(trigger);
    expect(trigger).toHaveAttribute("aria-expanded", "true");
    const listbox = screen.getByRole("listbox", { name: "Preview files" });
    const option = within(listbox).getByRole("option", { name: "track 001.flac" });
    expect(option).toHaveAttribute("title", "/music/Album/track 001.flac");
    fireEvent.click(option);
    expect(onChange).toHaveBeenCalledWith("/music/Album/track 001.flac");
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(trigger).toHaveTextContent("track 001.flac");
    fireEvent.click(trigger);
    expect(screen.getByRole("option", { name: "track 001.flac" })).toHaveAttribute("aria-selected", "true");
  });

  it("filters by base name, says when nothing matches, and clears the filter when Escape or a press outside closes it", async () => {
    render(<Picker list={[...files(60), "/music/Album/Intro.FLAC"]} />);
    const trigger = screen.getByRole("button", { name: /^Preview file:/ });
    fireEvent.click(trigger);
    const box = screen.getByRole("textbox", { name: "Filter preview files" });
    fireEvent.change(box, { target: { value: "  intro " } });
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["Intro.FLAC"]);
    // The folder's name does not match: only the base name counts.
    fireEvent.change(box, { target: { value: "album" } });
    expect(screen.getByText("No matching files")).toBeInTheDocument();
    await act(async () => {
      fireEvent.keyDown(document, { key: "Escape" });
    });
    expect(screen.queryByRole("textbox", { name: "Filter preview files" })).toBeNull();
    fireEvent.click(trigger);
    expect(screen.getByRole("textbox", { name: "Filter preview files" })).toHaveValue("");
    await act(async () => {
      fireEvent.pointerDown(screen.getByRole("button", { name: "outside" }));
    });
    expect(trigger).toHaveAttribute("aria-expanded", "false");
  });

  it("keeps the order of the files it filters", () => {
    expect(filterPreviewFiles(["C:\\a\\Beta.wav", "/x/alpha.wav", "/y/gamma.mp3"], "A.W")).toEqual(["C:\\a\\Beta.wav", "/x/alpha.wav"]);
  });
});
