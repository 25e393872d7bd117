import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { AudioPreviewPlayButton, AudioPreviewProvider } from "./audio-preview";

describe("source playback dock", () => {
  it("one path plays at a time; a MIDI path shows its banner; Stop clears the dock", () => {
    vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue(undefined);
    vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => undefined);
    render(
      <AudioPreviewProvider>
        <AudioPreviewPlayButton path="/m/a.flac" />
        <AudioPreviewPlayButton path="/m/song.MID" />
      </AudioPreviewProvider>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Play /m/a.flac" }));
    expect(screen.getByRole("button", { name: "Stop /m/a.flac" })).toBeInTheDocument();
    expect(document.querySelector(".audio-preview-dock")).not.toHaveAttribute("data-midi");

    fireEvent.click(screen.getByRole("button", { name: "Play /m/song.MID" }));
    expect(screen.getByRole("button", { name: "Play /m/a.flac" })).toBeInTheDocument();
    expect(screen.getByText("MIDI playback")).toBeInTheDocument();
    expect(screen.getByTitle("/m/song.MID")).toHaveTextContent("song.MID");

    fireEvent.click(screen.getByRole("button", { name: "Stop /m/song.MID" }));
    expect(document.querySelector(".audio-preview-dock")).toBeNull();
  });

});
