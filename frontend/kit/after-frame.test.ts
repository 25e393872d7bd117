// isolated: it holds the page's start work, which lives in the module for the page's life.
import { afterEach, describe, expect, it, vi } from "vitest";
import { afterFirstFrame, holdUntilFirstFrame } from "./after-frame";

/** A frame clock the test draws by hand: `draw()` runs the frame callbacks, then the tasks they queued. */
function handDrawnFrames() {
  const frames: FrameRequestCallback[] = [];
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
  vi.stubGlobal("cancelAnimationFrame", () => undefined);
  return {
    draw() {
      for (const callback of frames.splice(0)) callback(0);
      vi.runAllTimers();
    },
  };
}

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("work held for the first frame", () => {
  it("runs at once when nothing is held, and after the drawn frame while the start holds it", () => {
    const clock = handDrawnFrames();
    const ran: string[] = [];
    afterFirstFrame(() => ran.push("unheld"));
    expect(ran).toEqual(["unheld"]);

    holdUntilFirstFrame();
    afterFirstFrame(() => ran.push("first"));
    const drop = afterFirstFrame(() => ran.push("dropped"));
    afterFirstFrame(() => ran.push("second"));
    drop();
    expect(ran).toEqual(["unheld"]);

    clock.draw();
    expect(ran).toEqual(["unheld", "first", "second"]);
    // Once the frame is drawn nothing is held any more.
    afterFirstFrame(() => ran.push("later"));
    expect(ran.at(-1)).toBe("later");
  });
});
