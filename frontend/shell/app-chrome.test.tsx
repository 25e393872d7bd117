import { fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { installMockHost } from "../host/testing";
import { moduleById } from "../modules/registry";
import { StatusBar, TitleBar } from "./app-chrome";
import { cpuReading, jobDetail, locationLabel, pageTitle } from "./chrome-texts";
import { fitInSquare, hexColor, pressStartsDrag, syncWindowBackground, windowControl } from "./window-chrome";

const three = ["audio", "pictures", "video"].map((id) => moduleById(id)!);
const withCatalog = [...three, moduleById("cleanup")!];

describe("chrome texts", () => {
  it.each([
    ["/settings", "Settings", "Settings"],
    ["/jobs", "Jobs", "Jobs"],
    ["/player", "Media Player", "Media Player"],
    ["/", "Home", "3 tools installed"],
    ["/audio/rip-cd", "Audio · Rip CD", "Vorn Audio · Rip CD"],
    ["/cleanup/library", "Not found", "Not found"],
    ["/nowhere", "Not found", "Not found"],
  ])("on %s the title reads %j and the location %j", (route, title, location) => {
    const input = { route, modules: three, hasDefaultModule: false };
    expect([pageTitle(input), locationLabel(input)]).toEqual([title, location]);
  });

  it.each([
    [[], "No active jobs"],
    [["/audio/convert", "/cleanup/discover"], "Audio · Catalog working"],
    [["/cleanup/discover", "/audio/compress"], "Audio · Catalog working"],
    [["/player"], "Jobs running"],
  ])("job detail for %j: %s", (routes, text) => {
    expect(jobDetail(new Set(routes), withCatalog)).toBe(text);
  });

  it.each([
    [["/audio/convert"], { totalCpuPct: 37.6 }, "CPU 38%"],
    [["/audio/convert"], { totalCpuPct: 240 }, "CPU 100%"],
    [["/audio/convert"], { totalCpuPct: -3 }, "CPU 0%"],
    [["/audio/convert"], { totalCpuPct: "12" }, null],
    [["/audio/compress"], { totalCpuPct: 50 }, null],
    [[], { totalCpuPct: 50 }, null],
  ])("CPU reading with %j and %j: %s", (routes, stats, text) => {
    expect(cpuReading(new Set(routes), { route: "/audio/convert", stats })).toBe(text);
    expect(cpuReading(new Set(routes), undefined)).toBeNull();
  });
});

describe("window drag and controls", () => {
  it.each([
    [{ button: 0, detail: 1 }, true],
    [{ button: 2, detail: 1 }, false],
    [{ button: 0, detail: 2 }, false],
  ])("a press %j starts a drag: %s", (press, drags) => {
    expect(pressStartsDrag({ ...press, target: document.body })).toBe(drags);
  });

  it("never drags from inside a no-drag element", () => {
    const outer = document.createElement("div");
    outer.setAttribute("data-no-window-drag", "");
    const inner = document.createElement("span");
    outer.append(inner);
    expect(pressStartsDrag({ button: 0, detail: 1, target: inner })).toBe(false);
  });

  it("logs a failed or unavailable window operation instead of throwing", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    windowControl("minimize");
    await vi.waitFor(() => expect(errors).toHaveBeenCalledWith("[shell] window minimize unavailable", expect.anything()));
    const host = installMockHost();
    host.handle("plugin:window|close", () => {
      throw "window is gone";
    });
    windowControl("close");
    await vi.waitFor(() => expect(errors).toHaveBeenCalledWith("[shell] window close failed", "window is gone"));
  });

  it("fits the brand mark into the icon square, centred", () => {
    expect(fitInSquare(64, 64)).toEqual({ x: 0, y: 0, width: 256, height: 256 });
    expect(fitInSquare(100, 50)).toEqual({ x: 0, y: 64, width: 256, height: 128 });
    expect(fitInSquare(3, 7)).toEqual({ x: 73, y: 0, width: 110, height: 256 });
  });

  it.each([
    ["rgb(14, 19, 32)", "#0e1320"],
    ["rgba(255, 255, 255, 0.5)", "#ffffff"],
    ["rgb(0 0 0)", "#000000"],
    ["rgb(300, 0, 0)", null],
    ["transparent", null],
    ["oklch(0.2 0.1 250)", null],
  ])("reads the computed colour %j as %j", (computed, hex) => {
    expect(hexColor(computed)).toBe(hex);
  });

  it("gives the window the page's background once per change", async () => {
    const host = installMockHost();
    host.handle("plugin:window|set_background_color", () => null);
    document.body.style.backgroundColor = "rgb(14, 19, 32)";
    await syncWindowBackground();
    await syncWindowBackground();
    document.body.style.backgroundColor = "rgb(243, 245, 248)";
    await syncWindowBackground();
    document.body.style.backgroundColor = "";
    expect(host.callsOf("plugin:window|set_background_color").map((c) => (c.args as { color: string }).color)).toEqual(["#0e1320", "#f3f5f8"]);
  });
});

describe("title bar and status bar", () => {
  function mount(active: string[] = [], workerStats?: unknown) {
    const host = installMockHost();
    for (const cmd of ["minimize", "toggle_maximize", "close", "start_dragging"]) host.handle(`plugin:window|${cmd}`, () => null);
    host.handle("plugin:window|is_maximized", () => false);
    const props = { route: "/audio/convert", productName: "Vorn Suite", modules: withCatalog, hasDefaultModule: false, activeJobRoutes: new Set(active) };
    render(
      <>
        <TitleBar {...props} workerStats={{ route: "/audio/convert", stats: workerStats }} />
        <StatusBar {...props} />
      </>,
    );
    const count = (cmd: string) => host.callsOf(`plugin:window|${cmd}`).length;
    return { host, count };
  }

  it("its buttons minimise, maximise and close the window (close through the close request)", async () => {
    const { host, count } = mount();
    const controls = screen.getByRole("group", { name: "Window controls" });
    fireEvent.click(within(controls).getByRole("button", { name: "Minimize window" }));
    fireEvent.click(within(controls).getByRole("button", { name: "Maximize or restore window" }));
    fireEvent.click(within(controls).getByRole("button", { name: "Close window" }));
    await vi.waitFor(() => expect([count("minimize"), count("toggle_maximize"), count("close")]).toEqual([1, 1, 1]));
    expect(host.callsOf("plugin:window|destroy")).toHaveLength(0);
    expect(host.callsOf("plugin:window|close")[0].args).toEqual({ label: "main" });
  });

  it("shows the restore icon for a maximised window, asking the host only once the first frame is drawn", async () => {
    const host = installMockHost();
    host.handle("plugin:window|is_maximized", () => true);
    const { container } = render(<TitleBar route="/" productName="Vorn Suite" modules={withCatalog} hasDefaultModule={false} activeJobRoutes={new Set()} />);
    expect(host.callsOf("plugin:window|is_maximized")).toHaveLength(0);
    await vi.waitFor(() => expect(container.querySelector(".app-titlebar__restore")).not.toBeNull());
    expect(host.callsOf("plugin:window|is_maximized")).toHaveLength(1);
  });

  it("a double-click on the bar or its title maximises; on the controls it does not", async () => {
    const { count } = mount();
    const bar = screen.getByRole("banner", { name: "Application chrome" });
    fireEvent.doubleClick(bar);
    fireEvent.doubleClick(screen.getByRole("button", { name: "Close window" }));
    fireEvent.doubleClick(bar.querySelector(".app-titlebar__page")!);
    await vi.waitFor(() => expect(count("toggle_maximize")).toBe(2));
  });

  it("a held primary press that moves a few pixels drags the window; other presses never do", async () => {
    const { count } = mount();
    const bar = screen.getByRole("banner", { name: "Application chrome" });
    const pressAndMove = (target: Element, button: number, dx: number) => {
      fireEvent.mouseDown(target, { button, detail: 1, clientX: 100, clientY: 10 });
      fireEvent.mouseMove(window, { buttons: button === 0 ? 1 : 2, clientX: 100 + dx, clientY: 10 });
      fireEvent.mouseUp(window, { button });
    };
    pressAndMove(bar, 0, 2); // under the threshold: a click
    pressAndMove(bar, 2, 30);
    pressAndMove(screen.getByRole("button", { name: "Minimize window" }), 0, 30);
    pressAndMove(bar.querySelector(".app-titlebar__page")!, 0, 30);
    await vi.waitFor(() => expect(count("start_dragging")).toBe(1));
    fireEvent.mouseMove(window, { buttons: 1, clientX: 300, clientY: 10 });
    await new Promise((r) => setTimeout(r, 0));
    expect(count("start_dragging")).toBe(1);
  });

  it("shows the running jobs and the CPU reading in both bars", () => {
    mount(["/audio/convert", "/cleanup/discover"], { totalCpuPct: 12.4 });
    const status = screen.getByRole("banner").querySelector('[aria-label="Application status"]')!;
    expect(status).toHaveAttribute("data-state", "active");
    expect(status).toHaveTextContent("Jobs activeCPU 12%");
    expect(screen.getByRole("contentinfo")).toHaveTextContent("Vorn Audio · ConvertAudio · Catalog workingJobs running");
    expect(screen.getByText(/^Build v\d/)).toBeInTheDocument();
  });
});
