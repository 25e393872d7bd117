// What the audio module tells the shared convert flow: the input formats a scan takes, the output
// formats (the simple-mode cards and the twelve formats of advanced mode), the preset settings it keeps,
// its texts, and how a planned row reads and takes its encoding.
import { AUDIO_INPUT_GROUP_LABELS, AUDIO_OUTPUT_FORMATS } from "../../formats/formats.generated";
import { audioInputFormats } from "./input-formats";
import { AUDIO_PRESET_DEFAULTS } from "../../presets/audio-defaults";
import { runControlTexts, type ConvertFlowConfig } from "../../wizard/convert-flow/config";
import { translateEn, type Translator } from "../../services/i18n";
import { type ConvertOperation, type ReviewRow } from "../../wizard/records";
import { encodingSummaryText, resolveAudioEncoding, type AudioEncodingSettings, type EncodingMap } from "./controls/encoding";
import { audioFormatChoices, audioSimpleFormatCards } from "./controls/format-table";
import { AudioReviewSample, withEncoding } from "./review-sample";
import { findingsHoldStart, gateFindings, readFindings, rowFailureRowIds } from "../../wizard/findings-panel";
import { AudioFindingsNotice } from "./findings";
import { audioResultColumns } from "./result-columns";
import { audioResultDetail } from "./result-detail";
import { loadRecord, patchRecord } from "../../kit/stored-record";
import { convertButtonLabel } from "../../services/paths";
import { audioConvertSettingsSpec } from "./settings/stored-records";
import { formatCount } from "../../services/format";

/** The input groups a scan can take, with their extensions (MIDI is off until chosen). */
export const AUDIO_INPUT_FORMATS: Readonly<Record<string, readonly string[]>> = audioInputFormats;

/** The encoding settings every row of the batch shares, read when the review table draws. */
export interface AudioOutputSettings {
  outputQuality: number;
  outputEncodingByFormat: EncodingMap;
}

/** The encoding column of a review row: its own record, else its format's record in the batch settings. */
export function audioEncodingSummary(row: ReviewRow, settings: AudioOutputSettings, t: Translator = translateEn): string {
  const own = row.outputEncoding && typeof row.outputEncoding === "object" ? { [row.outputFormat]: row.outputEncoding as Partial<AudioEncodingSettings> } : null;
  return encodingSummaryText(row.outputFormat, resolveAudioEncoding(row.outputFormat, own ?? settings.outputEncodingByFormat, settings.outputQuality), t);
}

export function audioConvertConfig(operation: ConvertOperation, t: Translator, settings: () => AudioOutputSettings): ConvertFlowConfig {
  return {
    module: "audio",
    operation,
    compressTexts: { description: "output.compressAudio", simple: "output.compressAudioSimple" },
    memoryKey: `audio.${operation}`,
    inputFormats: AUDIO_INPUT_FORMATS,
    // The additional formats (APE, WavPack, ...) are chosen one by one in advanced mode and all taken by
    // default: simple mode has no input filter, and a file of them that the user adds is meant to be converted.
    inputFormatsOffByDefault: ["midi"],
    additionalFormatsGroup: "other",
    inputFormatLabels: AUDIO_INPUT_GROUP_LABELS,
    // Compress writes each file in its own format (the screen sets them).
    ...(operation === "convert" ? { defaultOutputFormats: ["ogg-vorbis"] } : {}),
    // The engine settles conflicts by the stored policies; "Ask me each time" leaves them to the review.
    conflictsFromEngine: true,
    // The save folder picked is the default of the next wizard that has none.
    onOutputFolderPicked: (path) => {
      if (path.trim()) patchRecord(audioConvertSettingsSpec, { defaultOutputDir: path.trim() });
    },
    convertLabel: (count) => convertButtonLabel(count, { singular: t("convert.noun.file"), plural: t("convert.noun.files") }, t),
    inputFormatsDescription: t("audio.inputFormats"),
    formatCards: audioSimpleFormatCards(t),
    formatChoices: audioFormatChoices(t),
    presetOperation: operation === "compress" ? "audio.compress" : "audio.convert",
    presetDefaults: AUDIO_PRESET_DEFAULTS,
    // The audio module stores the ask policy as "prompt".
    storedPolicy: (policy) => (policy === "ask" ? "prompt" : policy),
    readPolicy: (policy, fallback) => (policy === "prompt" ? "ask" : typeof policy === "string" ? policy : fallback),
    texts: { pickTitle: t("convert.pickAudio"), pickSimpleHint: t("convert.pickSimpleAudio"), ...runControlTexts(t), unchosenFormatNote: t("audio.convert.midiNotIncluded"),
      droppedInputs: (groups) => t("audio.convert.siblingsDropped", { count: groups, n: formatCount(groups) }),
    },
    formatEncodingSummary: (row) => audioEncodingSummary(row, settings(), t),
    applyEncoding: withEncoding,
    sampleDialog: (props) => <AudioReviewSample {...props} compress={operation === "compress"} fallbackQuality={settings().outputQuality} />,
    findings: {
      holdsStart: (findings, rows, acknowledged) => findingsHoldStart(gateFindings(readFindings(findings), rows), acknowledged),
      failingRowIds: (findings) => rowFailureRowIds(readFindings(findings)),
      notice: (props) => <AudioFindingsNotice {...props} />,
    },
    gradientId: `audio-${operation}-progress-ring`,
    resultColumns: (actions) => audioResultColumns(actions, t),
    resultDetail: (row) => audioResultDetail(row, t),
    dryRun: true,
    defaultOutputFolder: () => loadRecord(audioConvertSettingsSpec).defaultOutputDir,
  };
}

/** The compress run's outputs: every format, each input keeping its own. */
export const COMPRESS_OUTPUT_FORMATS: string[] = [...AUDIO_OUTPUT_FORMATS];

export { AUDIO_PRESET_DEFAULTS };
