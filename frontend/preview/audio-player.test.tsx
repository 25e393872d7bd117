import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AudioPlayer } from "./audio-player";
import { waveformPeakCache } from "./waveform";

/** jsdom's media elements cannot play: these stand-ins flip `paused` and fire the events. */
function fakePlayback() {
  const setPaused = (el: HTMLMediaElement, paused: boolean) => Object.defineProperty(el, "paused", { value: paused, configurable: true });
  vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(function (this: HTMLMediaElement) {
    setPaused(this, false);
    this.dispatchEvent(new Event("play"));
    return Promise.resolve();
  });
  vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(function (this: HTMLMediaElement) {
    setPaused(this, true);
    this.dispatchEvent(new Event("pause"));
  });
}

function setMedia(audio: HTMLAudioElement, values: { duration?: number; currentTime?: number }) {
  if (values.duration !== undefined) {
    Object.defineProperty(audio, "duration", { value: values.duration, configurable: true });
    fireEvent(audio, new Event("durationchange"));
  }
  if (values.currentTime !== undefined) {
    audio.currentTime = values.currentTime;
    fireEvent(audio, new Event("timeupdate"));
  }
}

const audioElement = () => document.querySelector("audio")!;
const bars = () => [...document.querySelectorAll(".shell-audio-player__waveform rect")];

beforeEach(() => {
  waveformPeakCache.clear();
  fakePlayback();
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => vi.unstubAllGlobals());

describe("AudioPlayer", { timeout: 20000 }, () => {
  it("stops by rewinding to 0:00 and calling onStop; Play again starts from the beginning", async () => {
    const onStop = vi.fn();
    render(<AudioPlayer src="http://x/a.wav" onStop={onStop} />);
    await userEvent.click(screen.getByRole("button", { name: "Play" }));
    setMedia(audioElement(), { duration: 90, currentTime: 42.5 });
    expect(screen.getByText("0:42")).toBeInTheDocument();
    expect(screen.getByRole("slider", { name: "Playback position" })).toHaveAttribute("aria-valuetext", "0:42 of 1:30");

    await userEvent.click(screen.getByRole("button", { name: "Stop" }));
    expect(onStop).toHaveBeenCalledTimes(1);
    expect(audioElement().currentTime).toBe(0);
    expect(screen.getByText("0:00")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Play" }));
    expect(audioElement().currentTime).toBe(0);
  });

  it("seeks to the pressed point of the lane", () => {
    render(<AudioPlayer src="http://x/a.wav" />);
    setMedia(audioElement(), { duration: 200 });
    const lane = screen.getByRole("slider", { name: "Playback position" });
    vi.spyOn(lane, "getBoundingClientRect").mockReturnValue({ left: 100, width: 400, top: 0, height: 32, right: 500, bottom: 32, x: 100, y: 0, toJSON() {} });
    fireEvent.pointerDown(lane, { button: 0, clientX: 200, pointerId: 1 });
    expect(audioElement().currentTime).toBe(50);
    fireEvent.pointerMove(lane, { clientX: 900, pointerId: 1 });
    expect(audioElement().currentTime).toBe(200);
  });

  it("without allowSeek shows a progress bar whose clicks neither seek nor reach the enclosing row", () => {
    const rowClick = vi.fn();
    render(
      <div onClick={rowClick}>
        <AudioPlayer src="http://x/a.wav" allowSeek={false} />
      </div>,
    );
    setMedia(audioElement(), { duration: 200 });
    const lane = screen.getByRole("progressbar", { name: "Playback position" });
    fireEvent.pointerDown(lane, { button: 0, clientX: 10, pointerId: 1 });
    fireEvent.click(lane);
    expect(rowClick).not.toHaveBeenCalled();
    expect(audioElement().currentTime).toBe(0);
  });

  it("moves every player's volume together and plays at the cubed volume", () => {
    render(
      <>
        <AudioPlayer src="http://x/a.wav" ariaLabel="first" />
        <AudioPlayer src="http://x/b.wav" ariaLabel="second" />
      </>,
    );
    const [first, second] = screen.getAllByRole("slider", { name: "Preview volume" });
    fireEvent.change(first, { target: { value: "50" } });
    expect(second).toHaveValue("50");
    for (const audio of document.querySelectorAll("audio")) expect(audio.volume).toBeCloseTo(0.125);
  });

  it("draws 240 bars from the decoded peaks, and a flat placeholder when decoding fails", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => new Response(new Uint8Array(4))));
    vi.stubGlobal(
      "AudioContext",
      class {
        async decodeAudioData() {
          return { numberOfChannels: 1, getChannelData: () => Float32Array.from({ length: 480 }, (_, i) => (i < 2 ? 1 : 0.5)) };
        }
        async close() {}
      },
    );
    const { unmount } = render(<AudioPlayer src="http://x/peaks.wav" />);
    await waitFor(() => expect(document.querySelector(".shell-audio-player")).toHaveAttribute("data-waveform", "ready"));
    expect(bars()).toHaveLength(240);
    expect(bars()[0].getAttribute("height")).toBe("28");
    expect(bars()[1].getAttribute("height")).toBe("15");
    unmount();

    vi.stubGlobal("fetch", vi.fn(async () => new Response("", { status: 500 })));
    render(<AudioPlayer src="http://x/broken.wav" />);
    await waitFor(() => expect(bars()[0].getAttribute("height")).toBe(String(2 + 26 * 0.12)));
    expect(document.querySelector(".shell-audio-player")).toHaveAttribute("data-waveform", "ready");
  });
});
