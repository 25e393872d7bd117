// The screens of the language tests (shell/languages*.test.tsx): each module's screens, the chrome and the
// Jobs page rendered in a language, with runs and plans in their stores, and the words of the page that
// only English has. The languages are shared between two test files, which run at once.
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { installFakeProcessService } from "../sidecar/testing";
import { flowStorageKey } from "../flows/flow-persistence";
import { setProductEnabled } from "../modules/product-toggles";
import { LOCALE_NAMES, registeredTranslations, SUPPORTED_LOCALES, TRANSLATIONS, translate, type Locale, type TranslationKey } from "../services/i18n";
import { SHELL_NAMESPACE, SettingsStore } from "../services/settings-store";
import { CONVERT_MODE_STORAGE_KEY } from "../wizard/mode";
import { AppRoot } from "../shell/app-root";
import { THEME_PALETTES } from "../shell/theme";
import { TERMS_ACCEPTED_KEY } from "../shell/first-launch";
import { ANALYTICS_CONSENT_KEY } from "../analytics/analytics";

/** Words every language writes as English does: names, units, formats, codecs and the product's name. */
const SAME_IN_EVERY_LANGUAGE = new Set(
  `vorn suite audio picture video catalog watchdog player build beta mp3 mp4 flac wav aiff ogg opus aac alac m4a wma midi jpeg jpg png webp
  tiff gif heic avif svg ico bmp psd mkv mov webm avi csv json xml pdf zip kbps khz mb gb kb tb px fps hz db lufs cpu gpu codex claude
  library.xml itunes alac vbr cbr flv wmv ogv dds tga ppm exr openexr hdr jxl heif`.split(/\s+/),
);

/** Names shown as they are in every language: the languages' own names and the colour palettes' names. */
const NAMES = ["MyTagger", "M4A Lossless / ALAC", ...Object.values(LOCALE_NAMES), ...THEME_PALETTES.filter((p) => p.id !== "high-contrast" && p.id !== "gold").map((p) => p.label)];
/** Names, file names, placeholders of templates ({year}) and example values are not words of the page. */
export const withoutNames = (text: string) =>
  NAMES.reduce((rest, name) => rest.split(name).join(" "), text)
    .replace(/\{[A-Za-z]+\}/g, " ")
    .replace(/\S+@\S+/g, " ")
    .replace(/\b[\w-]+\.[a-z0-9]{2,4}\b/gi, " ");

/** Texts that speak of Windows, which have Linux words. */
const WINDOWS_TEXTS: TranslationKey[] = [
  "ai.card.description", "explorer.title", "explorer.repairDetail", "explorer.allMedia", "explorer.convertLabel", "explorer.catalogLabel",
  "explorer.repair", "audio.settings.cdRippingText", "junk.foldersWindows",
];

export const words = (text: string) => text.toLowerCase().match(/[a-z][a-z'’.-]*[a-z]|[a-z]/g) ?? [];

function dictionaryWords(locale: Locale): Set<string> {
  const found = new Set<string>();
  for (const dictionaries of [TRANSLATIONS, ...registeredTranslations().values()]) {
    for (const text of Object.values(dictionaries[locale])) for (const w of words(text)) found.add(w);
  }
  return found;
}

/** The page's source files outside the tests and the other languages' dictionaries. */
function sourceFiles(folder: string): string[] {
  const found: string[] = [];
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory() && !["node_modules", "dist", "dist-bench", "dist-fixtures", "test"].includes(entry.name)) found.push(...sourceFiles(path));
    else if (/\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) && !/(^|\/)texts?\/(?!en\.ts)|locales\/(?!en\.ts)/.test(path)) found.push(path);
  }
  return found;
}

/** English: every word of the English dictionaries and of the page's code, where a text written in place lives. */
const ENGLISH = new Set([...dictionaryWords("en"), ...sourceFiles(resolve(dirname(fileURLToPath(import.meta.url)), "..")).flatMap((f) => words(readFileSync(f, "utf8")))]);

/** The English words of the page's own texts that `locale` never uses itself. */
export function englishOnly(locale: Locale): Set<string> {
  const own = dictionaryWords(locale);
  return new Set([...ENGLISH].filter((w) => w.length > 2 && !own.has(w) && !SAME_IN_EVERY_LANGUAGE.has(w)));
}

/** The visible text of the page and the names it gives to controls. */
function pageText(): string {
  return pageParts().join(" ");
}
function pageParts(): string[] {
  const parts: string[] = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) parts.push(node.textContent ?? "");
  for (const element of document.body.querySelectorAll("[aria-label], [title], [placeholder]")) {
    for (const name of ["aria-label", "title", "placeholder"]) parts.push(element.getAttribute(name) ?? "");
  }
  return parts;
}

const input = (i: number) => `/m/q/x${i}.flac`;
const reviewRows = Array.from({ length: 4 }, (_, i) => ({
  id: `r${i}`,
  inputFile: `/p/q/x${i}.png`,
  outputFile: `/p/z/x${i}.${i % 2 ? "jpg" : "webp"}`,
  outputFormat: i % 2 ? "jpeg" : "webp",
  conflictKind: i === 0 ? "existing-output" : "none",
  decision: i === 0 ? "pending" : "convert",
}));
const resultRows = [
  { id: "a", inputFile: input(0), outputFile: "/m/z/x0.mp3", outputFormat: "mp3", status: "completed" },
  { id: "b", inputFile: input(1), outputFile: "", outputFormat: "mp3", status: "failed", detail: "The file is damaged." },
  { id: "c", inputFile: input(2), outputFile: "", outputFormat: "mp3", status: "skipped" },
];
const summary = { totalCount: 30, completedCount: 16, failedCount: 2, skippedCount: 12, jobStartTime: "2026-12-14T10:00:00Z" };

/** Stores as the page keeps them across restarts: a finished run, a plan under review, a chosen folder. */
const FLOWS: Record<string, Record<string, unknown>> = {
  "audio.convert": {
    step: "results",
    outputPath: "/m/z",
    outputFormats: ["mp3", "ogg-vorbis"],
    runResult: { summary, rows: resultRows, hasMore: false, cancelled: true },
    lastRunSummary: { summary, cancelled: true },
  },
  "pictures.convert": {
    step: "review",
    outputPath: "/p/z",
    outputFormats: ["jpeg", "webp"],
    sourceEntries: [{ kind: "folder", path: "/p/q", displayName: "q" }],
    folderScans: { "/p/q": { state: "ready", count: 7 } },
    reviewRows,
    lastRunSummary: { summary: { ...summary, failedCount: 0, skippedCount: 0 } },
  },
  "video.convert": {
    step: "setup-source",
    sourceEntries: [{ kind: "folder", path: "/v/q", displayName: "q" }],
    folderScans: { "/v/q": { state: "ready", count: 7 } },
  },
};

interface Scene {
  route: string;
  /** Stores other than the usual ones, by flow id. */
  flows?: Record<string, Record<string, unknown>>;
  advanced?: boolean;
  /** The settings tab to open, by its place. */
  tab?: number;
  /** What the user opens once the page has settled (a notice's details). */
  act?: (main: HTMLElement) => void;
}

const AUDIO_REVIEW = {
  step: "review",
  outputPath: "/m/z",
  outputFormats: ["mp3", "flac"],
  sourceEntries: [{ kind: "file", path: input(0), displayName: "x0.flac" }],
  reviewRows: reviewRows.map((r, i) => ({ ...r, inputFile: input(i), outputFile: `/m/z/x${i}.${i % 2 ? "mp3" : "flac"}`, outputFormat: i % 2 ? "mp3" : "flac" })),
};

/** Findings of the engines' own codes, tied to rows (their sentences are the engines' English ones). */
const ENGINE_FINDINGS = [
  { severity: "warning", code: "source-damaged", rowId: "r1", message: "/m/q/x1.flac is damaged or incomplete: invalid data found. It cannot be converted." },
  { severity: "warning", code: "lossy-to-lossy", rowId: "r2", message: "Lossy audio will be encoded again: x2.flac to MP3." },
  { severity: "info", code: "name-shortened", rowId: "r3", message: "The name was shortened to fit the 255-byte limit for file names. /m/z/x3.flac" },
  { severity: "warning", code: "unreadable-source", path: "/m/q/app.ts", message: "/m/q/app.ts could not be read as a video: It is not a video." },
];
const PICTURE_FINDINGS = [
  { severity: "warning", code: "alpha-channel-lost", rowId: "r1", field: "outputFormats", message: "x1.png has transparency that JPEG cannot keep: transparent parts become white." },
  { severity: "warning", code: "animation-lost", rowId: "r2", field: "input", message: "x2.png is animated (3 frames): only its first frame is converted." },
  { severity: "warning", code: "pages-lost", rowId: "r3", field: "input", message: "x3.png has 3 pages: only its first page is converted." },
];
/** Opens a findings notice and every group in it. */
const openFindings = (main: HTMLElement) => {
  fireEvent.click(within(main).getByRole("button", { name: translate(currentLocale, "findings.showAll") }));
  for (const group of main.querySelectorAll<HTMLButtonElement>(".findings-panel__group[aria-expanded=false]")) fireEvent.click(group);
};
let currentLocale: Locale = "en";

const SCENES: Scene[] = [
  ...["/", "/jobs", "/player", "/watchdog"].map((route) => ({ route })),
  ...[0, 1, 2, 3, 4, 5].map((tab) => ({ route: "/settings", tab })),
  ...["/audio/convert", "/audio/compress", "/audio/rip-cd", "/audio/metadata", "/audio/migrate-library"].map((route) => ({ route })),
  { route: "/audio/convert", flows: { "audio.convert": AUDIO_REVIEW }, advanced: true },
  { route: "/audio/convert", flows: { "audio.convert": { ...AUDIO_REVIEW, step: "setup-output" } }, advanced: true },
  ...["/pictures/convert", "/pictures/compress", "/pictures/optimize-web", "/pictures/icons"].map((route) => ({ route })),
  { route: "/pictures/convert", flows: { "pictures.convert": { ...FLOWS["pictures.convert"], step: "setup-output" } }, advanced: true },
  { route: "/pictures/compress", flows: { "pictures.convert": { step: "setup-output", runOperation: "compress", outputPath: "/p/z", sourceEntries: ["a.jpg", "b.png", "c.webp"].map((n) => ({ kind: "file", path: `/p/q/${n}`, displayName: n })) } } },
  ...["/video/convert", "/video/compress", "/video/tools"].map((route) => ({ route })),
  { route: "/video/convert", flows: { "video.convert": { ...FLOWS["audio.convert"], runResult: { summary, rows: resultRows, hasMore: false } } }, advanced: true },
  { route: "/video/convert", flows: FLOWS, advanced: true },
  ...["/cleanup/library", "/cleanup/organize", "/cleanup/protect"].map((route) => ({ route })),
  // Files the converter refuses, and the folder chosen and then changed on the output step.
  { route: "/audio/convert", flows: { "audio.convert": { ...AUDIO_REVIEW, step: "setup-source", refusedInputs: ["/m/q/photo.png", "/m/q/clip.mp4"] } } },
  { route: "/audio/convert", flows: { "audio.convert": { ...AUDIO_REVIEW, step: "setup-output", outputPickerNote: "Output folder selected: a1.", outputPath: "/m/z" } } },
  // The engines' findings, opened.
  { route: "/audio/convert", flows: { "audio.convert": { ...AUDIO_REVIEW, prepareFindings: ENGINE_FINDINGS } }, advanced: true, act: openFindings },
  { route: "/pictures/convert", flows: { "pictures.convert": { ...FLOWS["pictures.convert"], prepareFindings: PICTURE_FINDINGS } }, advanced: true, act: openFindings },
];

const sceneName = (scene: Scene) =>
  [
    scene.route,
    scene.tab !== undefined ? `tab ${scene.tab}` : "",
    scene.flows ? Object.values(scene.flows).map((f) => [f.step, ...Object.keys(f).filter((k) => ["refusedInputs", "outputPickerNote", "prepareFindings"].includes(k))].join(" ")).join("+") : "",
    scene.advanced ? "advanced" : "",
  ]
    .filter(Boolean)
    .join(" ");

async function open(scene: Scene, locale: Locale) {
  window.history.replaceState(null, "", scene.route);
  // The first-launch questions are answered (whether analytics is configured depends on the build and
  // on the files run before this one in the worker).
  SettingsStore.set(SHELL_NAMESPACE, TERMS_ACCEPTED_KEY, true);
  SettingsStore.set(SHELL_NAMESPACE, ANALYTICS_CONSENT_KEY, true);
  SettingsStore.set(SHELL_NAMESPACE, "locale", locale);
  for (const [id, record] of Object.entries({ ...FLOWS, ...scene.flows })) window.localStorage.setItem(flowStorageKey(id), JSON.stringify(record));
  if (scene.advanced) window.localStorage.setItem(CONVERT_MODE_STORAGE_KEY, "advanced");
  setProductEnabled("cleanup", true);
  // The engines start and say they are ready; the screens here show what the page has before any answer.
  const engines = installFakeProcessService();
  const host = engines.host;
  host.handle("plugin:updater|check", () => null);
  host.handle("plugin:path|resolve_directory", () => "/h/data");
  host.handle("plugin:fs|mkdir", () => null);
  host.handle("module_secret_get", () => null);
  render(<AppRoot />);
  const greeted = new Set<number>();
  const main = await screen.findByRole("main");
  // Module screens load on demand and read their engines: wait until the page stops changing.
  const settle = async () => {
    let last = "";
    await vi.waitFor(
      () => {
        for (const engine of engines.processes) {
          if (!greeted.has(engine.pid)) engine.send({ type: "ready", protocolVersion: 1 });
          greeted.add(engine.pid);
        }
        const now = pageText();
        const settled = now === last && (main.textContent ?? "").trim() !== "" && !document.querySelector(".route-loading");
        last = now;
        if (!settled) throw new Error("the page is still changing");
      },
      { timeout: 15000, interval: 80 },
    );
  };
  await settle();
  if (scene.tab !== undefined) {
    fireEvent.click(within(main).getAllByRole("tab")[scene.tab]);
    await settle();
  }
  if (scene.act) {
    scene.act(main);
    await settle();
  }
  return engines;
}

const FOREIGN = SUPPORTED_LOCALES.filter((l) => l !== "en");
/** The languages other than English in two halves, one for each of the two test files. */
export const LANGUAGE_HALVES = [FOREIGN.slice(0, Math.ceil(FOREIGN.length / 2)), FOREIGN.slice(Math.ceil(FOREIGN.length / 2))] as const;

/** Every screen in each of `locales`, none showing an English word. */
export function describeScreensIn(locales: readonly Locale[]) {
  describe.each(locales)("%s", { timeout: 60000 }, (locale) => {
    const foreign = englishOnly(locale);
    it.each(SCENES.map((scene) => [sceneName(scene), scene] as const))("%s shows no English words", async (_, scene) => {
      vi.spyOn(console, "error").mockImplementation(() => {});
      vi.spyOn(console, "warn").mockImplementation(() => {});
      currentLocale = locale;
      await open(scene, locale);
      const route = sceneName(scene);
      const text = withoutNames(pageText());
      const leaks = [...new Set(words(text).filter((w) => foreign.has(w)))];
      if (leaks.length) console.log(`LEAK ${locale} ${route}: ${leaks.join(" ")}\n` + [...new Set(pageParts().filter((p) => words(withoutNames(p)).some((w) => foreign.has(w))))].map((p) => `  | ${p}`).join("\n"));
      expect(leaks, `English words on ${route} in ${locale}`).toEqual([]);
      // The page runs on Linux here: no screen shows the texts written for Windows.
      for (const key of WINDOWS_TEXTS) expect(text, `${route}: ${key}`).not.toContain(translate(locale, key));
    });
  });
}
