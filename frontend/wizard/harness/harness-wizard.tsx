// The wizard harness: the shared convert flow (wizard/convert-flow) over a fake engine, the in-page
// engine of fake-engine.ts, with the fixture data of an audio converter. It is what the end-to-end
// suite drives.
import { useEffect, useMemo } from "react";
import { AUDIO_INPUT_GROUP_EXTENSIONS, AUDIO_INPUT_GROUPS } from "../../formats/formats.generated";
import { exists, mkdir, readDir, writeTextFile } from "../../host/plugins";
import type { FlowStore } from "../../flows/flow-store";
import { wireEngineProgress } from "../../flows/progress-wiring";
import { AUDIO_PRESET_DEFAULTS } from "../../presets/audio-defaults";
import { useT } from "../../services/i18n-provider";
import { runControlTexts, type ConvertFlowConfig } from "../convert-flow/config";
import { ConvertWizard } from "../convert-flow/convert-wizard";
import type { ConvertEngine, PlanAnswer, PlanPage, ScanAnswer } from "../convert-flow/engine";
import { useConvertFlow } from "../convert-flow/use-convert-flow";
import type { FormatPresetCard } from "../output-step";
import { type ReviewRow } from "../records";
import { FakeConvertEngine, HarnessEngineClient } from "./fake-engine";
import { DEFAULT_QUALITY, SamplePreviewDialog, type QualityRow } from "./sample-preview";

const FORMAT_CARDS: FormatPresetCard[] = [
  { id: "mp3", title: "MP3", subtitle: "Plays everywhere; small files.", recommended: true, formats: ["mp3"] },
  { id: "flac", title: "FLAC", subtitle: "Lossless; every detail kept.", formats: ["flac"] },
  { id: "ogg-vorbis", title: "Ogg Vorbis", subtitle: "Open format; good quality per byte.", formats: ["ogg-vorbis"] },
];

// The input formats the folder scans and the file count take (the audio input groups but the
// additional formats), with the extensions of each.
const INPUT_FORMAT_EXTENSIONS: Readonly<Record<string, readonly string[]>> = Object.fromEntries(
  AUDIO_INPUT_GROUPS.filter((g) => g !== "other").map((g) => [g, AUDIO_INPUT_GROUP_EXTENSIONS[g]]),
);

export interface HarnessOptions {
  fileMs?: number;
  refuseCancel?: boolean;
  /** The engine hangs after this many files of a run. */
  hangAfterFiles?: number;
  /** How long the progress view waits on a silent engine before it offers a way out. */
  quietMs?: number;
  /** Seed a plan of this many rows on the review step (a large batch). */
  bulkRows?: number;
}

export function createHarnessEngine(options: HarnessOptions = {}) {
  const sidecar = new FakeConvertEngine(
    {
      readDir: (p) => readDir(p),
      exists: (p) => exists(p),
      writeTextFile: (p, text) => writeTextFile(p, text),
      mkdir: (p) => mkdir(p, { recursive: true }),
    },
    { fileMs: options.fileMs, refuseCancel: options.refuseCancel, hangAfterFiles: options.hangAfterFiles },
  );
  return { sidecar, client: new HarnessEngineClient(sidecar) };
}

/** The fake sidecar's commands as a convert engine. */
export function harnessEngine(client: HarnessEngineClient): ConvertEngine {
  return {
    scan: (request) => client.request<ScanAnswer>("scan-files", request),
    plan: (request) => client.request<PlanAnswer>("prepare-batch", request),
    run: (request) => client.request("run-batch", request),
    pause: () => client.request("pause-batch"),
    resume: () => client.request("resume-batch"),
    cancel: () => client.request("cancel-batch"),
    preview: (request) => client.request("preview-sample", request),
    onEvent: (listener) => client.onEvent(listener),
    plans: {
      rows: (request) => client.request<PlanPage>("get-plan-rows", request),
      resolveConflicts: (request) => client.request("resolve-conflicts", request),
      applyEncodingOverrides: (request) => client.request("apply-encoding-overrides", request),
    },
  };
}

function harnessConfig(engine: ConvertEngine, t: ReturnType<typeof useT>): ConvertFlowConfig {
  return {
    module: "audio",
    operation: "convert",
    memoryKey: "harness.convert",
    inputFormats: INPUT_FORMAT_EXTENSIONS,
    inputFormatsOffByDefault: ["midi"],
    inputFormatsDescription: "Folder scans only pick up these audio formats.",
    formatCards: FORMAT_CARDS,
    presetOperation: "audio.convert",
    presetDefaults: AUDIO_PRESET_DEFAULTS,
    // The audio module stores the ask policy as "prompt".
    storedPolicy: (policy) => (policy === "ask" ? "prompt" : policy),
    readPolicy: (policy, fallback) => (policy === "prompt" ? "ask" : typeof policy === "string" ? policy : fallback),
    texts: { pickTitle: t("convert.pickAudio"), pickSimpleHint: t("convert.pickSimpleAudio"), ...runControlTexts(t) },
    // The harness planner hands free outputs in as "convert", which the shared labels leave to the module.
    formatEncodingSummary: (row) => `Quality ${(row as QualityRow).outputQuality ?? DEFAULT_QUALITY}/10`,
    applyEncoding: (row, quality) => ({ ...row, outputQuality: typeof quality === "number" ? quality : undefined }) as QualityRow,
    sampleDialog: (props) => <SamplePreviewDialog {...props} row={props.row as QualityRow | null} engine={engine} />,
    gradientId: "harness-progress-ring",
  };
}

export function bulkReviewRows(n: number): ReviewRow[] {
  return Array.from({ length: n }, (_, i) => {
    const album = `Album ${String(Math.floor(i / 20)).padStart(4, "0")}`;
    const track = `Track ${String(i % 20).padStart(2, "0")}`;
    return {
      id: `bulk-${i}`,
      inputFile: `/music/${album}/${track}.flac`,
      outputFile: `/out/${album}/${track}.mp3`,
      outputFormat: "mp3",
      conflictKind: "none",
      decision: "convert",
    };
  });
}

export function HarnessWizard({ store, client, options = {} }: { store: FlowStore; client: HarnessEngineClient; options?: HarnessOptions }) {
  const t = useT();
  const engine = useMemo(() => harnessEngine(client), [client]);
  const config = useMemo(() => harnessConfig(engine, t), [engine, t]);
  const flow = useConvertFlow({ store, engine, config, quietMs: options.quietMs });
  // No module wiring hears this engine: its run's progress is wired here.
  useEffect(() => wireEngineProgress(engine, [store], { totals: true }), [engine, store]);

  // A large batch straight on the review step, for the windowing check.
  useEffect(() => {
    if (options.bulkRows && options.bulkRows > 0) {
      store.setMany({ reviewRows: bulkReviewRows(options.bulkRows), outputPath: "/out", outputFormats: ["mp3"], step: "review" });
    }
  }, [options.bulkRows, store]);

  return <ConvertWizard flow={flow} config={config} extraSourceCount={options.bulkRows ?? 0} />;
}
