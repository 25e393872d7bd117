import { render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  claimExclusivePlayback,
  isInPreviewOverlay,
  playbackGeneration,
  registerPreviewMedia,
  resetExclusivePlaybackForTests,
  useExclusiveMediaPlayback,
} from "./exclusive-playback";
import { publishNotification, subscribeNotifications, type ShellNotification } from "./notifications";

afterEach(() => resetExclusivePlaybackForTests());

describe("notification bus", () => {
  it("stamps each notification and gives two of the same millisecond distinct identities", () => {
    vi.spyOn(Date, "now").mockReturnValue(5_000);
    const seen: ShellNotification[] = [];
    const stop = subscribeNotifications((n) => seen.push(n));
    publishNotification({ level: "warning", source: "convert", message: "One." });
    publishNotification({ level: "error", source: "convert", message: "Two.", detail: "d" });
    stop();
    publishNotification({ level: "info", source: "x", message: "Unheard." });
    expect(seen).toHaveLength(2);
    expect(seen[0]).toEqual({ level: "warning", source: "convert", message: "One.", receivedAt: expect.any(Number) });
    expect(seen[1].receivedAt).toBeGreaterThan(seen[0].receivedAt);
    expect(seen[0].receivedAt).toBeGreaterThanOrEqual(5_000);
  });

  it("keeps calling listeners after one throws", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const second = vi.fn();
    const a = subscribeNotifications(() => {
      throw new Error("bad");
    });
    const b = subscribeNotifications(second);
    publishNotification({ level: "info", source: "s", message: "m" });
    a();
    b();
    expect(second).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith("[notifications] listener threw", expect.any(Error));
  });
});

function media(tag: "audio" | "video" = "audio") {
  const element = document.createElement(tag);
  element.setAttribute("src", "http://x/a.mp3");
  let paused = true;
  Object.defineProperty(element, "paused", { get: () => paused });
  element.pause = vi.fn(() => {
    paused = true;
  });
  element.load = vi.fn();
  const start = () => {
    paused = false;
    element.dispatchEvent(new Event("play"));
  };
  document.body.append(element);
  return { element, start };
}

describe("exclusive playback", () => {
  it("pauses every other element on play and pre-empts an owner that does not own the new one", () => {
    function Host() {
      useExclusiveMediaPlayback();
      return null;
    }
    render(<Host />);
    const a = media();
    const b = media("video");
    const preview = media();
    const owner = { preempt: vi.fn(), owns: (e: HTMLMediaElement) => e === preview.element };
    claimExclusivePlayback(owner);
    registerPreviewMedia([preview.element, null]);
    preview.start();
    expect(owner.preempt).not.toHaveBeenCalled();

    a.start();
    b.start();
    expect(a.element.pause).toHaveBeenCalled();
    expect(owner.preempt).toHaveBeenCalledTimes(1);
    expect(preview.element.hasAttribute("src")).toBe(false);
    expect(preview.element.load).toHaveBeenCalled();
  });

  it("releasing an old claim leaves the newer player's media alone", () => {
    const first = { preempt: vi.fn(), owns: () => false };
    const second = { preempt: vi.fn(), owns: () => false };
    const oldMedia = media();
    const releaseFirst = claimExclusivePlayback(first);
    registerPreviewMedia([oldMedia.element]);
    const before = playbackGeneration();
    claimExclusivePlayback(second);
    expect(first.preempt).toHaveBeenCalledTimes(1);
    expect(oldMedia.element.hasAttribute("src")).toBe(false);
    expect(playbackGeneration()).toBe(before + 1);

    const newMedia = media();
    registerPreviewMedia([newMedia.element]);
    releaseFirst();
    expect(newMedia.element.getAttribute("src")).toBe("http://x/a.mp3");
    expect(second.preempt).not.toHaveBeenCalled();
  });

  it("recognises preview overlays", () => {
    document.body.innerHTML = '<div class="preview-dialog"><button id="in">x</button></div><div data-slot="select-popup"><i id="opt"></i></div><p id="out"></p>';
    expect(isInPreviewOverlay(document.getElementById("in"))).toBe(true);
    expect(isInPreviewOverlay(document.getElementById("opt"))).toBe(true);
    expect(isInPreviewOverlay(document.getElementById("out"))).toBe(false);
    document.body.innerHTML = "";
  });
});
