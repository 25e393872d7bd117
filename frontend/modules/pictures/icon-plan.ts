// Icon Maker's plan: the platform targets and their options, the pad colour rules, and what the
// engine's dry check and answer mean for the Generate button and the result.
import { translateEn, type TranslationKey, type Translator } from "../../services/i18n";
import { DEFAULT_PICTURE_COLOR } from "./formats";

export const ICON_TARGETS = ["windows-ico", "macos-icns", "tauri-bundle", "android", "ios", "web-favicon", "web-pwa"] as const;
export type IconTarget = (typeof ICON_TARGETS)[number];
export const ICON_TARGET_DISPLAY_ORDER: readonly IconTarget[] = ["windows-ico", "macos-icns", "android", "ios", "web-favicon", "web-pwa", "tauri-bundle"];
/** A target's name as the user reads it: the text `pictures.icons.target.<target>`. */
export const iconTargetLabel = (target: IconTarget, t: Translator = translateEn) => t(`pictures.icons.target.${target}` as TranslationKey);
export const ICON_TARGET_SUFFIXES: Readonly<Partial<Record<IconTarget, string>>> = {
  "windows-ico": ".ico",
  "macos-icns": ".icns",
  "tauri-bundle": "icons/",
  android: "mipmap",
  ios: "AppIcon.appiconset",
};
export const ICON_TARGET_GROUPS: readonly { name: TranslationKey; targets: readonly IconTarget[] }[] = [
  { name: "pictures.icons.group.desktop", targets: ["windows-ico", "macos-icns"] },
  { name: "pictures.icons.group.mobile", targets: ["android", "ios"] },
  { name: "pictures.icons.group.web", targets: ["web-favicon", "web-pwa"] },
  { name: "pictures.icons.group.tauri", targets: ["tauri-bundle"] },
];
export const ANDROID_DENSITIES = ["mdpi", "hdpi", "xhdpi", "xxhdpi", "xxxhdpi"] as const;
export const ICON_SOURCE_EXTENSIONS = [".png", ".jpg", ".jpeg", ".webp", ".svg", ".tif", ".tiff"];

export interface IconOptions {
  tauri: { includeBundlePngs: boolean; includeIco: boolean; includeIcns: boolean; includeMsixTiles: boolean };
  android: { includeLauncher: boolean; includeForeground: boolean; includeRound: boolean; includeAdaptiveXml: boolean; densities: string[]; backgroundColor: string; backgroundImagePath?: string };
  ios: { includeAppStore: boolean; includeMacCatalyst: boolean; includeFlatTauriLayout: boolean };
  webFavicon: { includePngs: boolean; includeIco: boolean; includeAppleTouch: boolean };
  web: { emitManifestSnippet: boolean };
}

export const defaultIconOptions = (): IconOptions => ({
  tauri: { includeBundlePngs: true, includeIco: true, includeIcns: true, includeMsixTiles: true },
  android: { includeLauncher: true, includeForeground: true, includeRound: true, includeAdaptiveXml: true, densities: [...ANDROID_DENSITIES], backgroundColor: "#FFFFFF" },
  ios: { includeAppStore: true, includeMacCatalyst: false, includeFlatTauriLayout: false },
  webFavicon: { includePngs: true, includeIco: true, includeAppleTouch: true },
  web: { emitManifestSnippet: true },
});

/** A target's switch: the file it adds, named as it is, or the text that says what it adds. */
export type IconOptionSwitch = { group: keyof IconOptions; field: string } & ({ file: string } | { label: TranslationKey });

/** The switches each target offers. */
export const ICON_OPTION_SWITCHES: Readonly<Partial<Record<IconTarget, IconOptionSwitch[]>>> = {
  "tauri-bundle": [
    { group: "tauri", field: "includeBundlePngs", label: "pictures.icons.switch.includeBundlePngs" },
    { group: "tauri", field: "includeIco", file: "icon.ico" },
    { group: "tauri", field: "includeIcns", file: "icon.icns" },
    { group: "tauri", field: "includeMsixTiles", label: "pictures.icons.switch.includeMsixTiles" },
  ],
  android: [
    { group: "android", field: "includeLauncher", file: "ic_launcher.png" },
    { group: "android", field: "includeForeground", label: "pictures.icons.switch.includeForeground" },
    { group: "android", field: "includeRound", file: "ic_launcher_round.png" },
    { group: "android", field: "includeAdaptiveXml", label: "pictures.icons.switch.includeAdaptiveXml" },
  ],
  ios: [
    { group: "ios", field: "includeAppStore", label: "pictures.icons.switch.includeAppStore" },
    { group: "ios", field: "includeMacCatalyst", label: "pictures.icons.switch.includeMacCatalyst" },
    { group: "ios", field: "includeFlatTauriLayout", label: "pictures.icons.switch.includeFlatTauriLayout" },
  ],
  "web-favicon": [
    { group: "webFavicon", field: "includePngs", label: "pictures.icons.switch.includePngs" },
    { group: "webFavicon", field: "includeIco", file: "favicon.ico" },
    { group: "webFavicon", field: "includeAppleTouch", file: "apple-touch-icon.png (180×180)" },
  ],
  "web-pwa": [{ group: "web", field: "emitManifestSnippet", label: "pictures.icons.switch.emitManifestSnippet" }],
};

export interface IconSetPlan {
  source: { path: string; padToSquareColor: string; allowUpscale: boolean };
  outputDir: string;
  targets: IconTarget[];
  windows: { sizes: number[]; pngForLargeSizes: boolean };
  macos: { includeLegacy: boolean };
  tauri: IconOptions["tauri"];
  android: IconOptions["android"];
  ios: IconOptions["ios"];
  webFavicon: IconOptions["webFavicon"];
  web: IconOptions["web"];
  color: { iccOut: string; warnOnGamutLoss: boolean };
  conflict: "rename";
}

export function iconSetPlan(source: string, padColor: string, allowUpscale: boolean, outputDir: string, targets: readonly IconTarget[], options: IconOptions): IconSetPlan {
  return {
    source: { path: source, padToSquareColor: padColor, allowUpscale },
    outputDir,
    targets: [...targets],
    windows: { sizes: [16, 20, 24, 32, 40, 48, 64, 96, 128, 256], pngForLargeSizes: true },
    macos: { includeLegacy: false },
    tauri: { ...options.tauri },
    android: { ...options.android, densities: [...options.android.densities] },
    ios: { ...options.ios },
    webFavicon: { ...options.webFavicon },
    web: { ...options.web },
    color: { ...DEFAULT_PICTURE_COLOR },
    conflict: "rename",
  };
}

export const isValidPadColor = (text: string) => /^#[0-9a-f]{6}([0-9a-f]{2})?$/i.test(text);
/** The pad colour's opacity 0..255: the last byte of an eight-digit colour, else fully opaque. */
export const padOpacity = (text: string) => (isValidPadColor(text) && text.length === 9 ? parseInt(text.slice(7), 16) : 255);
/** The colour with another opacity (the first seven characters, or black, and two hex digits). */
export function withOpacity(text: string, opacity: number): string {
  const base = isValidPadColor(text) ? text.slice(0, 7) : "#000000";
  return `${base}${Math.max(0, Math.min(255, Math.round(opacity))).toString(16).padStart(2, "0")}`;
}
/** A colour picked in the native picker, keeping the current opacity. */
export function pickedColor(picked: string, current: string): string {
  const opacity = padOpacity(current);
  return opacity === 255 ? picked : `${picked}${opacity.toString(16).padStart(2, "0")}`;
}

export interface IconSizeSummary {
  target: string;
  requestedSizes: number[];
  missingSizes: number[];
}
export interface IconSetPreview {
  sourceWidth: number;
  sourceHeight: number;
  targets: IconSizeSummary[];
}
export interface IconSetResult {
  outputs: { target: string; path: string; files?: string[] }[];
  warnings: string[];
  sizeSummary?: IconSizeSummary[];
}

export const sizeCount = (summaries: readonly IconSizeSummary[] | undefined, key: "requestedSizes" | "missingSizes") =>
  (summaries ?? []).reduce((sum, t) => sum + (Array.isArray(t[key]) ? t[key].length : 0), 0);

/** Whether Generate may run for the checked plan. */
export function canGenerate(s: {
  source: string;
  outputDir: string;
  targets: readonly string[];
  running: boolean;
  padColor: string;
  checkedCurrentPlan: boolean;
  checking: boolean;
  preview: IconSetPreview | null;
  partialAcknowledged: boolean;
}): boolean {
  if (!s.source || !s.outputDir.trim() || s.targets.length === 0 || s.running || !isValidPadColor(s.padColor)) return false;
  if (!s.preview || !s.checkedCurrentPlan || s.checking) return false;
  const requested = sizeCount(s.preview.targets, "requestedSizes");
  const missing = sizeCount(s.preview.targets, "missingSizes");
  return requested > missing && (missing === 0 || s.partialAcknowledged);
}

/** A result is incomplete with missing sizes, warnings, or fewer targets written than selected. */
export const wasCancelled = (result: IconSetResult) => result.warnings.some((w) => /cancell?ed|canceled/i.test(w));

/**
 * Whether a set lacks something that was asked for: a size, a target, or the rest of a cancelled run.
 * Other warnings (a pad colour filled in where a platform wants no transparency) are shown, but the set
 * is whole.
 */
export function isIncompleteResult(result: IconSetResult, selected: readonly string[]): boolean {
  const written = new Set(result.outputs.map((o) => o.target));
  return sizeCount(result.sizeSummary, "missingSizes") > 0 || wasCancelled(result) || written.size < selected.length;
}

/** What an answer that wrote nothing says. */
export function emptyResultMessage(result: IconSetResult, t: Translator = translateEn): string {
  return wasCancelled(result) ? t("pictures.icons.cancelled") : t("pictures.icons.nothingWritten");
}
