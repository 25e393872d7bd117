import { act, fireEvent, render, screen, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { describe, expect, it, vi } from "vitest";
import { registeredModules } from "../modules/registry";
import { I18nProvider } from "../services/i18n-provider";
import { FlowStore, JobsContext, type JobsContextValue } from "../flows/flow-store";
import { FLOW_IDS, type FlowId } from "../modules/flow-table";
import { installMockHost } from "../host/testing";
import { appDataFolderName } from "../services/app-data";
import { subscribeNotifications } from "../services/notifications";
import { runHistory } from "../flows/run-history";
import { JobsScreen } from "./jobs-screen";

function withStores(setup: Partial<Record<FlowId, Record<string, unknown>>>) {
  const stores = new Map<FlowId, FlowStore>(FLOW_IDS.map((id) => [id, new FlowStore()]));
  for (const [id, record] of Object.entries(setup)) stores.get(id as FlowId)!.setMany(record!);
  const value: JobsContextValue = { getStore: (id) => stores.get(id as FlowId)!, subscribeActive: () => () => {}, getActiveSnapshot: () => new Set() };
  const wrap = (children: ReactNode) => (
    <I18nProvider>
      <JobsContext.Provider value={value}>{children}</JobsContext.Provider>
    </I18nProvider>
  );
  return { stores, wrap };
}

const section = (name: string) => screen.getByRole("region", { name });

describe("JobsScreen", () => {
  it("shows the three sections and totals, and follows the stores as they change", () => {
    const { stores, wrap } = withStores({
      "video.convert": { step: "progress", progressSnapshot: { completed: 1, total: 4 } },
      "audio.convert": { step: "results", runtimeError: "Disk full." },
    });
    const onNavigate = vi.fn();
    render(wrap(<JobsScreen modules={registeredModules} onNavigate={onNavigate} />));
    expect(within(section("Running")).getByRole("progressbar", { name: "Video conversion progress" })).toHaveAttribute("aria-valuenow", "25");
    expect(within(section("Up next")).getByText("No queued jobs")).toBeInTheDocument();
    expect(within(section("History")).getByText("Disk full.")).toHaveClass("jobs-row-detail--error");
    const totals = screen.getByRole("group", { name: "Job totals" });
    expect([...totals.querySelectorAll(".jobs-stat-value")].map((n) => n.textContent)).toEqual(["1", "0", "1", "1"]);

    act(() => stores.get("video.convert")!.setMany({ step: "results", runResult: { completed: 4, failed: 0, skipped: 0 } }));
    expect(within(section("Running")).getByText("Nothing running")).toBeInTheDocument();
    fireEvent.click(within(section("History")).getByRole("button", { name: "Open Video conversion" }));
    expect(onNavigate).toHaveBeenCalledWith("/video/convert");
  });

  it("offers Pause all only for a running convert flow, and a compress-mode run only Open", () => {
    const { wrap } = withStores({ "pictures.convert": { step: "progress", runOperation: "optimize-web" } });
    const { unmount } = render(wrap(<JobsScreen modules={registeredModules} onNavigate={() => {}} />));
    expect(screen.getByRole("button", { name: "Pause all" })).toBeDisabled();
    unmount();
    const compress = withStores({ "pictures.convert": { step: "progress", runOperation: "compress" }, "audio.convert": { step: "progress" } });
    render(compress.wrap(<JobsScreen modules={registeredModules} onNavigate={() => {}} />));
    expect(screen.getByRole("button", { name: "Pause all" })).toBeEnabled();
    const row = screen.getByText("Compress: 0 files").closest("li")!;
    expect(within(row).getAllByRole("button").map((b) => b.getAttribute("aria-label"))).toEqual(["Open Compress: 0 files"]);
  });

  it("says why a failed Pause or Logs did nothing", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
    const host = installMockHost();
    host.handle("plugin:path|resolve_directory", () => "/home/u/.local/share");
    host.handle("plugin:fs|mkdir", () => null);
    host.handle("plugin:opener|open_path", () => {
      throw "Failed to open: Operation not supported";
    });
    const seen: string[] = [];
    const stop = subscribeNotifications((n) => seen.push(n.message));
    // No engine is running for the module: its Pause cannot reach one.
    const { stores, wrap } = withStores({ "audio.convert": { step: "progress", runTotalCount: 3 } });
    render(wrap(<JobsScreen modules={registeredModules} onNavigate={() => {}} />));
    await act(async () => fireEvent.click(within(section("Running")).getByRole("button", { name: /^Pause / })));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Logs" })));
    stop();
    expect(stores.get("audio.convert")!.get("isProgressPaused", false)).toBe(false);
    expect(seen).toEqual(["The run could not be paused. It is still running.", `No file manager opened the folder. Its path, to copy: /home/u/.local/share/${appDataFolderName()}`]);
  });

  it("fails without the jobs provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<I18nProvider><JobsScreen modules={registeredModules} onNavigate={() => {}} /></I18nProvider>)).toThrow("JobsScreen requires JobsProvider");
  });

  it("lists every recorded run with its counts, status and end time, the newest of a tool with its flow's actions", () => {
    const { stores, wrap } = withStores({ "pictures.convert": { step: "results", runResult: { completed: 7, failed: 0, skipped: 0 } } });
    const ended = (route: string, counts: { done: number; failed: number; skipped: number }, cancelled = false) =>
      runHistory.end(runHistory.start({ moduleId: "pictures", route, output: "/work/out" }), { counts, cancelled });
    ended("/pictures/convert", { done: 5, failed: 2, skipped: 0 });
    ended("/pictures/icons", { done: 2, failed: 0, skipped: 5 }, true);
    ended("/pictures/convert", { done: 7, failed: 0, skipped: 0 });
    render(wrap(<JobsScreen modules={registeredModules} onNavigate={() => {}} />));
    const rows = [...section("History").querySelectorAll(".jobs-row--past")].slice(0, 3);
    const time = new Intl.DateTimeFormat("en", { hour: "2-digit", minute: "2-digit" }).format(new Date());
    expect(rows.map((r) => [r.querySelector("strong")?.textContent, r.querySelector(".jobs-history-output")?.textContent, r.querySelector(".jobs-row-when")?.textContent, r.querySelector(".jobs-status")?.textContent])).toEqual([
      ["Convert", "7 done", `Today ${time}`, "Complete"],
      ["Icon Maker", "2 done · 5 skipped", `Today ${time}`, "Cancelled"],
      ["Convert", "2 failed · 5 done", `Today ${time}`, "Complete with failures"],
    ]);
    // The flow's own past entry is the newest convert run: its actions sit on that row, not on a row of its own.
    expect(within(rows[0] as HTMLElement).getByRole("button", { name: /Remove/ })).toBeInTheDocument();
    expect(within(rows[2] as HTMLElement).queryByRole("button", { name: /Remove/ })).toBeNull();
    expect(section("History").querySelectorAll(".jobs-row--past")).toHaveLength(runHistory.list().length);
    // Leaving the flow's results keeps every run on the page.
    act(() => stores.get("pictures.convert")!.setMany({ step: "setup-source", runResult: null }));
    expect(section("History").querySelectorAll(".jobs-row--past")).toHaveLength(runHistory.list().length);
  });
});
