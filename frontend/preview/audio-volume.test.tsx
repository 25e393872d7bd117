import { act, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { SHELL_AUDIO_VOLUME_KEY, readShellAudioVolume, useShellAudioVolume, volumeToGain, writeShellAudioVolume } from "./audio-volume";

describe("shared preview volume", () => {
  it.each([
    [null, 0.6],
    ["", 0.6],
    ["abc", 0.6],
    ["Infinity", 0.6],
    ["1.7", 1],
    ["-0.2", 0],
    ["0.35", 0.35],
  ])("stored %j reads as %s", (stored, volume) => {
    if (stored !== null) window.localStorage.setItem(SHELL_AUDIO_VOLUME_KEY, stored);
    expect(readShellAudioVolume()).toBe(volume);
  });

  it("plays at the cube of the volume", () => {
    expect(volumeToGain(0.6)).toBeCloseTo(0.216);
    expect(volumeToGain(2)).toBe(1);
  });

  it("moves every user of the hook at once and stores the clamped value", () => {
    const first = renderHook(() => useShellAudioVolume());
    const second = renderHook(() => useShellAudioVolume());
    act(() => first.result.current.setVolume(1.4));
    expect(second.result.current.volume).toBe(1);
    expect(window.localStorage.getItem(SHELL_AUDIO_VOLUME_KEY)).toBe("1");
  });

  it("keeps a volume storage refuses in memory for the page, and reads 0.6 when storage cannot be read", () => {
    const setItem = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    writeShellAudioVolume(0.3);
    expect(readShellAudioVolume()).toBe(0.3);
    setItem.mockRestore();
    writeShellAudioVolume(0.6);
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(readShellAudioVolume()).toBe(0.6);
  });
});
