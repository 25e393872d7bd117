// Colour modes and palettes: the palette list and the pure rules shared by the provider, the
// Appearance settings and the sidebar.

export type ColorMode = "light" | "dark";

export interface ThemePalette {
  id: string;
  label: string;
  description: string;
  preview: { background: string; accent: string };
}

export const THEME_PALETTES: readonly ThemePalette[] = [
  { id: "vorn-suite", label: "Vorn Suite", description: "Glass surfaces with soft blue aurora gradients.", preview: { background: "#0e1320", accent: "#65a7ff" } },
  { id: "git", label: "Git", description: "Flat and familiar, in the manner of a well-known public code-hosting site.", preview: { background: "#0d1117", accent: "#238636" } },
  { id: "nord", label: "Nord", description: "Cool arctic blues - calm and professional.", preview: { background: "#2e3440", accent: "#88c0d0" } },
  { id: "catppuccin-mocha", label: "Catppuccin Mocha", description: "Soft pastels on deep mocha - easy on the eyes.", preview: { background: "#1e1e2e", accent: "#cba6f7" } },
  { id: "catppuccin-latte", label: "Catppuccin Latte", description: "Warm light pastels for long sessions.", preview: { background: "#eff1f5", accent: "#8839ef" } },
  { id: "one-dark", label: "One Dark", description: "Atom / VS Code classic developer dark.", preview: { background: "#282c34", accent: "#61afef" } },
  { id: "gruvbox-dark", label: "Gruvbox Dark", description: "Retro warm earth tones with orange accents.", preview: { background: "#282828", accent: "#fe8019" } },
  { id: "dracula", label: "Dracula", description: "Purple and pink on charcoal - iconic editor theme.", preview: { background: "#282a36", accent: "#bd93f9" } },
  { id: "tokyo-night", label: "Tokyo Night", description: "Neon blues and purples on midnight.", preview: { background: "#1a1b26", accent: "#7aa2f7" } },
  { id: "high-contrast", label: "High Contrast", description: "Maximum contrast for readability.", preview: { background: "#ffffff", accent: "#0000ff" } },
  { id: "daw-dark", label: "DAW Dark", description: "Flat charcoal with amber accents - audio workstation feel.", preview: { background: "#1a1a1a", accent: "#ffb020" } },
  { id: "gold", label: "Gold", description: "Clean neutrals with bright gold accents - light and dark.", preview: { background: "#fafafa", accent: "#b8860b" } },
];

export const DEFAULT_PALETTE = "vorn-suite";

const FLEXIBLE_PALETTES = new Set(["vorn-suite", "git", "nord", "high-contrast", "gold"]);
const LIGHT_PALETTES = new Set(["catppuccin-latte"]);
const PALETTE_IDS = new Set(THEME_PALETTES.map((p) => p.id));

export const LEGACY_PALETTE_IDS: Readonly<Record<string, string>> = {
  "github-dark": "git",
  "github-light": "git",
  github: "git",
  "nord-dark": "nord",
  "nord-light": "nord",
};

export function normalizeThemePalette(id: unknown, fallback: string = DEFAULT_PALETTE): string {
  if (typeof id !== "string") return fallback;
  if (Object.prototype.hasOwnProperty.call(LEGACY_PALETTE_IDS, id)) return LEGACY_PALETTE_IDS[id];
  return PALETTE_IDS.has(id) ? id : fallback;
}

export function isFlexiblePalette(id: string): boolean {
  return FLEXIBLE_PALETTES.has(id);
}

/** The mode a palette is drawn in: the chosen one for a flexible palette, else the palette's own. */
export function paletteColorMode(id: string, mode: ColorMode): ColorMode {
  if (isFlexiblePalette(id)) return mode;
  return LIGHT_PALETTES.has(id) ? "light" : "dark";
}

export function systemPrefersDark(): boolean {
  try {
    return typeof window.matchMedia === "function" && window.matchMedia("(prefers-color-scheme: dark)").matches;
  } catch {
    return false;
  }
}

/** "light" and "dark" unchanged, "system" through the media query, anything else the fallback. */
export function resolveColorMode(value: unknown, fallback: ColorMode): ColorMode {
  if (value === "light" || value === "dark") return value;
  if (value === "system") return systemPrefersDark() ? "dark" : "light";
  return fallback;
}
