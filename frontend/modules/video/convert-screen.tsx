// The video module's Convert and Compress screens: the shared convert wizard over the video engine. The
// flow's output formats are the ids of its output targets; simple mode picks targets by format card,
// advanced mode edits them one by one. Compress derives one target per source container from the first.
import { useCallback, useEffect, useMemo, useRef, useState, type RefObject } from "react";
import { PresetControls } from "../../presets/preset-controls";
import { checkPresetCrossRules, type PresetSettings } from "../../presets/presets";
import { checkPresetSchema, presetSettingsSchema } from "../../presets/schema";
import { DESKTOP_ONLY_MESSAGE } from "../../services/errors";
import { isPlainObject } from "../../flows/flow-persistence";
import { acquireForWizardRun, engineLock, ENGINE_LOCK_WAIT_TIMEOUT_MS } from "../../sidecar/engine-lock";
import { runControlTexts, type ConvertFlowConfig } from "../../wizard/convert-flow/config";
import { ConvertWizard, detectedWorkers } from "../../wizard/convert-flow/convert-wizard";
import { useConvertFlow } from "../../wizard/convert-flow/use-convert-flow";
import { useHeldConvertEngine } from "../../wizard/convert-flow/held-engines";
import type { ConvertQualityControl } from "../../wizard/mode";
import { type ReviewRow } from "../../wizard/records";
import type { FlowStore } from "../../flows/flow-store";
import { useFlowStore } from "../../flows/flow-store";
import { useVideoScreenClient, type VideoScreenClient } from "./client";
import { videoConvertEngine } from "./convert-engine";
import { videoEngineApi } from "./video-engine";
import { videoFindings } from "./findings";
import { VideoPreviewProvider, VideoPreviewToggle } from "./preview-dock";
import { VideoReviewSample, videoStillFallback } from "./review-sample";
import {
  VIDEO_CONTAINER_FILTER,
  VIDEO_CONTAINER_LABELS,
  VIDEO_CONTAINERS,
  defaultVideoTarget,
  formatVideoFormatLabel,
  nextVideoTargetId,
  selectedCardIds,
  videoContainerSummary,
  videoFormatCards,
  simpleMismatch,
  targetsForPresets,
  type VideoTarget,
} from "./formats";
import { useVideoConvertSettings } from "./settings";
import { resizeIncomplete, VideoOutputTargetEditor } from "./target-editor";
import { translateEn, type Translator } from "../../services/i18n";
import { useT } from "../../services/i18n-provider";

export type VideoOperation = "convert" | "compress";

/** The review's encoding column: the target's codec, quality and size. */
export function videoEncodingSummary(row: ReviewRow, tr: Translator = translateEn): string {
  const t = row.videoTarget as VideoTarget | undefined;
  if (!t) return "";
  const r = t.resize;
  const size =
    r.mode === "none" ? "" : r.mode === "percent" ? ` · ${r.percent ?? 100}%` : r.mode === "preset" ? ` · ${r.preset ?? "1080p"}` : ` · ${r.width ?? "?"}×${r.height ?? "?"}`;
  return `${tr("video.review.quality", { value: t.videoCodec.qualityValue })}${size}`;
}

export function videoConvertConfig(operation: VideoOperation, t: Translator = translateEn): ConvertFlowConfig {
  return {
    module: "video",
    operation,
    memoryKey: `video.${operation}`,
    inputFormats: VIDEO_CONTAINER_FILTER,
    inputFormatLabels: VIDEO_CONTAINER_LABELS,
    inputFormatsDescription: t("video.inputFormats"),
    formatCards: videoFormatCards(t),
    presetOperation: operation === "compress" ? "video.compress" : "video.convert",
    presetDefaults: { outputTargets: [] },
    storedPolicy: (policy) => policy,
    readPolicy: (policy, fallback) => (typeof policy === "string" ? policy : fallback),
    texts: { pickTitle: t("convert.pickVideos"), pickSimpleHint: t("convert.pickSimpleVideos"), outputDescription: t("convert.chooseOutputVideo"), ...runControlTexts(t) },
    formatEncodingSummary: (row) => videoEncodingSummary(row, t),
    findings: videoFindings,
    dryRun: true,
    gradientId: "video-progress-ring",
  };
}

const SIZE_KEYS = new Set(["width", "height", "percent"]);
const withoutUnsetSizes = (target: unknown): unknown => {
  if (!isPlainObject(target) || !isPlainObject(target.resize)) return target;
  const resize = Object.fromEntries(Object.entries(target.resize).filter(([key, value]) => !SIZE_KEYS.has(key) || (typeof value === "number" && value > 0)));
  return { ...target, resize };
};

/**
 * The flow's targets: those it holds (saved with the flow, so a restored review runs with the targets it
 * was planned with), else the one target of the user's defaults. A saved list is read only when it is
 * whole, as a preset's targets are: a damaged record never reaches the editor or the engine.
 */
export function flowTargets(extras: Record<string, unknown>, fallback: () => VideoTarget): VideoTarget[] {
  const held = extras.outputTargets;
  if (!Array.isArray(held) || held.length === 0) return [fallback()];
  try {
    // A size typed as 0 is an unfinished edit, not damage: it comes back empty, as the editor shows it.
    const settings = { outputTargets: held.map(withoutUnsetSizes), preserveStructure: false };
    checkPresetSchema(settings, presetSettingsSchema["video.convert"]);
    checkPresetCrossRules("video.convert", settings);
    return settings.outputTargets as VideoTarget[];
  } catch {
    return [fallback()];
  }
}

type VideoConvertSettings = ReturnType<typeof useVideoConvertSettings>["settings"];
type VideoConvertFlow = ReturnType<typeof useConvertFlow>;

/**
 * The convert flow over the video engine, with the screen's configuration: stills from the engine where
 * the web view shows none, and the review's sample dialog. The engine lives as long as the page: a run
 * goes on, and ends in its store, while other pages are shown.
 */
function useVideoConvertFlow(operation: VideoOperation, client: VideoScreenClient, store: FlowStore) {
  const t = useT();
  const { settings } = useVideoConvertSettings();
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  const targetsRef = useRef<readonly VideoTarget[]>([]);
  const engine = useHeldConvertEngine(`video.convert:${operation}`, client, store, { targets: targetsRef, settings: settingsRef, t }, (screen) =>
    videoConvertEngine(client, {
      operation,
      targets: () => screen().targets.current,
      settings: () => screen().settings.current,
      acquire: () => acquireForWizardRun(engineLock, "video", "Video Convert", { timeoutMs: ENGINE_LOCK_WAIT_TIMEOUT_MS }),
      controls: videoEngineApi,
      t: (key, values) => screen().t(key, values),
    }),
  );
  const outputRef = useRef("");
  const stillFallback = useMemo(() => videoStillFallback(client.send), [client]);
  const config = useMemo<ConvertFlowConfig>(
    () => ({
      ...videoConvertConfig(operation, t),
      previewFallback: stillFallback,
      sampleDialog: (props) => <VideoReviewSample {...props} send={client.send} outputPath={outputRef.current} mode={operation} />,
    }),
    [operation, client, stillFallback, t],
  );
  const flow = useConvertFlow({ store, engine, config });
  // A Preview button on each source file, playing it in one dock below the list.
  const sourcePlayback = useMemo(
    () => ({
      renderPlay: (path: string) => <VideoPreviewToggle path={path} />,
      wrap: (step: React.ReactNode) => <VideoPreviewProvider fallback={stillFallback}>{step}</VideoPreviewProvider>,
    }),
    [stillFallback],
  );
  outputRef.current = flow.outputPath.trim();
  return { flow, config, settings, settingsRef, targetsRef, sourcePlayback };
}

/**
 * The flow's output targets, the one being edited, and the edits (change, duplicate, remove). The
 * output formats are the targets' ids.
 */
function useVideoTargets(flow: VideoConvertFlow, settingsRef: RefObject<VideoConvertSettings>, targetsRef: RefObject<readonly VideoTarget[]>) {
  const fallback = useCallback(() => defaultVideoTarget(settingsRef.current.defaultOutputContainer, settingsRef.current.defaultConflict), [settingsRef]);
  const targets = useMemo(() => flowTargets(flow.presetExtras, fallback), [flow.presetExtras, fallback]);
  targetsRef.current = targets;

  const { setPresetExtras, setOutputFormats, outputFormats } = flow;
  const setTargets = useCallback(
    (next: VideoTarget[]) => {
      if (next.length === 0) return;
      setPresetExtras((extras) => ({ ...extras, outputTargets: next }));
      setOutputFormats(next.map((t) => t.id));
    },
    [setPresetExtras, setOutputFormats],
  );
  useEffect(() => {
    if (outputFormats.join() !== targets.map((t) => t.id).join()) setTargets(targets);
  }, [outputFormats, targets, setTargets]);

  const [activeId, setActiveId] = useState<string | null>(null);
  const active = targets.find((t) => t.id === activeId) ?? targets[0] ?? null;
  const updateActiveTarget = useCallback(
    (update: (t: VideoTarget) => VideoTarget) => {
      const list = targetsRef.current;
      const id = active?.id;
      setTargets(list.map((t) => (t.id === id ? update(t) : t)));
    },
    [active?.id, setTargets, targetsRef],
  );
  const duplicateTarget = (id: string) => {
    const source = targets.find((t) => t.id === id);
    if (!source) return;
    const copy = { ...structuredClone(source), id: nextVideoTargetId(targets), label: `${source.label} copy` };
    setTargets([...targets, copy]);
    setActiveId(copy.id);
  };
  const removeTarget = (id: string) => {
    if (targets.length <= 1) return;
    setTargets(targets.filter((t) => t.id !== id));
    if (activeId === id) setActiveId(null);
  };
  return { targets, setTargets, active, setActiveId, updateActiveTarget, duplicateTarget, removeTarget };
}

/** Compress asks for one quality: the first target's, which the others are derived from. */
function useCompressQuality(operation: VideoOperation, active: VideoTarget | null, updateActiveTarget: (update: (t: VideoTarget) => VideoTarget) => void) {
  const t = useT();
  return useMemo<ConvertQualityControl | undefined>(
    () =>
      operation === "compress" && active
        ? {
            value: active.videoCodec.qualityValue,
            min: 0,
            max: 100,
            step: 1,
            suffix: "/100",
            description: t("video.compressQualityHelp"),
            onChange: (value) => updateActiveTarget((target) => ({ ...target, videoCodec: { ...target.videoCodec, qualityValue: value } })),
          }
        : undefined,
    [operation, active, updateActiveTarget, t],
  );
}

/** The saved-presets panel over the targets and the folder structure. */
function VideoTargetPresets({ config, flow, targets, setTargets }: { config: ConvertFlowConfig; flow: VideoConvertFlow; targets: VideoTarget[]; setTargets: (next: VideoTarget[]) => void }) {
  const presetSettings = useMemo(() => ({ outputTargets: targets, preserveStructure: flow.preserveStructure }) as unknown as PresetSettings, [targets, flow.preserveStructure]);
  const { setPreserveStructure } = flow;
  return (
    <PresetControls
      operation={config.presetOperation}
      settings={presetSettings}
      disabled={flow.isPreparingBatch || flow.isStartingRun}
      onApply={(s) => {
        setTargets(s.outputTargets as VideoTarget[]);
        setPreserveStructure(s.preserveStructure === true);
      }}
    />
  );
}

function VideoConvertWizard({ operation, client, store }: { operation: VideoOperation; client: VideoScreenClient; store: FlowStore }) {
  const t = useT();
  const { flow, config, settings, settingsRef, targetsRef, sourcePlayback } = useVideoConvertFlow(operation, client, store);
  const { targets, setTargets, active, setActiveId, updateActiveTarget, duplicateTarget, removeTarget } = useVideoTargets(flow, settingsRef, targetsRef);
  const quality = useCompressQuality(operation, active, updateActiveTarget);

  const cards = useMemo(() => videoFormatCards(t), [t]);
  // Simple mode shows the targets as its four cards: a target no card stands for (or two on one card)
  // holds the step until the cards are chosen again (which flattens the targets) or advanced mode edits them.
  const mismatch = flow.mode === "simple" && operation !== "compress" && simpleMismatch(targets);
  const incomplete = targets.map((target) => resizeIncomplete(target, t)).find((m) => m !== null) ?? null;
  const outputError = incomplete ?? (mismatch ? t("convert.hint.simpleMismatch") : null);
  const containerSelection = flow.searchFormats.filter((f) => (VIDEO_CONTAINERS as readonly string[]).includes(f));
  const capabilities = useCallback(() => client.send("get_capabilities", {}), [client]);

  return (
    <ConvertWizard
      workers={() => settings.maxConcurrentEncoders ?? detectedWorkers()}
      flow={flow}
      config={config}
      quality={quality}
      presetControls={<VideoTargetPresets config={config} flow={flow} targets={targets} setTargets={setTargets} />}
      outputError={outputError}
      sourcePlayback={sourcePlayback}
      sourceHelper={videoContainerSummary(containerSelection, VIDEO_CONTAINERS.every((c) => containerSelection.includes(c)), t)}
      cardSelection={{
        cards,
        formats: selectedCardIds(targets),
        onChange: (ids) => setTargets(targetsForPresets(targets, ids, settingsRef.current.defaultConflict)),
      }}
      cardsNote={
        mismatch ? (
          <p className="video-note" role="note">
            {t("video.simpleMismatchNote")}
          </p>
        ) : null
      }
      advancedOutput={
        operation === "compress" ? undefined : (
        <VideoOutputTargetEditor
          targets={targets}
          activeTargetId={active?.id ?? null}
          setActiveTargetId={setActiveId}
          activeTarget={active}
          updateActiveTarget={updateActiveTarget}
          duplicateTarget={duplicateTarget}
          removeTarget={removeTarget}
          loadCapabilities={capabilities}
        />
        )
      }
    />
  );
}

export function VideoConvertScreen({ operation }: { operation: VideoOperation }) {
  const client = useVideoScreenClient();
  const store = useFlowStore(operation === "compress" ? "video.compress" : "video.convert");
  if (!client) return <p className="p-6 text-sm text-muted-foreground">{DESKTOP_ONLY_MESSAGE}</p>;
  return <VideoConvertWizard key={operation} operation={operation} client={client} store={store} />;
}

export { formatVideoFormatLabel };
