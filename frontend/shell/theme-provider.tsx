// ThemeProvider: owns the colour mode and palette settings and puts their marks on the root element.
import { createContext, useContext, useLayoutEffect, useMemo, useState, type ReactNode } from "react";
import { afterNextFrame } from "../kit/after-frame";
import { SHELL_NAMESPACE, SettingsStore } from "../services/settings-store";
import {
  DEFAULT_PALETTE,
  normalizeThemePalette,
  paletteColorMode,
  resolveColorMode,
  type ColorMode,
} from "./theme";

export interface ThemeContextValue {
  colorMode: ColorMode;
  setColorMode: (mode: ColorMode) => void;
  colorTheme: string;
  setColorTheme: (id: string) => void;
  resolvedColorMode: ColorMode;
  theme: ColorMode;
  setTheme: (mode: ColorMode) => void;
  resolvedTheme: ColorMode;
}

const ThemeContext = createContext<ThemeContextValue | null>(null);

type IconTint = (primaryColor: string) => void | Promise<void>;
let iconTint: IconTint | null = null;

/** The window chrome registers how the window icon is re-tinted after a palette or mode change. */
export function setWindowIconTint(tint: IconTint | null): void {
  iconTint = tint;
}

// The tint reads the computed primary colour. Read while the first render commits, that forced the
// style of the whole new page to be worked out in the middle of the commit, and again for the frame once
// the dialogs' portals had mounted; after the frame is drawn the styles are already up to date.
function tintWindowIcon(): void {
  if (!iconTint) return;
  const primary = getComputedStyle(document.documentElement).getPropertyValue("--primary").trim();
  try {
    Promise.resolve(iconTint(primary)).catch((error) => console.warn("[shell] window icon tint failed", error));
  } catch (error) {
    console.warn("[shell] window icon tint failed", error);
  }
}

/** Puts the marks on the root element now and tints the window icon once the next frame is drawn. */
function applyMarks(palette: string, mode: ColorMode): () => void {
  const root = document.documentElement;
  root.classList.toggle("dark", paletteColorMode(palette, mode) === "dark");
  root.setAttribute("data-theme", palette);
  return afterNextFrame(tintWindowIcon);
}

export interface ThemeProviderProps {
  defaultColorMode?: ColorMode;
  defaultTheme?: ColorMode;
  defaultColorTheme?: string;
  children?: ReactNode;
}

export function ThemeProvider({ defaultColorMode, defaultTheme, defaultColorTheme, children }: ThemeProviderProps) {
  const defaultMode: ColorMode = defaultColorMode ?? defaultTheme ?? "dark";
  const defaultPalette = defaultColorTheme ?? DEFAULT_PALETTE;

  const [colorMode, setMode] = useState<ColorMode>(() => {
    const stored = SettingsStore.get<unknown>(SHELL_NAMESPACE, "theme", defaultMode);
    const resolved = resolveColorMode(stored, defaultMode);
    // "system" is followed at this one start and replaced by what it resolved to.
    if (stored === "system") SettingsStore.set(SHELL_NAMESPACE, "theme", resolved);
    return resolved;
  });
  const [colorTheme, setPalette] = useState<string>(() =>
    normalizeThemePalette(SettingsStore.get<unknown>(SHELL_NAMESPACE, "colorTheme", defaultPalette)),
  );

  useLayoutEffect(() => applyMarks(colorTheme, colorMode), [colorTheme, colorMode]);

  const value = useMemo<ThemeContextValue>(() => {
    const setColorMode = (mode: ColorMode) => {
      SettingsStore.set(SHELL_NAMESPACE, "theme", mode);
      setMode(mode);
    };
    const setColorTheme = (id: string) => {
      const palette = normalizeThemePalette(id, colorTheme);
      SettingsStore.set(SHELL_NAMESPACE, "colorTheme", palette);
      setPalette(palette);
    };
    return {
      colorMode,
      setColorMode,
      colorTheme,
      setColorTheme,
      resolvedColorMode: colorMode,
      theme: colorMode,
      setTheme: setColorMode,
      resolvedTheme: colorMode,
    };
  }, [colorMode, colorTheme]);

  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  const value = useContext(ThemeContext);
  if (!value) throw new Error("useTheme: missing ThemeProvider");
  return value;
}
