import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { PictureEncodingRows } from "./encoding-rows";
import type { PictureEncoding } from "./formats";

afterEach(cleanup);

/** The rows over a map their owner keeps as given, as the output step does. */
function Owned({ initial, onChange, onCommit }: { initial: Record<string, PictureEncoding>; onChange: (f: string, e: PictureEncoding) => void; onCommit: (f: string, e: PictureEncoding) => void }) {
  const [byFormat, setByFormat] = useState(initial);
  return (
    <PictureEncodingRows
      outputFormats={Object.keys(initial)}
      qualityByFormat={byFormat}
      onFormatEncodingChange={(f, e) => {
        setByFormat((m) => ({ ...m, [f]: e }));
        onChange(f, e);
      }}
      onFormatEncodingCommit={onCommit}
    />
  );
}

const jpeg = (qualityValue: number): PictureEncoding => ({ preset: "high", qualityValue, lossless: false });
// jsdom never measures the thumb, so its range input is read directly.
const slider = (name: string) => document.querySelector<HTMLInputElement>(`input[type="range"][aria-label="${name}"]`)!;

describe("the picture quality row", () => {
  it("names the JPEG control by q:v, with its range badge and the slider mirrored so right is better", () => {
    render(<Owned initial={{ jpeg: jpeg(6) }} onChange={vi.fn()} onCommit={vi.fn()} />);
    expect(screen.getByTestId("pictures-quality-jpeg-badge").textContent).toBe("6 q:v / 2-31");
    expect(slider("JPEG Quality (q:v)").value).toBe("27");
    expect((screen.getByRole("spinbutton", { name: "JPEG Quality (q:v) value" }) as HTMLInputElement).value).toBe("6");
    expect(screen.getByText("Drag right for higher quality (lower q:v).")).toBeTruthy();
  });

  it("passes a typed value out of range on as typed without committing it, then shows it clamped", () => {
    const onChange = vi.fn();
    const onCommit = vi.fn();
    render(<Owned initial={{ jpeg: jpeg(6) }} onChange={onChange} onCommit={onCommit} />);
    const field = screen.getByRole("spinbutton", { name: "JPEG Quality (q:v) value" }) as HTMLInputElement;
    fireEvent.focus(field);
    fireEvent.change(field, { target: { value: "50" } });
    fireEvent.blur(field);
    expect(onChange).toHaveBeenLastCalledWith("jpeg", { preset: "custom", qualityValue: 50, lossless: false });
    expect(onCommit).not.toHaveBeenCalled();
    expect(field.value).toBe("31");
    expect(screen.getByTestId("pictures-quality-jpeg-badge").textContent).toBe("31 q:v / 2-31");
    expect(slider("JPEG Quality (q:v)").value).toBe("2");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    ["a value on the scale is committed", "jpeg", "10", { preset: "custom", qualityValue: 10, lossless: false }],
    ["a distance on the 0.1 grid is committed", "jxl", "2.3", { preset: "custom", qualityValue: 2.3, lossless: false }],
  ])("%s", (_, format, typed, committed) => {
    const onCommit = vi.fn();
    render(<Owned initial={{ [format]: { preset: "high", qualityValue: format === "jxl" ? 1 : 6, lossless: false } }} onChange={vi.fn()} onCommit={onCommit} />);
    const field = screen.getAllByRole("spinbutton")[0] as HTMLInputElement;
    fireEvent.change(field, { target: { value: typed } });
    fireEvent.blur(field);
    expect(onCommit).toHaveBeenCalledWith(format, committed);
  });

  it("leaves an off-grid distance uncommitted and shows the badge's range with one decimal", () => {
    const onCommit = vi.fn();
    render(<Owned initial={{ jxl: { preset: "high", qualityValue: 2.3, lossless: false } }} onChange={vi.fn()} onCommit={onCommit} />);
    expect(screen.getByTestId("pictures-quality-jxl-badge").textContent).toBe("2.3 / 0.0-15.0");
    const field = screen.getByRole("spinbutton") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "2.35" } });
    fireEvent.blur(field);
    expect(onCommit).not.toHaveBeenCalled();
  });

  it("turns lossless on and off with its preset, and holds the slider and field while on", () => {
    const onCommit = vi.fn();
    render(<Owned initial={{ webp: { preset: "high", qualityValue: 85, lossless: false } }} onChange={vi.fn()} onCommit={onCommit} />);
    fireEvent.click(screen.getByRole("checkbox", { name: "Lossless" }));
    expect(onCommit).toHaveBeenLastCalledWith("webp", { preset: "lossless", qualityValue: 85, lossless: true });
    expect((screen.getByRole("spinbutton") as HTMLInputElement).disabled).toBe(true);
    expect(screen.queryByText("Drag right for higher quality.")).toBeNull();
    // The badge keeps showing the value and its range while lossless holds the slider.
    expect(screen.getByTestId("pictures-quality-webp-badge").textContent).toBe("85 / 0-100");
    fireEvent.click(screen.getByRole("checkbox", { name: "Lossless" }));
    expect(onCommit).toHaveBeenLastCalledWith("webp", { preset: "custom", qualityValue: 85, lossless: false });
  });
});
