import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { registeredModules } from "../modules/registry";
import { CLOSE_SAVE_BUDGET_MS, CloseGuardDialog, runTeardown, type CloseGuardEffects } from "./close-guard";
import type { JobEntry } from "./derive";

const audio = registeredModules.find((m) => m.id === "audio")!;
const job = (id: string, extra: Partial<JobEntry> = {}): JobEntry => ({
  id,
  bucket: "current",
  status: "running",
  moduleId: "audio",
  moduleName: audio.shortName,
  moduleIcon: audio.icon,
  accentColor: audio.accentColor,
  title: `Job ${id}`,
  detail: "Running",
  routePath: "/audio/convert",
  ...extra,
});

/** A guard with recorded effects; `request()` raises a close request of the window. */
function mount(getJobs: () => JobEntry[], overrides: Partial<CloseGuardEffects> = {}) {
  let handler: (() => void) | null = null;
  const log: string[] = [];
  const effects: CloseGuardEffects = {
    enabled: true,
    budgetMs: 5_000,
    onCloseRequested: async (h) => {
      handler = h;
      return () => {
        handler = null;
      };
    },
    shutdowns: () => [() => log.push("host"), () => log.push("audio"), () => log.push("all")],
    flushSaves: () => void log.push("flush"),
    destroyWindow: async () => {
      log.push("destroy");
    },
    ...overrides,
  };
  const view = render(<CloseGuardDialog getJobs={getJobs} effects={effects} />);
  const request = async () => {
    await waitFor(() => expect(handler).not.toBeNull());
    await act(async () => handler!());
  };
  return { view, log, request };
}

const confirmButton = (name: RegExp | string) => screen.getByRole("button", { name });
const click = async (el: HTMLElement, detail = 1) => act(async () => void fireEvent.click(el, { detail }));

afterEach(() => vi.useRealTimers());

describe("close guard", () => {
  it("with nothing unfinished, stops every sidecar, saves pending state, then destroys the window without asking", async () => {
    const { log, request } = mount(() => []);
    await request();
    await waitFor(() => expect(log).toContain("destroy"));
    expect(log.slice(0, 3).sort()).toEqual(["all", "audio", "host"]);
    expect(log.slice(3)).toEqual(["flush", "destroy"]);
    expect(screen.queryByRole("button", { name: "Keep app open" })).toBeNull();
  });

  it("destroys the window only once the saves are on the disk, and not later than their budget", async () => {
    let written: () => void = () => {};
    const { log, request } = mount(() => [], { flushSaves: () => new Promise<void>((resolve) => (written = () => (log.push("written"), resolve()))) });
    await request();
    await new Promise((r) => setTimeout(r, 50));
    expect(log).not.toContain("destroy");
    written();
    await waitFor(() => expect(log.slice(-2)).toEqual(["written", "destroy"]));

    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const stuck = mount(() => [], { flushSaves: () => new Promise<void>(() => {}) });
    await stuck.request();
    await act(async () => void vi.advanceTimersByTime(CLOSE_SAVE_BUDGET_MS + 10));
    await waitFor(() => expect(stuck.log).toContain("destroy"));
    expect(warn).toHaveBeenCalledWith(`[shell] saving the page's state exceeded ${CLOSE_SAVE_BUDGET_MS}ms`);
    warn.mockRestore();
  });

  it("asks first, and keeping the app open ends nothing", async () => {
    const { log, request } = mount(() => [job("a")]);
    await request();
    expect(screen.getByText("Close with 1 unfinished job?")).toBeInTheDocument();
    expect(screen.getByRole("list", { name: "Unfinished jobs" })).toHaveTextContent("Audio · Job aRunning");
    expect(confirmButton("Close and interrupt 1 job")).toBeInTheDocument();
    await click(screen.getByRole("button", { name: "Keep app open" }));
    await waitFor(() => expect(screen.queryByText("Close with 1 unfinished job?")).toBeNull());
    expect(log).toEqual([]);
  });

  it("writes counts with digit grouping", async () => {
    const { request } = mount(() => Array.from({ length: 1200 }, (_, i) => job(String(i))));
    await request();
    expect(screen.getByText("Close with 1,200 unfinished jobs?")).toBeInTheDocument();
    expect(confirmButton("Close and interrupt 1,200 jobs")).toBeInTheDocument();
  });

  it("a list that changed under the review is shown again; the next press closes", async () => {
    let jobs = [job("a", { runKey: 1 })];
    const { log, request } = mount(() => jobs);
    await request();
    jobs = [job("a", { runKey: 2 })]; // a new run of the same entry
    await click(confirmButton("Close and interrupt 1 job"));
    expect(screen.getByRole("status")).toHaveTextContent("The job list changed. Review it before closing.");
    expect(screen.getByRole("button", { name: "Keep app open" })).toHaveFocus();
    jobs = [];
    await click(confirmButton("Close and interrupt 1 job"));
    expect(screen.getByText("The jobs have finished")).toBeInTheDocument();
    expect(log).toEqual([]);
    await click(confirmButton("Close app"));
    await waitFor(() => expect(log).toContain("destroy"));
  });

  it("ignores the second click of a double click and a second close request during the review", async () => {
    let jobs = [job("a")];
    const { log, request } = mount(() => jobs);
    await request();
    jobs = [];
    await click(confirmButton("Close and interrupt 1 job"), 2);
    await request();
    expect(screen.getByText("Close with 1 unfinished job?")).toBeInTheDocument();
    expect(log).toEqual([]);
  });

  it("a failing job check never closes: it says so and can be tried again", async () => {
    let fail = true;
    const { log, request } = mount(() => {
      if (fail) throw new Error("store gone");
      return [];
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    await request();
    expect(screen.getByText("Job status could not be checked.")).toBeInTheDocument();
    fail = false;
    await click(confirmButton("Try closing again"));
    await waitFor(() => expect(log).toContain("destroy"));
  });

  it("a window that cannot be destroyed leaves the error with a way to try again", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { request } = mount(() => [], { destroyWindow: async () => Promise.reject("no window") });
    await request();
    expect(await screen.findByText("The app could not close. Check your jobs before trying again.")).toBeInTheDocument();
    expect(confirmButton("Try closing again")).toBeInTheDocument();
  });
});

describe("teardown budget", () => {
  it("a shutdown that never answers delays the close by exactly the budget; a throwing one stops no other", async () => {
    vi.useFakeTimers();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const ran: string[] = [];
    let done = false;
    void runTeardown(
      [
        () => {
          throw new Error("sync failure");
        },
        () => new Promise(() => {}),
        () => ran.push("third"),
      ],
      5_000,
    ).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(4_999);
    expect(done).toBe(false);
    expect(ran).toEqual(["third"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
    expect(warn).toHaveBeenCalledWith("[shell] sidecar teardown exceeded 5000ms");
  });
});
