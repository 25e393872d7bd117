import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DataTable, type DataTableColumn } from "./index";
import {
  cellMatchesText,
  firstPlacedRow,
  isWindowed,
  itemCountText,
  rowWindow,
  windowSize,
} from "./data-table-window";

interface Item {
  id: string;
  name: string;
  size: number;
  note: string;
}

const makeItems = (count: number, start = 0): Item[] =>
  Array.from({ length: count }, (_, i) => ({ id: `id-${start + i}`, name: `Row ${start + i}`, size: (start + i) % 7, note: `note ${start + i}` }));

const COLUMNS: DataTableColumn<Item>[] = [
  { accessorKey: "name", header: "Name" },
  { accessorKey: "size", header: "Size" },
  { accessorKey: "note", header: "Note", enableGlobalFilter: false },
];

const byId = (item: Item) => item.id;

function scrollArea(container: HTMLElement): HTMLElement {
  return container.querySelector(".data-table-scroll") as HTMLElement;
}

/** The body rows that hold data (no spacers, no empty row). */
function bodyRows(container: HTMLElement): HTMLTableRowElement[] {
  return [...container.querySelectorAll<HTMLTableRowElement>("tbody tr")].filter(
    (row) => !row.classList.contains("data-table-spacer") && !row.querySelector(".data-table-empty"),
  );
}

function firstCells(container: HTMLElement): string[] {
  return bodyRows(container).map((row) => row.cells[0].textContent ?? "");
}

function spacerHeights(container: HTMLElement): string[] {
  return [...container.querySelectorAll<HTMLTableRowElement>("tr.data-table-spacer")].map((row) => row.cells[0].style.height);
}

function scrollTo(container: HTMLElement, top: number) {
  const area = scrollArea(container);
  area.scrollTop = top;
  fireEvent.scroll(area);
}

afterEach(() => {
  vi.useRealTimers();
});

describe("window arithmetic", () => {
  it.each([
    [0, 34],
    [400, 29],
    [560, 34],
    [900, 34],
    [32, 17],
    [Number.NaN, 34],
  ])("a %s px viewport places %s rows", (viewport, rows) => {
    expect(windowSize(viewport)).toBe(rows);
  });

  it.each([
    [0, 0],
    [383, 0],
    [384, 8],
    [3200, 96],
    [3455, 96],
    [3456, 104],
    [-40, 0],
  ])("scrolled to %s px the first placed row is %s", (top, first) => {
    expect(firstPlacedRow(top)).toBe(first);
  });

  it.each([
    ["in the middle", 92, 560, 50_000, { first: 92, last: 125, topSpacerPx: 2944, bottomSpacerPx: (50_000 - 126) * 32 }],
    ["at the end", 49_990, 560, 50_000, { first: 49_990, last: 49_999, topSpacerPx: 49_990 * 32, bottomSpacerPx: 0 }],
    ["a short list", 0, 560, 10, { first: 0, last: 9, topSpacerPx: 0, bottomSpacerPx: 0 }],
    ["no rows", 0, 560, 0, { first: 0, last: -1, topSpacerPx: 0, bottomSpacerPx: 0 }],
    // A scroll position left over from a longer list still places rows, never a negative spacer.
    ["a stale first row past the end", 92, 560, 10, { first: 0, last: 9, topSpacerPx: 0, bottomSpacerPx: 0 }],
    ["a stale first row past a longer end", 500, 400, 100, { first: 71, last: 99, topSpacerPx: 71 * 32, bottomSpacerPx: 0 }],
  ])("window %s", (_label, first, viewport, count, expected) => {
    expect(rowWindow(first, viewport, count)).toEqual(expected);
  });

  it.each([
    [200, 200, false, false, false],
    [201, 200, false, false, true],
    [51, 50, false, false, true],
    [10, 200, false, true, true],
    [5000, 200, true, true, false],
  ])("%s rows, threshold %s, disabled %s, latched %s: windowed %s", (count, threshold, disabled, latched, expected) => {
    expect(isWindowed(count, threshold, disabled, latched)).toBe(expected);
  });

  it.each([
    ["Track One", "one", true],
    [42, "4", true],
    [null, "a", false],
    [undefined, "a", false],
    ["abc", "abd", false],
    [true, "tru", true],
  ])("cell %s holds %s: %s", (value, text, expected) => {
    expect(cellMatchesText(value, text)).toBe(expected);
  });

  it("writes the count line with en-US grouping and the suffix", () => {
    expect(itemCountText(1, "")).toBe("1 item");
    expect(itemCountText(0, "")).toBe("0 items");
    expect(itemCountText(12_345, " · 3 selected")).toBe("12,345 items · 3 selected");
  });
});

describe("DataTable windowing", () => {
  it("places every row up to the threshold and only a window above it", () => {
    const { container, rerender } = render(<DataTable columns={COLUMNS} data={makeItems(200)} emptyMessage="None" />);
    expect(bodyRows(container)).toHaveLength(200);
    expect(container.querySelector(".data-table--virtualized")).toBeNull();

    rerender(<DataTable columns={COLUMNS} data={makeItems(201)} emptyMessage="None" />);
    expect(bodyRows(container)).toHaveLength(34);
    expect(container.querySelector("table")).toHaveClass("data-table--virtualized");
    expect(scrollArea(container)).toHaveClass("data-table-scroll--virtualized");
    expect(spacerHeights(container)).toEqual([`${(201 - 34) * 32}px`]);
  });

  it("windows a wizard table from 51 rows", () => {
    const { container } = render(<DataTable columns={COLUMNS} data={makeItems(51)} virtualizationThreshold={50} emptyMessage="None" />);
    expect(bodyRows(container)).toHaveLength(34);
  });

  it("never windows when disabled", () => {
    const { container } = render(<DataTable columns={COLUMNS} data={makeItems(500)} disableVirtualization emptyMessage="None" />);
    expect(bodyRows(container)).toHaveLength(500);
  });

  it("places only the rows near the scroll position of a 50,000-row list", () => {
    const { container } = render(<DataTable columns={COLUMNS} data={makeItems(50_000)} getRowId={byId} emptyMessage="None" />);
    scrollTo(container, 3200);
    const names = firstCells(container);
    expect(names).toHaveLength(34);
    expect(names[0]).toBe("Row 96");
    expect(names[33]).toBe("Row 129");
    expect(spacerHeights(container)).toEqual(["3072px", `${(50_000 - 130) * 32}px`]);
    expect(container.querySelectorAll("tr.data-table-spacer[aria-hidden='true']")).toHaveLength(2);
  });

  it("draws only the newly placed rows when the window moves, and a placed row again when the shown rows change", () => {
    vi.useFakeTimers();
    const drawn: string[] = [];
    const columns: DataTableColumn<Item>[] = [
      {
        accessorKey: "name",
        header: "Name",
        // The cell reads the shown rows as well as its own, as a cell that groups runs of rows does.
        cell: ({ row, table }) => {
          drawn.push(row.id);
          return `${row.original.name} of ${table.getRowModel().rows.length}`;
        },
      },
    ];
    const { container } = render(<DataTable columns={columns} data={makeItems(1000)} getRowId={byId} enableGlobalFilter emptyMessage="None" />);
    // "Row 0" keeps its place at the top while the rows after it change.
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "0" } });
    act(() => void vi.advanceTimersByTime(200));
    expect(firstCells(container).slice(0, 2)).toEqual(["Row 0 of 181", "Row 10 of 181"]);

    scrollTo(container, 3200);
    drawn.length = 0;
    scrollTo(container, 3296);
    expect(drawn).toEqual([]);
    scrollTo(container, 3456);
    // Only the step of rows that came into the window at the bottom.
    expect(drawn).toEqual(firstCells(container).slice(-8).map((text) => `id-${text.split(" ")[1]}`));
    expect(drawn).toHaveLength(8);
  });

  it("sizes the window from the measured viewport", () => {
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(400);
    const { container } = render(<DataTable columns={COLUMNS} data={makeItems(1000)} emptyMessage="None" />);
    expect(bodyRows(container)).toHaveLength(29);
  });

  it("stays windowed when a filter leaves a few rows, without empty spacers", () => {
    vi.useFakeTimers();
    const { container } = render(<DataTable columns={COLUMNS} data={makeItems(300)} enableGlobalFilter emptyMessage="None" />);
    fireEvent.change(screen.getByRole("searchbox", { name: "Search…" }), { target: { value: "row 29" } });
    act(() => vi.advanceTimersByTime(200));
    expect(firstCells(container)).toEqual(["Row 29", ...Array.from({ length: 10 }, (_, i) => `Row 29${i}`)]);
    expect(container.querySelector("table")).toHaveClass("data-table--virtualized");
    expect(spacerHeights(container)).toEqual([]);
  });

  it("scrolls to the top when the data shrinks but not when rows are appended", () => {
    const { container, rerender } = render(<DataTable columns={COLUMNS} data={makeItems(1000)} emptyMessage="None" />);
    scrollTo(container, 3200);
    rerender(<DataTable columns={COLUMNS} data={makeItems(1500)} emptyMessage="None" />);
    expect(scrollArea(container).scrollTop).toBe(3200);
    expect(firstCells(container)[0]).toBe("Row 96");

    rerender(<DataTable columns={COLUMNS} data={makeItems(900)} emptyMessage="None" />);
    expect(scrollArea(container).scrollTop).toBe(0);
    expect(firstCells(container)[0]).toBe("Row 0");
  });

  it("marks the shell while scrolling and clears the mark 140 ms after the last scroll", () => {
    vi.useFakeTimers();
    const { container } = render(<DataTable columns={COLUMNS} data={makeItems(300)} emptyMessage="None" />);
    const shell = container.querySelector(".data-table-shell")!;
    scrollTo(container, 100);
    expect(shell).toHaveClass("data-table-shell--scrolling");
    act(() => vi.advanceTimersByTime(100));
    scrollTo(container, 200);
    act(() => vi.advanceTimersByTime(139));
    expect(shell).toHaveClass("data-table-shell--scrolling");
    act(() => vi.advanceTimersByTime(1));
    expect(shell).not.toHaveClass("data-table-shell--scrolling");
  });

  it("shows the count line only while windowed", () => {
    const { container, rerender } = render(<DataTable columns={COLUMNS} data={makeItems(100)} showTableMeta emptyMessage="None" />);
    expect(container.querySelector(".data-table-meta")).toBeNull();
    rerender(<DataTable columns={COLUMNS} data={makeItems(12_345)} tableMetaSuffix=" in the list" emptyMessage="None" />);
    expect(container.querySelector(".data-table-meta")).toHaveTextContent("12,345 items in the list");
  });
});

describe("DataTable sorting", () => {
  const sortButton = (name: string) => screen.getByRole("button", { name: new RegExp(`^${name}`) });

  it("sorts text ascending first, then descending, then back to the data order", () => {
    const data = [
      { id: "a", name: "beta", size: 2, note: "" },
      { id: "b", name: "alpha", size: 3, note: "" },
      { id: "c", name: "gamma", size: 1, note: "" },
    ];
    const { container } = render(<DataTable columns={COLUMNS} data={data} emptyMessage="None" />);
    fireEvent.click(sortButton("Name"));
    expect(sortButton("Name")).toHaveTextContent("Name ↑");
    expect(firstCells(container)).toEqual(["alpha", "beta", "gamma"]);
    fireEvent.click(sortButton("Name"));
    expect(sortButton("Name")).toHaveTextContent("Name ↓");
    expect(firstCells(container)).toEqual(["gamma", "beta", "alpha"]);
    fireEvent.click(sortButton("Name"));
    expect(sortButton("Name")).toHaveTextContent(/^Name$/);
    expect(firstCells(container)).toEqual(["beta", "alpha", "gamma"]);
  });

  it("sorts numbers descending first and adds a column on shift-click", () => {
    const data = [
      { id: "a", name: "b", size: 1, note: "" },
      { id: "b", name: "a", size: 2, note: "" },
      { id: "c", name: "a", size: 1, note: "" },
      { id: "d", name: "b", size: 2, note: "" },
    ];
    const { container } = render(<DataTable columns={COLUMNS} data={data} getRowId={byId} emptyMessage="None" />);
    fireEvent.click(sortButton("Size"));
    expect(sortButton("Size")).toHaveTextContent("Size ↓");
    expect(bodyRows(container).map((r) => r.cells[1].textContent)).toEqual(["2", "2", "1", "1"]);
    fireEvent.click(sortButton("Name"), { shiftKey: true });
    expect(bodyRows(container).map((r) => r.cells[0].textContent + r.cells[1].textContent)).toEqual(["a2", "b2", "a1", "b1"]);
  });

  it("uses a column's own comparison and keeps the data order of equal rows", () => {
    const byLength: DataTableColumn<Item> = {
      accessorKey: "name",
      header: "Length",
      sortFn: (a, b) => a.original.name.length - b.original.name.length,
    };
    const data = ["ccc", "bb", "zz", "a", "yy"].map((name, i) => ({ id: String(i), name, size: 0, note: "" }));
    const { container } = render(<DataTable columns={[byLength]} data={data} emptyMessage="None" />);
    fireEvent.click(sortButton("Length"));
    expect(firstCells(container)).toEqual(["a", "bb", "zz", "yy", "ccc"]);
  });

  it("scrolls back to the top when the sorting changes", () => {
    const { container } = render(<DataTable columns={COLUMNS} data={makeItems(1000)} emptyMessage="None" />);
    scrollTo(container, 3200);
    fireEvent.click(sortButton("Name"));
    expect(scrollArea(container).scrollTop).toBe(0);
    expect(firstCells(container)[0]).toBe("Row 0");
    expect(container.querySelector("th[aria-sort='ascending']")).toHaveTextContent("Name ↑");
  });
});

describe("DataTable filtering", () => {
  it("filters once, 200 ms after the last keystroke, ignoring case and unsearchable columns", () => {
    vi.useFakeTimers();
    const data = [
      { id: "1", name: "ABC one", size: 1, note: "x" },
      { id: "2", name: "two", size: 2, note: "abc" },
      { id: "3", name: "xabcx", size: 3, note: "" },
    ];
    const { container } = render(<DataTable columns={COLUMNS} data={data} enableGlobalFilter emptyMessage="None" />);
    const field = screen.getByRole("searchbox", { name: "Search…" });
    for (const text of ["a", "ab", "abc"]) {
      fireEvent.change(field, { target: { value: text } });
      act(() => vi.advanceTimersByTime(150));
    }
    expect(firstCells(container)).toEqual(["ABC one", "two", "xabcx"]);
    act(() => vi.advanceTimersByTime(49));
    expect(firstCells(container)).toHaveLength(3);
    act(() => vi.advanceTimersByTime(1));
    expect(firstCells(container)).toEqual(["ABC one", "xabcx"]);
  });

  it("searches number columns and shows the empty message across all columns when nothing passes", () => {
    vi.useFakeTimers();
    const { container } = render(
      <DataTable columns={COLUMNS} data={makeItems(20)} enableGlobalFilter enableRowSelection emptyMessage="Nothing here." />,
    );
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "6" } });
    act(() => vi.advanceTimersByTime(200));
    // size 6 at 6 and 13; the name "Row 6" and "Row 16".
    expect(bodyRows(container).map((r) => r.cells[1].textContent)).toEqual(["Row 6", "Row 13", "Row 16"]);
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "no such row" } });
    act(() => vi.advanceTimersByTime(200));
    const empty = container.querySelector("td.data-table-empty")!;
    expect(empty).toHaveTextContent("Nothing here.");
    expect(empty).toHaveAttribute("colspan", "4");
  });

  it("scrolls to the top when the applied text changes", () => {
    vi.useFakeTimers();
    const { container } = render(<DataTable columns={COLUMNS} data={makeItems(1000)} enableGlobalFilter emptyMessage="None" />);
    scrollTo(container, 3200);
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "row" } });
    expect(scrollArea(container).scrollTop).toBe(3200);
    act(() => vi.advanceTimersByTime(200));
    expect(scrollArea(container).scrollTop).toBe(0);
    expect(firstCells(container)[0]).toBe("Row 0");
  });

  it("forgets the search when the search field is switched off", () => {
    vi.useFakeTimers();
    const props = { columns: COLUMNS, data: makeItems(30), emptyMessage: "None" };
    const { container, rerender } = render(<DataTable {...props} enableGlobalFilter />);
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "row 2" } });
    act(() => vi.advanceTimersByTime(200));
    expect(bodyRows(container)).toHaveLength(11);
    rerender(<DataTable {...props} />);
    expect(screen.queryByRole("searchbox")).toBeNull();
    expect(bodyRows(container)).toHaveLength(30);
    rerender(<DataTable {...props} enableGlobalFilter />);
    expect(screen.getByRole("searchbox")).toHaveValue("");
    expect(bodyRows(container)).toHaveLength(30);
  });
});

describe("DataTable near-end callback", () => {
  it("asks for more at once when the first page is too short to scroll, but not for an empty list", () => {
    const onEnd = vi.fn();
    const { rerender } = render(<DataTable columns={COLUMNS} data={[]} onScrollNearEnd={onEnd} emptyMessage="None" />);
    expect(onEnd).not.toHaveBeenCalled();
    rerender(<DataTable columns={COLUMNS} data={makeItems(5)} onScrollNearEnd={onEnd} emptyMessage="None" />);
    expect(onEnd).toHaveBeenCalledTimes(1);
  });

  it("is called on scroll within the near-end distance of the bottom", () => {
    vi.spyOn(HTMLElement.prototype, "scrollHeight", "get").mockReturnValue(32_000);
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(500);
    const onEnd = vi.fn();
    const { container } = render(
      <DataTable columns={COLUMNS} data={makeItems(1000)} onScrollNearEnd={onEnd} scrollNearEndThresholdPx={400} emptyMessage="None" />,
    );
    expect(onEnd).not.toHaveBeenCalled();
    scrollTo(container, 31_000); // 500 px from the bottom
    expect(onEnd).not.toHaveBeenCalled();
    scrollTo(container, 31_100); // 400 px
    expect(onEnd).toHaveBeenCalledTimes(1);
    scrollTo(container, 31_500);
    expect(onEnd).toHaveBeenCalledTimes(2);
  });
});

describe("DataTable selection and rows", () => {
  function Controlled({ data, onChange }: { data: Item[]; onChange: (s: Record<string, boolean>) => void }) {
    const [selection, setSelection] = useState<Record<string, boolean>>({});
    return (
      <DataTable
        columns={COLUMNS}
        data={data}
        getRowId={byId}
        enableGlobalFilter
        enableRowSelection={(item) => item.size !== 0}
        rowSelection={selection}
        onRowSelectionChange={(next) => {
          setSelection(next);
          onChange(next);
        }}
        emptyMessage="None"
      />
    );
  }

  it("selects with the header box only the selectable rows that pass the filter", () => {
    vi.useFakeTimers();
    const onChange = vi.fn();
    const { container } = render(<Controlled data={makeItems(15)} onChange={onChange} />);
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "row 1" } });
    act(() => vi.advanceTimersByTime(200));
    // Rows 1, 10..14 pass; row 14 has size 0 and cannot be selected.
    const rows = bodyRows(container);
    expect(rows).toHaveLength(6);
    expect(within(rows[5]).getByRole("checkbox", { name: "Select row" })).toHaveAttribute("aria-disabled", "true");

    const all = screen.getByRole("checkbox", { name: "Select all rows" });
    fireEvent.click(all);
    expect(onChange).toHaveBeenLastCalledWith({ "id-1": true, "id-10": true, "id-11": true, "id-12": true, "id-13": true });
    expect(all).toHaveAttribute("aria-checked", "true");

    fireEvent.click(within(rows[0]).getByRole("checkbox", { name: "Select row" }));
    expect(onChange).toHaveBeenLastCalledWith({ "id-10": true, "id-11": true, "id-12": true, "id-13": true });
    expect(all).toHaveAttribute("aria-checked", "mixed");

    fireEvent.click(all);
    fireEvent.click(all);
    expect(onChange).toHaveBeenLastCalledWith({});
  });

  it("keeps its own selection when not controlled and marks selected rows", () => {
    const { container } = render(<DataTable columns={COLUMNS} data={makeItems(3)} enableRowSelection emptyMessage="None" />);
    const rows = bodyRows(container);
    fireEvent.click(within(rows[1]).getByRole("checkbox", { name: "Select row" }));
    expect(rows[1]).toHaveAttribute("data-selected");
    expect(rows[0]).not.toHaveAttribute("data-selected");
    expect(container.querySelector("th.data-table-col--select")).not.toBeNull();
  });

  it("stripes odd data rows, marks the active row and reports row clicks but not check-box clicks", () => {
    const onRowClick = vi.fn();
    const data = makeItems(4);
    const { container } = render(
      <DataTable columns={COLUMNS} data={data} getRowId={byId} activeRowId="id-2" onRowClick={onRowClick} enableRowSelection emptyMessage="None" />,
    );
    const rows = bodyRows(container);
    expect(rows.map((r) => r.hasAttribute("data-row-stripe"))).toEqual([false, true, false, true]);
    expect(rows.map((r) => r.hasAttribute("data-selected"))).toEqual([false, false, true, false]);
    expect(rows.every((r) => r.hasAttribute("data-clickable"))).toBe(true);
    fireEvent.click(rows[3].cells[1]);
    expect(onRowClick).toHaveBeenCalledWith(data[3]);
    fireEvent.click(within(rows[0]).getByRole("checkbox"));
    expect(onRowClick).toHaveBeenCalledTimes(1);
  });

  it("gives resizable columns a width, bounds and a handle, and the select column 36 px", () => {
    const { container } = render(<DataTable columns={COLUMNS} data={makeItems(2)} enableRowSelection emptyMessage="None" />);
    const heads = [...container.querySelectorAll("th")];
    expect(heads[0].style.width).toBe("36px");
    expect(heads[1].style.width).toBe("160px");
    expect(heads[1].style.minWidth).toBe("64px");
    expect(heads[1].style.maxWidth).toBe("960px");
    expect(heads[0].querySelector(".data-table-resizer")).toBeNull();
    expect(heads[1].querySelector(".data-table-resizer")).not.toBeNull();
    expect(container.querySelector("table")).toHaveClass("data-table--resizable");
    expect(container.querySelector("table")!.style.width).toBe(`${36 + 3 * 160}px`);
  });
});

describe("DataTable keyboard access", () => {
  it("acts on a clickable row with Enter and Space, keeps one row in the tab order and announces the action", () => {
    const onRowClick = vi.fn();
    const data = makeItems(4);
    const { container } = render(
      <DataTable columns={COLUMNS} data={data} getRowId={byId} onRowClick={onRowClick} enableRowSelection rowActionLabel="Show the file" emptyMessage="None" />,
    );
    const rows = bodyRows(container);
    expect(rows.map((r) => r.tabIndex)).toEqual([0, -1, -1, -1]);
    expect(rows[0]).toHaveAccessibleDescription("Show the file");

    rows[0].focus();
    fireEvent.keyDown(rows[0], { key: "ArrowDown" });
    expect(document.activeElement).toBe(rows[1]);
    fireEvent.keyDown(rows[1], { key: "Enter" });
    fireEvent.keyDown(rows[1], { key: " " });
    expect(onRowClick.mock.calls).toEqual([[data[1]], [data[1]]]);
    expect(rows.map((r) => r.tabIndex)).toEqual([-1, 0, -1, -1]);

    // Keys pressed on a control inside the row stay with that control.
    fireEvent.keyDown(within(rows[2]).getByRole("checkbox"), { key: "Enter" });
    fireEvent.keyDown(rows[1], { key: "Enter", ctrlKey: true });
    expect(onRowClick).toHaveBeenCalledTimes(2);

    fireEvent.keyDown(rows[1], { key: "End" });
    expect(document.activeElement).toBe(rows[3]);
    fireEvent.keyDown(rows[3], { key: "ArrowDown" });
    expect(document.activeElement).toBe(rows[3]);
    fireEvent.keyDown(rows[3], { key: "Home" });
    expect(document.activeElement).toBe(rows[0]);
  });

  it("brings a row that windowing has not placed into the page before focusing it", () => {
    const data = makeItems(50_000);
    const { container } = render(<DataTable columns={COLUMNS} data={data} onRowClick={() => {}} emptyMessage="None" />);
    const table = container.querySelector("table")!;
    expect(table).toHaveAttribute("aria-rowcount", "50001");
    fireEvent.keyDown(bodyRows(container)[0], { key: "End" });
    const focused = document.activeElement as HTMLTableRowElement;
    expect(focused.tagName).toBe("TR");
    expect(focused.cells[0]).toHaveTextContent("Row 49999");
    expect(focused).toHaveAttribute("aria-rowindex", "50001");
    expect(bodyRows(container).length).toBeLessThanOrEqual(34);
    expect(bodyRows(container).filter((r) => r.tabIndex === 0)).toEqual([focused]);
  });

  it("leaves rows without a click action out of the tab order", () => {
    const { container } = render(<DataTable columns={COLUMNS} data={makeItems(3)} emptyMessage="None" />);
    expect(bodyRows(container).some((r) => r.hasAttribute("tabindex") || r.hasAttribute("aria-describedby"))).toBe(false);
  });
});
