import { act, render, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { SETTINGS_STORAGE_KEY, SettingsStore } from "../services/settings-store";
import { THEME_PALETTES, isFlexiblePalette, normalizeThemePalette, paletteColorMode, resolveColorMode } from "./theme";
import { ThemeProvider, setWindowIconTint, useTheme, type ThemeContextValue } from "./theme-provider";

function systemIsDark(dark: boolean) {
  window.matchMedia = vi.fn((query: string) => ({ matches: dark && query.includes("dark") })) as unknown as typeof window.matchMedia;
}

function seed(entries: Record<string, unknown>) {
  window.localStorage.setItem(SETTINGS_STORAGE_KEY, JSON.stringify(entries));
}

function mount() {
  let ctx!: ThemeContextValue;
  function Probe() {
    ctx = useTheme();
    return null;
  }
  render(
    <ThemeProvider>
      <Probe />
    </ThemeProvider>,
  );
  const root = document.documentElement;
  return { ctx: () => ctx, marks: () => ({ theme: root.getAttribute("data-theme"), dark: root.classList.contains("dark") }) };
}

const originalMatchMedia = window.matchMedia;

afterEach(() => {
  window.matchMedia = originalMatchMedia;
  document.documentElement.classList.remove("dark");
  document.documentElement.removeAttribute("data-theme");
  setWindowIconTint(null);
});

describe("palette rules", () => {
  it("lists twelve palettes in chip order with vorn-suite first", () => {
    expect(THEME_PALETTES.map((p) => p.id)).toEqual([
      "vorn-suite", "git", "nord", "catppuccin-mocha", "catppuccin-latte", "one-dark",
      "gruvbox-dark", "dracula", "tokyo-night", "high-contrast", "daw-dark", "gold",
    ]);
  });

  it.each([
    ["github-light", undefined, "git"],
    ["nord-dark", undefined, "nord"],
    ["dracula", undefined, "dracula"],
    ["neon", undefined, "vorn-suite"],
    ["neon", "nord", "nord"],
    [42, undefined, "vorn-suite"],
  ])("normalizeThemePalette(%s, %s) is %s", (id, fallback, expected) => {
    expect(normalizeThemePalette(id, fallback)).toBe(expected);
  });

  it.each([
    ["gold", "light", "light", true],
    ["nord", "dark", "dark", true],
    ["catppuccin-latte", "dark", "light", false],
    ["catppuccin-mocha", "light", "dark", false],
    ["daw-dark", "light", "dark", false],
  ] as const)("%s in mode %s is drawn %s", (id, mode, expected, flexible) => {
    expect(paletteColorMode(id, mode)).toBe(expected);
    expect(isFlexiblePalette(id)).toBe(flexible);
  });

  it("resolves the colour mode values", () => {
    systemIsDark(false);
    expect(resolveColorMode("system", "dark")).toBe("light");
    systemIsDark(true);
    expect(resolveColorMode("system", "light")).toBe("dark");
    expect(resolveColorMode("light", "dark")).toBe("light");
    expect(resolveColorMode("sepia", "dark")).toBe("dark");
  });
});

describe("ThemeProvider", () => {
  it("marks a fresh profile vorn-suite dark", () => {
    expect(mount().marks()).toEqual({ theme: "vorn-suite", dark: true });
  });

  it("follows a stored 'system' once and stores what it resolved to", () => {
    systemIsDark(false);
    seed({ "__shell:theme": "system", "__shell:colorTheme": "nord" });
    const view = mount();
    expect(view.marks()).toEqual({ theme: "nord", dark: false });
    expect(SettingsStore.get("__shell", "theme", null)).toBe("light");
  });

  it("shows a legacy palette under its new id without rewriting the store", () => {
    seed({ "__shell:colorTheme": "github-light", "__shell:theme": "light" });
    const view = mount();
    expect(view.marks()).toEqual({ theme: "git", dark: false });
    expect(SettingsStore.get("__shell", "colorTheme", null)).toBe("github-light");
  });

  it("keeps a fixed palette's own mode and gives the stored mode back on a flexible one", () => {
    seed({ "__shell:colorTheme": "catppuccin-mocha", "__shell:theme": "light" });
    const view = mount();
    expect(view.marks()).toEqual({ theme: "catppuccin-mocha", dark: true });
    act(() => view.ctx().setColorTheme("vorn-suite"));
    expect(view.marks()).toEqual({ theme: "vorn-suite", dark: false });
    expect(SettingsStore.get("__shell", "theme", null)).toBe("light");
    expect(SettingsStore.get("__shell", "colorTheme", null)).toBe("vorn-suite");
  });

  it.each([
    ["catppuccin-latte", "dark", false],
    ["gold", "light", false],
  ])("draws %s in mode %s with dark=%s after mount", (palette, mode, dark) => {
    seed({ "__shell:colorTheme": palette, "__shell:theme": mode });
    expect(mount().marks()).toEqual({ theme: palette, dark });
  });

  it("replaces an unknown palette by vorn-suite and an unknown mode by dark", () => {
    seed({ "__shell:colorTheme": "neon", "__shell:theme": "sepia" });
    expect(mount().marks()).toEqual({ theme: "vorn-suite", dark: true });
  });

  it("writes the store first on setColorMode and exposes the aliases", () => {
    const view = mount();
    act(() => view.ctx().setTheme("light"));
    expect(SettingsStore.get("__shell", "theme", null)).toBe("light");
    expect(view.ctx()).toMatchObject({ colorMode: "light", theme: "light", resolvedTheme: "light", resolvedColorMode: "light" });
    expect(view.marks().dark).toBe(false);
  });

  it("tints the window icon once the frame is drawn, not while the page commits", async () => {
    const tint = vi.fn();
    setWindowIconTint(tint);
    const view = mount();
    expect(tint).not.toHaveBeenCalled();
    await vi.waitFor(() => expect(tint).toHaveBeenCalledTimes(1));
    // A change and another before its frame: one tint, after the last.
    act(() => view.ctx().setColorMode("light"));
    act(() => view.ctx().setColorMode("dark"));
    await vi.waitFor(() => expect(tint).toHaveBeenCalledTimes(2));
    await new Promise((r) => setTimeout(r, 50));
    expect(tint).toHaveBeenCalledTimes(2);
  });

  it("only logs a failing window icon tint", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    setWindowIconTint(() => {
      throw new Error("no icon");
    });
    expect(mount().marks().theme).toBe("vorn-suite");
    await vi.waitFor(() => expect(warn).toHaveBeenCalledWith("[shell] window icon tint failed", expect.any(Error)));
  });

  it("useTheme outside the provider throws", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => renderHook(() => useTheme())).toThrow("useTheme: missing ThemeProvider");
  });
});
