import { act, render, renderHook, screen, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { publishEngineNotice } from "../sidecar/runtime";
import { EngineHostProvider, useEngineHost } from "../sidecar/sidecar-host";
import { FatalToastStack } from "./fatal-toast-stack";
import { I18nProvider } from "../services/i18n-provider";
import { publishNotification } from "../services/notifications";

const wrapper = ({ children }: { children: ReactNode }) => (
  <I18nProvider>
    <EngineHostProvider modules={[]}>{children}</EngineHostProvider>
  </I18nProvider>
);

describe("sidecar host", () => {
  it("keeps the last 8 notices, dismisses by time stamp, and fails outside its provider", () => {
    const { result } = renderHook(() => useEngineHost(), { wrapper });
    act(() => {
      for (let i = 1; i <= 10; i += 1) publishEngineNotice({ moduleId: "video", message: `n${i}`, receivedAt: i });
      publishEngineNotice({ moduleId: "audio", message: "twin", receivedAt: 10 });
    });
    expect(result.current.fatalErrors.map((n) => n.message)).toEqual(["n4", "n5", "n6", "n7", "n8", "n9", "n10", "twin"]);
    act(() => result.current.dismissFatal(10));
    expect(result.current.fatalErrors.map((n) => n.message)).toEqual(["n4", "n5", "n6", "n7", "n8", "n9"]);
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => renderHook(() => useEngineHost())).toThrow("useEngineHost: missing EngineHostProvider");
  });
});

describe("fatal toast stack", { timeout: 20_000 }, () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const messages = () => [...document.querySelectorAll(".fatal-toast__message")].map((p) => p.textContent);

  it("shows the newest four; a dismissal brings back an older one, gone at once when its time is over", () => {
    render(<FatalToastStack />, { wrapper });
    for (let i = 1; i <= 5; i += 1) {
      act(() => publishNotification({ level: "info", source: "Updates", message: `m${i}` }));
      act(() => vi.advanceTimersByTime(1_000));
    }
    expect(messages()).toEqual(["m2", "m3", "m4", "m5"]);
    act(() => vi.advanceTimersByTime(6_500)); // m1 is now 11.5 s old, m2 10.5 s
    act(() => within(screen.getAllByRole("button", { name: "Dismiss" })[3].parentElement!).getByRole("button", { name: "Dismiss" }).click());
    expect(messages()).toEqual(["m1", "m2", "m3", "m4"]);
    act(() => vi.advanceTimersByTime(600));
    expect(messages()).toEqual(["m2", "m3", "m4"]);
    act(() => vi.advanceTimersByTime(12_000));
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("shows a sidecar notice as an error with the humanised message; open details keep it past twelve seconds", () => {
    render(<FatalToastStack />, { wrapper });
    act(() => publishEngineNotice({ moduleId: "video", message: "Sidecar exited unexpectedly", detail: "Sidecar process exited (exit code 1) [video]" }));
    const toast = screen.getByRole("status").firstElementChild as HTMLElement;
    expect(toast.className).toBe("fatal-toast");
    expect(toast.dataset.level).toBe("error");
    expect(toast.querySelector(".fatal-toast__message")!.textContent).toMatch(/^Video: The background helper stopped unexpectedly\. It starts again by itself when you try again\./);
    act(() => screen.getByRole("button", { name: "Show details" }).click());
    expect(screen.getByText("Sidecar process exited (exit code 1) [video]").tagName).toBe("PRE");
    act(() => vi.advanceTimersByTime(20_000));
    expect(screen.getByRole("status")).toBeInTheDocument();
    act(() => screen.getByRole("button", { name: "Hide details" }).click());
    act(() => vi.advanceTimersByTime(0));
    expect(screen.queryByRole("status")).toBeNull();
  });
});
