import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { installMockHost } from "../host/testing";
import { BrandTitle, PathLink, SettingsChoiceGroup, SettingsSectionCard } from "./page-components";

describe("page components", () => {
  it("splits a title that starts with the brand word into two spans", () => {
    const { container, rerender } = render(<BrandTitle tone="hero">Vorn Audio</BrandTitle>);
    expect(container.querySelector(".vorn")).toHaveTextContent("Vorn");
    expect(container.querySelector(".suite")).toHaveTextContent("Audio");
    expect(container.firstChild).toHaveClass("logo-title", "logo-title--hero");
    rerender(<BrandTitle>Settings</BrandTitle>);
    expect(container.querySelector(".vorn")).toBeNull();
    expect(container.firstChild).toHaveClass("logo-title--plain");
  });

  it("reveals a file from a PathLink without the click reaching the row", async () => {
    const host = installMockHost();
    host.handle("plugin:opener|open_path", () => null);
    const rowClick = vi.fn();
    render(
      <div onClick={rowClick}>
        <PathLink path="/music/a.mp3" />
        <PathLink kind="folder" path="/music" />
        <PathLink>plain</PathLink>
      </div>,
    );
    await userEvent.click(screen.getByRole("button", { name: "Reveal /music/a.mp3 in folder" }));
    expect(screen.getByRole("button", { name: "Open folder /music" })).toHaveAttribute("title", "/music");
    expect(rowClick).not.toHaveBeenCalled();
    expect(host.callsOf("plugin:opener|open_path")[0].args.path).toBe("/music");
    expect(screen.getByText("plain").tagName).toBe("SPAN");
  });

  it("shows a name that is not UTF-8 readably and reveals it by the engine's token", async () => {
    const host = installMockHost();
    host.handle("plugin:opener|open_path", () => null);
    render(<PathLink path="vorn-path:/photos/caf%E9.jpg" />);
    const link = screen.getByRole("button", { name: "Reveal /photos/caf\uFFFD.jpg in folder" });
    expect(link).toHaveTextContent("/photos/caf\uFFFD.jpg");
    expect(link).toHaveAttribute("title", "/photos/caf\uFFFD.jpg");
    await userEvent.click(link);
    // Its folder's name is plain text: the folder opens by that.
    expect(host.callsOf("plugin:opener|open_path")[0].args.path).toBe("/photos");
  });

  it("offers a reset button only with a reset handler", async () => {
    const reset = vi.fn();
    const { rerender } = render(<SettingsSectionCard title="Audio">body</SettingsSectionCard>);
    expect(screen.queryByRole("button", { name: "Reset" })).toBeNull();
    rerender(<SettingsSectionCard title="Audio" onReset={reset}>body</SettingsSectionCard>);
    await userEvent.click(screen.getByRole("button", { name: "Reset" }));
    expect(reset).toHaveBeenCalledTimes(1);
  });

  it("makes a settings card a region named by its level-two heading, or by its own label", () => {
    const { rerender } = render(<SettingsSectionCard title="Diagnostics">body</SettingsSectionCard>);
    expect(screen.getByRole("heading", { level: 2, name: "Diagnostics" })).toBeInTheDocument();
    expect(screen.getByRole("region", { name: "Diagnostics" })).toHaveTextContent("body");
    rerender(<SettingsSectionCard title="Audio" aria-label="Audio output">body</SettingsSectionCard>);
    expect(screen.getByRole("region", { name: "Audio output" })).toBeInTheDocument();
  });

  it("names a radio choice group and reports the chosen value", async () => {
    const onChange = vi.fn();
    render(
      <>
        <span id="mode-label">Colour mode</span>
        <SettingsChoiceGroup
          name="mode"
          value="light"
          aria-labelledby="mode-label"
          onChange={onChange}
          choices={[
            { value: "light", label: "Light" },
            { value: "dark", label: "Dark", hint: "Easier at night" },
          ]}
        />
      </>,
    );
    const group = screen.getByRole("radiogroup", { name: "Colour mode" });
    expect(group).toHaveTextContent("Easier at night");
    expect(screen.getByRole("radio", { name: "Light" })).toBeChecked();
    const dark = screen.getByRole("radio", { name: "Dark" });
    expect(dark).toHaveAccessibleDescription("Easier at night");
    await userEvent.click(dark);
    expect(onChange).toHaveBeenCalledWith("dark");
  });
});
