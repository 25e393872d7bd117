import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { VideoPreviewProvider, VideoPreviewToggle } from "./preview-dock";

// The player itself is the shared preview's; here it shows which file it plays and offers its stop.
vi.mock("../../preview/media-preview", () => ({
  MediaPreview: ({ path, kind, onStop }: { path: string; kind: string; onStop: () => void }) => (
    <button type="button" onClick={onStop}>
      {`stop ${kind} ${path}`}
    </button>
  ),
}));

describe("source preview dock", () => {
  it("plays one file at a time, and closes from its toggle or the player's stop", () => {
    const onOpen = vi.fn();
    render(
      <VideoPreviewProvider fallback={vi.fn()}>
        <VideoPreviewToggle path="/v/a.mp4" onOpen={onOpen} />
        <VideoPreviewToggle path="/v/b.mkv" />
      </VideoPreviewProvider>,
    );
    expect(screen.queryByRole("region", { name: "Video preview" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Preview /v/a.mp4" }));
    expect(onOpen).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("region", { name: "Video preview" })).toHaveTextContent("stop video /v/a.mp4");
    fireEvent.click(screen.getByRole("button", { name: "Preview /v/b.mkv" }));
    expect(screen.getByRole("button", { name: "Preview /v/a.mp4" })).toBeInTheDocument();
    expect(screen.getByRole("region", { name: "Video preview" })).toHaveTextContent("stop video /v/b.mkv");
    fireEvent.click(screen.getByRole("button", { name: "Hide preview /v/b.mkv" }));
    expect(screen.queryByRole("region", { name: "Video preview" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Preview /v/a.mp4" }));
    fireEvent.click(screen.getByRole("button", { name: "stop video /v/a.mp4" }));
    expect(screen.queryByRole("region", { name: "Video preview" })).toBeNull();
  });

  it("cannot be used outside its provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => render(<VideoPreviewToggle path="/v/a.mp4" />)).toThrow("VideoPreviewProvider required");
  });
});
