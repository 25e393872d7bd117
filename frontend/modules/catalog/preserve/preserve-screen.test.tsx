import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import type { PreserveItem, PreserveList, PreserveMark } from "../save/types";
import { PreserveScreen } from "./preserve-screen";

/** A catalog of marked rows the fake engine filters, pages and marks as the real one does. */
function catalog(rows: PreserveItem[]) {
  const sent: { list: Record<string, unknown>[]; marks: Record<string, unknown>[] } = { list: [], marks: [] };
  const api = {
    catalogListPreserveItems: vi.fn(async (q: { status?: PreserveMark; search?: string; limit: number; offset: number }): Promise<PreserveList> => {
      sent.list.push(q);
      const matching = rows.filter((r) => (!q.status || r.preserveStatus === q.status) && (!q.search || r.path.includes(q.search)));
      const counts = { preserved: 0, skipped: 0, undecided: 0 };
      for (const r of rows) counts[r.preserveStatus] += 1;
      return { items: matching.slice(q.offset, q.offset + q.limit), total: matching.length, counts };
    }),
    catalogSetPreserveMark: vi.fn(async ({ fileIds, status }: { fileIds: (number | string)[]; status: "preserved" | "skipped" }) => {
      sent.marks.push({ fileIds, status });
      let marked = 0;
      for (const r of rows)
        if (fileIds.includes(r.id)) {
          r.preserveStatus = status;
          marked += 1;
        }
      return { marked, missing: fileIds.length - marked };
    }),
  };
  return { api, sent };
}

const rows = (n: number, status: PreserveMark = "undecided"): PreserveItem[] =>
  Array.from({ length: n }, (_, i) => ({ id: i + 1, name: `f${i + 1}.jpg`, path: `/photos/f${i + 1}.jpg`, preserveStatus: status, online: i % 2 === 0, sizeBytes: 100 }));

const tab = (name: RegExp) => screen.getByRole("tab", { name });

describe("Preserve", () => {
  it("an empty catalog sends the user to Discover, on every tab", async () => {
    const { api } = catalog([]);
    const navigate = vi.fn();
    render(<PreserveScreen navigate={navigate} api={api} />);
    expect(await screen.findByText("Nothing is indexed yet. Run Discover after adding a source.")).toBeTruthy();
    await userEvent.click(tab(/^All/));
    await userEvent.click(await screen.findByRole("button", { name: "Go to Discover" }));
    expect(navigate).toHaveBeenCalledWith("/cleanup/discover");
  });

  it("marking a selection from Undecided reloads the first page, moves the rows and the counts", async () => {
    // A page of 100 rows: found by label and pressed with plain events, which keeps the test quick.
    const { api, sent } = catalog(rows(103));
    render(<PreserveScreen navigate={() => {}} api={api} />);
    expect(await screen.findByText("Showing 100 of 103 matching rows. Select files on this page, or load more to extend the selection.")).toBeTruthy();
    fireEvent.click(screen.getByText("Load more"));
    await screen.findByText("Showing 103 of 103 matching rows. Select files on this page, or load more to extend the selection.");
    fireEvent.click(screen.getByLabelText("Select f2.jpg"));
    fireEvent.click(screen.getByLabelText("Select f102.jpg"));
    fireEvent.click(screen.getByText("Preserve selected"));
    await waitFor(() => expect(within(tab(/^Preserved/)).getByText("2")).toBeTruthy());
    expect(sent.marks).toEqual([{ fileIds: [2, 102], status: "preserved" }]);
    expect(sent.list.at(-1)).toEqual({ status: "undecided", limit: 100, offset: 0 });
    expect(screen.queryByLabelText("Select f2.jpg")).toBeNull();
    expect(screen.getByText("Showing 100 of 101 matching rows. Select files on this page, or load more to extend the selection.")).toBeTruthy();
    expect(within(tab(/^Undecided/)).getByText("101")).toBeTruthy();

    // the visible-rows box selects the page, one row's Skip marks one row
    fireEvent.click(screen.getByLabelText("Select all visible rows"));
    expect(screen.getByLabelText("Select f1.jpg")).toBeChecked();
    fireEvent.click(screen.getAllByText("Skip")[0]!);
    await waitFor(() => expect(sent.marks.at(-1)).toEqual({ fileIds: [1], status: "skipped" }));
  });

  it("searches paths after typing stops, and offers all rows when nothing matches", async () => {
    const user = userEvent.setup();
    const { api, sent } = catalog([...rows(3), { id: 9, name: "beach.png", path: "/trips/beach.png", preserveStatus: "preserved", online: false, sizeBytes: 5 }]);
    render(<PreserveScreen navigate={() => {}} api={api} />);
    await screen.findByText("f1.jpg");
    await user.type(screen.getByRole("searchbox", { name: "Search preserve queue" }), "beach");
    expect(await screen.findByText("No rows match this filter.")).toBeTruthy();
    // one request for the whole word, not one per key
    expect(sent.list.filter((q) => q.search)).toEqual([{ status: "undecided", search: "beach", limit: 100, offset: 0 }]);
    await user.click(screen.getByRole("button", { name: "View all rows" }));
    expect(await screen.findByText("beach.png")).toBeTruthy();
    expect(screen.getByText("Offline")).toBeTruthy();
  });

  it("a failed mark shows the engine's words and keeps the rows and the selection", async () => {
    const user = userEvent.setup();
    const { api } = catalog(rows(2));
    api.catalogSetPreserveMark.mockRejectedValueOnce(new Error("The catalog is locked."));
    render(<PreserveScreen navigate={() => {}} api={api} />);
    await user.click(await screen.findByRole("checkbox", { name: "Select f1.jpg" }));
    await user.click(screen.getByRole("button", { name: "Skip selected" }));
    expect(await screen.findByText("The catalog is locked.")).toBeTruthy();
    expect(screen.getByRole("checkbox", { name: "Select f1.jpg" })).toBeChecked();
  });
});
