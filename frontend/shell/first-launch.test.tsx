import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { installMockHost } from "../host/testing";
import { FirstLaunchModal, PRIVACY_URL, TERMS_ACCEPTED_KEY, TERMS_URL, firstLaunchStep, useTermsAcceptance, type FirstLaunchAnalytics } from "./first-launch";
import { SHELL_NAMESPACE, SettingsStore, useSetting } from "../services/settings-store";

// The analytics settings as the shell hands them to the dialog: read from and written to the store.
function useStoredAnalytics(): FirstLaunchAnalytics {
  const consentResolved = useSetting<unknown>(SHELL_NAMESPACE, "analytics-consent-resolved", false) === true;
  return {
    isAvailable: true,
    consentResolved,
    resolveConsent: (enabled, replay = false) => {
      SettingsStore.set(SHELL_NAMESPACE, "analytics-enabled", enabled);
      SettingsStore.set(SHELL_NAMESPACE, "analytics-replay-enabled", enabled && replay);
      SettingsStore.set(SHELL_NAMESPACE, "analytics-consent-resolved", true);
    },
  };
}

// A stand-in for the shell's frame: the dialog while the first launch is pending, else the screen.
function Gate({ onQuit }: { onQuit?: () => void }) {
  const analytics = useStoredAnalytics();
  const pending = firstLaunchStep(useTermsAcceptance().accepted, analytics) !== null;
  return (
    <>
      {pending ? <FirstLaunchModal analytics={analytics} onQuit={onQuit} /> : null}
      {pending ? null : <main>Launcher screen</main>}
    </>
  );
}

const stored = () => ({
  terms: SettingsStore.get(SHELL_NAMESPACE, TERMS_ACCEPTED_KEY, undefined),
  enabled: SettingsStore.get(SHELL_NAMESPACE, "analytics-enabled", undefined),
  replay: SettingsStore.get(SHELL_NAMESPACE, "analytics-replay-enabled", undefined),
  resolved: SettingsStore.get(SHELL_NAMESPACE, "analytics-consent-resolved", undefined),
});

const box = (name: RegExp) => screen.getByRole("checkbox", { name }) as HTMLInputElement;

describe("first-launch dialog", { timeout: 20_000 }, () => {
  it("on a fresh profile blocks the screen with the terms step, both boxes ticked", () => {
    render(<Gate />);
    expect(screen.getByRole("dialog", { name: "First launch setup" })).toHaveAttribute("data-step", "terms");
    expect(screen.getByText("Welcome")).toBeInTheDocument();
    expect(screen.queryByText("Launcher screen")).not.toBeInTheDocument();
    expect(box(/Anonymous crash and usage analytics/).checked).toBe(true);
    expect(box(/session replay/)).toMatchObject({ disabled: false, checked: true });
  });

  it.each([
    ["both boxes as offered", [], { enabled: true, replay: true }],
    ["replay unticked", [/session replay/], { enabled: true, replay: false }],
    ["analytics unticked", [/Anonymous crash/], { enabled: false, replay: false }],
    ["analytics off and on again", [/Anonymous crash/, /Anonymous crash/], { enabled: true, replay: true }],
  ])("Get started with %s settles consent and the terms in one press", async (_what, ticks, choice) => {
    const user = userEvent.setup();
    render(<Gate />);
    for (const name of ticks) await user.click(box(name));
    await user.click(screen.getByRole("button", { name: "Get started" }));
    expect(stored()).toEqual({ terms: true, resolved: true, ...choice });
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    expect(screen.getByText("Launcher screen")).toBeInTheDocument();
  });

  it("keeps the replay choice while analytics is ticked off and on again", async () => {
    const user = userEvent.setup();
    render(<Gate />);
    await user.click(box(/session replay/));
    await user.click(box(/Anonymous crash/));
    expect(box(/session replay/).disabled).toBe(true);
    await user.click(box(/Anonymous crash/));
    expect(box(/session replay/)).toMatchObject({ disabled: false, checked: false });
  });

  it("asks only for analytics when the terms were accepted earlier", async () => {
    SettingsStore.set(SHELL_NAMESPACE, TERMS_ACCEPTED_KEY, true);
    const user = userEvent.setup();
    render(<Gate />);
    expect(screen.getByRole("dialog")).toHaveAttribute("data-step", "analytics");
    expect(screen.getByRole("list", { name: "Analytics details" }).children).toHaveLength(3);
    await user.click(screen.getByRole("button", { name: "Keep both off" }));
    expect(stored()).toEqual({ terms: true, enabled: false, replay: false, resolved: true });
    expect(screen.getByText("Launcher screen")).toBeInTheDocument();
  });

  it("cannot be dismissed; Quit closes through the given path and the legal links open the web site", async () => {
    const host = installMockHost();
    host.handle("plugin:opener|open_url", () => null);
    const quit = vi.fn();
    const user = userEvent.setup();
    render(<Gate onQuit={quit} />);
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    await act(async () => {
      fireEvent.pointerDown(document.body);
      fireEvent.click(document.body);
    });
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Close" })).not.toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Privacy" }));
    expect(host.callsOf("plugin:opener|open_url")[0].args).toEqual({ url: PRIVACY_URL });
    expect(screen.queryByRole("status")).toBeNull();
    // Without a browser the address stays on screen, to copy.
    vi.spyOn(console, "error").mockImplementation(() => {});
    host.handle("plugin:opener|open_url", () => {
      throw "Failed to open: Operation not supported";
    });
    await user.click(screen.getByRole("button", { name: "Terms" }));
    expect(await screen.findByRole("status")).toHaveTextContent(`No web browser opened the page. Its address, to copy: ${TERMS_URL}`);
    await user.click(screen.getByRole("button", { name: "Quit" }));
    expect(quit).toHaveBeenCalledTimes(1);
    expect(stored().terms).toBeUndefined();
  });

  it("shows nothing when both are settled", () => {
    SettingsStore.set(SHELL_NAMESPACE, TERMS_ACCEPTED_KEY, true);
    SettingsStore.set(SHELL_NAMESPACE, "analytics-consent-resolved", true);
    render(<Gate />);
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
  });
});
