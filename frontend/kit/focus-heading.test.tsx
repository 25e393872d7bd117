import { act, render, screen } from "@testing-library/react";
import { useRef, useState } from "react";
import { describe, expect, it } from "vitest";
import { useFocusHeadingOnChange } from "./focus-heading";

/** A page area whose content follows `page`; "late" pages render their heading only when `ready`. */
function Area({ page, ready = true }: { page: string; ready?: boolean }) {
  const root = useRef<HTMLElement>(null);
  useFocusHeadingOnChange(page, root);
  return (
    <main ref={root}>
      <div hidden>
        <h1>Kept page at rest</h1>
      </div>
      <button type="button">chrome</button>
      {ready ? <h1>{page}</h1> : <p>Loading…</p>}
      <input aria-label="field" />
    </main>
  );
}

describe("focus after a move to a new page or step", () => {
  it("stays where it is on the first render, then goes to the shown heading of each new page (not a hidden one)", () => {
    const { rerender } = render(<Area page="Convert" />);
    expect(document.activeElement).toBe(document.body);
    screen.getByRole("button", { name: "chrome" }).focus();
    rerender(<Area page="Output" />);
    const heading = screen.getByRole("heading", { name: "Output" });
    expect(document.activeElement).toBe(heading);
    // Reachable by script, out of the Tab order.
    expect(heading.getAttribute("tabindex")).toBe("-1");
  });

  // A page whose heading comes only after "load" (a screen loaded on demand); "go" moves to it.
  function Later() {
    const [ready, setReady] = useState(false);
    const [page, setPage] = useState("one");
    return (
      <>
        <button type="button" onClick={() => setPage("two")}>
          go
        </button>
        <button type="button" onClick={() => setReady(true)}>
          load
        </button>
        <Area page={page} ready={ready} />
      </>
    );
  }

  it.each([
    ["waits for a heading rendered later", false],
    ["leaves the focus in a field the user went to before the heading came", true],
  ])("%s", async (_, userMoves) => {
    render(<Later />);
    const go = screen.getByRole("button", { name: "go" });
    go.focus();
    act(() => go.click());
    expect(document.activeElement).toBe(go);
    const field = screen.getByLabelText("field");
    if (userMoves) field.focus();
    await act(async () => screen.getByRole("button", { name: "load" }).click());
    expect(document.activeElement).toBe(userMoves ? field : screen.getByRole("heading", { name: "two" }));
  });
});
