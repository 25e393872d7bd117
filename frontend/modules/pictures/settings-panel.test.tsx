import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const engine = vi.hoisted(() => ({ send: vi.fn() }));
vi.mock("../../host/core", async (original) => ({ ...(await original<object>()), isDesktopRuntime: () => true }));
vi.mock("./pictures-engine", () => ({ picturesEngine: engine, picturesEngineApi: {} }));

const { default: PicturesSettingsPanel } = await import("./settings-panel");
const stored = () => JSON.parse(localStorage.getItem("vorn-pictures.convert-settings.v1") ?? "{}");

beforeEach(() => {
  localStorage.clear();
  engine.send.mockReset();
  Object.defineProperty(navigator, "hardwareConcurrency", { value: 16, configurable: true });
});
afterEach(cleanup);

describe("pictures settings panel", () => {
  it("shows what the engine reports, with the build not listed and the formats it reads and writes", async () => {
    engine.send.mockResolvedValue({
      appName: "Vorn Picture",
      engine: "libvips 8.14",
      optional: { resvg: true, exiftool: false },
      warnings: ["AVIF output is not available on this machine."],
      formats: { jpeg: { read: true, write: true }, avif: { read: true, write: false } },
    });
    render(<PicturesSettingsPanel />);
    expect(await screen.findByText("Support information")).toBeTruthy();
    expect(engine.send).toHaveBeenCalledWith("get_capabilities", {});
    const items = screen.getAllByRole("listitem").map((li) => li.textContent);
    expect(items).toEqual(["App: Vorn Picture", "Build: Not listed", "Conversion tool: Available", "SVG renderer: available", "AVIF output is not available on this machine.", "Metadata helper: missing"]);
    const rows = screen.getAllByRole("row").map((r) => [...r.querySelectorAll("td")].map((c) => c.textContent));
    expect(rows.filter((r) => r.length)).toEqual([["jpeg", "✓", "✓"], ["avif", "✓", "-"]]);
  });

  it("keeps the settings usable and shows the error when the engine cannot answer", async () => {
    engine.send.mockRejectedValue(new Error("engine gone"));
    render(<PicturesSettingsPanel />);
    expect((await screen.findByRole("alert")).textContent).toBeTruthy();
    expect(screen.queryByText("Support information")).toBeNull();
    expect(screen.getByText("Pictures settings")).toBeTruthy();
  });

  it("stores the limits as the check boxes and fields are used", () => {
    engine.send.mockReturnValue(new Promise(() => {}));
    render(<PicturesSettingsPanel />);
    const encoders = screen.getByLabelText("Max concurrent encoders") as HTMLInputElement;
    expect(encoders.disabled).toBe(true);
    expect(encoders.value).toBe("16");
    fireEvent.click(screen.getByLabelText("Use recommended (16 on this 16-core machine)"));
    expect(stored().maxConcurrentEncoders).toBe(16);
    fireEvent.change(encoders, { target: { value: "100" } });
    expect(stored().maxConcurrentEncoders).toBe(64);
    fireEvent.change(encoders, { target: { value: "" } });
    expect(stored().maxConcurrentEncoders).toBe(1);
    fireEvent.click(screen.getByLabelText("Use recommended (1 thread per encoder)"));
    expect(stored().ffmpegThreadsPerEncoder).toBe(1);
    // Steady-state limit: encoders × threads.
    expect(screen.getByText("1", { selector: "strong" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: /reset/i })).toBeNull();
  });
});
