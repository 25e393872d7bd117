import { configure, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { installMockHost } from "../../host/testing";
import type { OperationPreset, PresetSettings } from "../../presets/presets";
import { I18nProvider } from "../../services/i18n-provider";
import { OPTIMIZE_WEB_FORMAT, optimizeWebSettings } from "./formats";
import { acceptedPicturePreset, PicturesPresetControls } from "./preset-controls";

configure({ asyncUtilTimeout: 5000 });

const FIXED = "Optimize for Web uses fixed settings. Use Pictures Convert to customize the output.";

/** Optimize for Web's own settings, keys in reverse order (as a file written elsewhere may hold them). */
function webSettings(change?: (s: ReturnType<typeof optimizeWebSettings>) => void): PresetSettings {
  const advanced = optimizeWebSettings();
  change?.(advanced);
  const reversed = (value: unknown): unknown =>
    Array.isArray(value) ? value.map(reversed) : value && typeof value === "object" ? Object.fromEntries(Object.entries(value).reverse().map(([k, v]) => [k, reversed(v)])) : value;
  return reversed({ outputFormats: [OPTIMIZE_WEB_FORMAT], advanced }) as PresetSettings;
}
const at75 = (s: ReturnType<typeof optimizeWebSettings>) => (s.qualityByFormat.webp!.qualityValue = 75);

describe("a preset loaded on a pictures page", () => {
  it.each([
    ["Optimize for Web takes its own settings, whatever their key order", "optimize-web" as const, webSettings(), null],
    ["Optimize for Web refuses another quality", "optimize-web" as const, webSettings(at75), FIXED],
    ["Optimize for Web refuses another format", "optimize-web" as const, { ...webSettings(), outputFormats: ["avif"] }, FIXED],
    ["Convert takes any valid settings", "convert" as const, webSettings(at75), null],
  ])("%s", (_, operation, settings, refusal) => {
    const accept = () => acceptedPicturePreset(operation, settings);
    if (refusal) expect(accept).toThrow(refusal);
    else expect(accept()).toBe(settings);
  });

  it("on the Optimize for Web page, loads the page's own preset and refuses an imported one with another quality", async () => {
    const preset = (id: string, name: string, settings: PresetSettings): OperationPreset => ({ id, name, description: "", revision: 1, operation: "pictures.optimize-web", settings });
    const host = installMockHost({ desktop: true });
    host.handle("preset_library", () => ({ presets: [preset("own", "Own web", webSettings()), preset("imported", "Imported 75", webSettings(at75))] }));
    const onApply = vi.fn();
    render(
      <I18nProvider>
        <PicturesPresetControls operation="optimize-web" settings={{ outputFormats: [OPTIMIZE_WEB_FORMAT], advanced: optimizeWebSettings() }} onApply={onApply} disabled={false} />
      </I18nProvider>,
    );
    const u = userEvent.setup();
    await u.click(screen.getByRole("button", { name: "Saved presets" }));
    const load = async (name: string) => {
      await u.click(await screen.findByRole("combobox", { name: "Choose preset" }));
      await u.click(await screen.findByRole("option", { name }));
      await u.click(screen.getByRole("button", { name: "Load preset" }));
      await u.click(screen.getByRole("button", { name: "Apply settings" }));
    };
    await load("Imported 75");
    expect(screen.getByRole("alert")).toHaveTextContent(FIXED);
    expect(onApply).not.toHaveBeenCalled();
    await u.click(screen.getByRole("button", { name: "Cancel" }));
    await load("Own web");
    await waitFor(() => expect(onApply).toHaveBeenCalledTimes(1));
    expect(onApply.mock.calls[0]![0].advanced.qualityByFormat.webp.qualityValue).toBe(80);
  });
});
