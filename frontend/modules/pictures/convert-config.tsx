// What the pictures module tells the shared convert flow: the input formats a scan takes, the output
// formats (the simple-mode cards and the catalog of advanced mode), its texts, and how a planned row
// shows and takes its encoding.
import { translateEn, type Translator } from "../../services/i18n";
import { convertButtonLabel } from "../../services/paths";
import type { ConvertFlowConfig, SampleDialogProps } from "../../wizard/convert-flow/config";
import type { FormatPresetCard } from "../../wizard/output-step";
import { type ConvertOperation, type ReviewRow } from "../../wizard/records";
import {
  PICTURE_EXTENSION_FORMATS,
  PICTURE_INPUT_FORMATS,
  PICTURE_OUTPUT_FORMAT_CATALOG,
  PICTURE_OUTPUT_FORMATS,
  pictureEncodingSummary,
  optimizeWebButtonLabel,
  pictureFormatLabel,
  resolvePictureEncoding,
  type PictureEncoding,
} from "./formats";
import { pictureFindings } from "./findings";

/** Each input format with its extensions (".jpg", ".jpeg", …). */
export const PICTURE_INPUT_EXTENSIONS: Readonly<Record<string, readonly string[]>> = Object.fromEntries(
  PICTURE_INPUT_FORMATS.map((format) => [format, Object.entries(PICTURE_EXTENSION_FORMATS).filter(([, f]) => f === format).map(([ext]) => `.${ext}`)]),
);

const card = (format: string, title: string, subtitle: string, recommended = false): FormatPresetCard => ({
  id: format,
  title,
  ...(recommended ? { meta: pictureFormatLabel(format), recommended } : {}),
  subtitle,
  formats: [format],
});

/** The simple mode's format cards, in the page's language: each makes exactly its one format. */
export const pictureSimpleFormatCards = (t: Translator): FormatPresetCard[] => [
  card("jpeg", "JPEG", t("pictures.card.jpeg"), true),
  card("png", "PNG", t("pictures.card.png")),
  card("webp", "WebP", t("pictures.card.webp")),
  card("avif", "AVIF", t("pictures.card.avif")),
  card("tiff", "TIFF", t("pictures.card.tiff")),
  card("heic", "HEIC/HEIF", t("pictures.card.heic")),
];

export const pictureFormatChoices = (t: Translator) => PICTURE_OUTPUT_FORMAT_CATALOG.map((e) => ({ id: e.id, label: pictureFormatLabel(e.id), description: `${t(e.purpose)} (.${e.extension})` }));

/** Compress keeps each picture's own format: the batch names every format the converter writes. */
export const COMPRESS_OUTPUT_FORMATS: string[] = [...PICTURE_OUTPUT_FORMATS];

/** A row with this encoding of its own, or without one for null. */
export function withPictureEncoding(row: ReviewRow, encoding: unknown): ReviewRow {
  const { quality: _previous, ...rest } = row;
  return (encoding && typeof encoding === "object" ? { ...rest, quality: encoding } : rest) as ReviewRow;
}

export function picturesConvertConfig(
  operation: ConvertOperation,
  texts: ConvertFlowConfig["texts"],
  qualityByFormat: () => Record<string, PictureEncoding>,
  sampleDialog: (props: SampleDialogProps) => React.ReactNode,
  t: Translator = translateEn,
): ConvertFlowConfig {
  return {
    module: "pictures",
    operation,
    memoryKey: `pictures.${operation}`,
    inputFormats: PICTURE_INPUT_EXTENSIONS,
    inputFormatsDescription: t("pictures.inputFormats"),
    // Compress keeps each picture's format and Optimize for Web writes WebP: only Convert offers a choice.
    formatCards: operation === "convert" ? pictureSimpleFormatCards(t) : [],
    formatChoices: operation === "optimize-web" ? pictureFormatChoices(t).filter((c) => c.id === "webp") : pictureFormatChoices(t),
    // The start names the pictures it takes; Optimize for Web names it by what it makes of them, and
    // starts from the sources: it has no output settings to choose and no review.
    convertLabel: operation === "optimize-web" ? (count: number) => optimizeWebButtonLabel(count, t) : (count: number) => convertButtonLabel(count, { singular: t("convert.noun.image"), plural: t("convert.noun.images") }, t),
    ...(operation === "optimize-web"
      ? {
          startsFromSources: {
            noOutputHint: t("pictures.optimize.noOutputHint"),
            startingMessage: t("pictures.optimize.starting"),
            preparingMessage: t("pictures.optimize.preparing"),
            startingDetail: t("pictures.optimize.launching"),
          },
          runWording: {
            progressTitle: t("pictures.optimize.progressTitle"),
            cancelled: t("pictures.optimize.cancelled"),
            nothing: t("pictures.optimize.nothing"),
            nothingSummary: t("pictures.optimize.nothingSummary"),
            done: (n: string) => t("pictures.optimize.countDone", { n }),
          },
        }
      : {}),
    presetOperation: operation === "compress" ? "pictures.compress" : operation === "optimize-web" ? "pictures.optimize-web" : "pictures.convert",
    presetDefaults: {},
    storedPolicy: (policy) => policy,
    readPolicy: (policy, fallback) => (typeof policy === "string" ? policy : fallback),
    texts,
    formatEncodingSummary: (row) => {
      const own = row.quality as PictureEncoding | undefined;
      const summary = pictureEncodingSummary(own ?? resolvePictureEncoding(row.outputFormat, qualityByFormat()), row.outputFormat, t);
      return own ? t("pictures.summary.thisFile", { summary }) : summary;
    },
    applyEncoding: withPictureEncoding,
    // The review offers a dry run (Optimize for Web has no review).
    dryRun: operation !== "optimize-web",
    sampleDialog,
    findings: pictureFindings,
    gradientId: `pictures-${operation}-progress-ring`,
  };
}
