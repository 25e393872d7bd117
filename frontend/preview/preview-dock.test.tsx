import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { createPreviewDock, type PreviewDock } from "./preview-dock";

// The player is the file preview's; here it names the file it shows and offers its stop.
vi.mock("./media-preview", () => ({
  MediaPreview: ({ path, kind, onStop }: { path: string; kind: string; onStop: () => void }) => (
    <button type="button" onClick={onStop}>
      {`stop ${kind} ${path}`}
    </button>
  ),
}));

function Toggle({ dock, path, name }: { dock: PreviewDock; path: string; name: string }) {
  const { shown, toggle } = dock.useToggle(path);
  return (
    <button type="button" onClick={toggle}>
      {`${shown ? "hide" : "show"} ${name} ${path}`}
    </button>
  );
}

describe("source preview dock", () => {
  it("keeps each dock's file its own, and scrolls into view only the dock that asks to", () => {
    const scroll = vi.fn();
    Element.prototype.scrollIntoView = scroll;
    const first = createPreviewDock({ kind: "image", label: "First", providerName: "FirstProvider" });
    const second = createPreviewDock({ kind: "video", label: "Second", providerName: "SecondProvider", scrollIntoView: true });
    render(
      <first.Provider fallback={vi.fn()}>
        <Toggle dock={first} path="/a" name="first" />
        <second.Provider fallback={vi.fn()}>
          <Toggle dock={second} path="/a" name="second" />
          <Toggle dock={first} path="/b" name="first" />
        </second.Provider>
      </first.Provider>,
    );
    fireEvent.click(screen.getByText("show first /a"));
    expect(screen.getByRole("region", { name: "First" })).toHaveTextContent("stop image /a");
    expect(screen.queryByRole("region", { name: "Second" })).toBeNull();
    expect(screen.getByText("show second /a")).toBeInTheDocument();
    expect(scroll).not.toHaveBeenCalled();
    fireEvent.click(screen.getByText("show second /a"));
    expect(screen.getByRole("region", { name: "Second" })).toHaveTextContent("stop video /a");
    expect(scroll).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByText("stop image /a"));
    expect(screen.queryByRole("region", { name: "First" })).toBeNull();
    expect(screen.getByRole("region", { name: "Second" })).toBeInTheDocument();
    // A toggle of the outer dock inside the inner one still shows its file in the outer dock.
    fireEvent.click(screen.getByText("show first /b"));
    expect(screen.getByRole("region", { name: "First" })).toHaveTextContent("stop image /b");
    expect(screen.getByRole("region", { name: "Second" })).toHaveTextContent("stop video /a");
  });

  it("names its provider when used outside it", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const dock = createPreviewDock({ kind: "image", label: "Dock", providerName: "DockProvider" });
    expect(() => render(<Toggle dock={dock} path="/a" name="dock" />)).toThrow("DockProvider required");
  });
});
