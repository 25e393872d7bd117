import { render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { appClosing, markAppClosing } from "./app-closing";
import * as client from "./client";
import { EngineHostProvider } from "./sidecar-host";

afterEach(() => markAppClosing(false));

describe("EngineHostProvider when the page goes", () => {
  it.each([
    { persisted: false, closing: true, shutdowns: 1 },
    { persisted: true, closing: false, shutdowns: 0 },
  ])("pagehide persisted=$persisted: engines shut down $shutdowns time(s), runs they drop read as the page closing: $closing", ({ persisted, closing, shutdowns }) => {
    const shutdown = vi.spyOn(client, "shutdownAllEngines").mockImplementation(() => {
      // The runs the shutdown cuts off are answered after the page is marked closing.
      expect(appClosing()).toBe(true);
      return Promise.resolve();
    });
    const view = render(<EngineHostProvider modules={[]} />);
    const event = new Event("pagehide") as PageTransitionEvent;
    Object.defineProperty(event, "persisted", { value: persisted });
    window.dispatchEvent(event);
    expect(shutdown).toHaveBeenCalledTimes(shutdowns);
    expect(appClosing()).toBe(closing);
    view.unmount();
    shutdown.mockRestore();
  });
});
