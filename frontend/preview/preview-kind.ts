// What kind of preview a path gets, which formats go to the caller's sidecar fallback, and when a
// text file is really binary.
import { PREVIEW_FALLBACK_EXTENSION_LIST, PREVIEW_MEDIA_EXTENSIONS } from "../formats/formats.generated";

export type PreviewKind = "audio" | "video" | "image" | "text" | "office";
export type PreviewKindChoice = PreviewKind | "auto";

const KIND_EXTENSIONS: ReadonlyArray<readonly [PreviewKind, ReadonlySet<string>]> = [
  ["audio", new Set(PREVIEW_MEDIA_EXTENSIONS.audio)],
  ["video", new Set(PREVIEW_MEDIA_EXTENSIONS.video)],
  ["image", new Set(PREVIEW_MEDIA_EXTENSIONS.image)],
  [
    "text",
    new Set(
      ("txt text md markdown mdx rst log csv tsv json jsonc json5 xml html htm css scss less js jsx mjs cjs ts tsx mts cts " +
        "py rb go rs java kt c h cpp hpp cs php swift sh bash zsh bat cmd ps1 sql yml yaml toml ini cfg conf env gitignore " +
        "dockerignore editorconfig properties plist svgz srt vtt ass lrc nfo cue m3u m3u8 url desktop").split(" "),
    ),
  ],
  ["office", new Set("doc docx docm dot dotx xls xlsx xlsm xlsb xlt xltx ppt pptx pptm odt ods odp rtf".split(" "))],
];

const TEXT_NAMES = new Set(["readme", "license", "licence", "changelog", "makefile", "dockerfile", "gemfile", "procfile"]);

/** Formats the sidecar renders even though the web view might handle some of them. */
export const PREVIEW_FALLBACK_EXTENSIONS: ReadonlySet<string> = new Set(PREVIEW_FALLBACK_EXTENSION_LIST);

/** Text previews read at most this many bytes (512 KiB). */
export const TEXT_PREVIEW_LIMIT_BYTES = 524_288;

export function previewBaseName(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, "");
  const cut = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  return trimmed.slice(cut + 1);
}

/** The lower-case text after the base name's last dot; none without a dot or with only a leading one. */
export function previewExtension(path: string): string {
  const name = previewBaseName(path);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}

export function previewKindForPath(path: string): PreviewKind | null {
  const extension = previewExtension(path);
  if (extension) {
    for (const [kind, extensions] of KIND_EXTENSIONS) if (extensions.has(extension)) return kind;
    return null;
  }
  return TEXT_NAMES.has(previewBaseName(path).toLowerCase()) ? "text" : null;
}

export function resolvePreviewKind(path: string, kind: PreviewKindChoice): PreviewKind | null {
  return kind === "auto" ? previewKindForPath(path) : kind;
}

/** True for the fallback formats and for names such as song.alac.m4a. */
export function prefersEnginePreview(path: string): boolean {
  if (/\.alac\.[^./\\]+$/i.test(previewBaseName(path))) return true;
  return PREVIEW_FALLBACK_EXTENSIONS.has(previewExtension(path));
}

/** A NUL anywhere, or more than 5% control characters (not tab, LF, CR; DEL counts) in the first 2,048. */
export function looksBinary(text: string): boolean {
  if (text.includes("\u0000")) return true;
  const head = text.slice(0, 2048);
  if (head.length === 0) return false;
  let controls = 0;
  for (let i = 0; i < head.length; i += 1) {
    const code = head.charCodeAt(i);
    if ((code < 32 && code !== 9 && code !== 10 && code !== 13) || code === 127) controls += 1;
  }
  return controls / head.length > 0.05;
}
