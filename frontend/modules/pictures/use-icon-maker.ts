// Icon Maker's state: the plan the user edits, the engine's dry check of it, the source's thumbnail and
// the generation run with its progress and result.
import { useEffect, useMemo, useRef, useState } from "react";
import type { PresetSettings } from "../../presets/presets";
import { toUserErrorMessage } from "../../services/errors";
import type { Translator } from "../../services/i18n";
import { openPathDialog, useRememberedDirectory } from "../../services/native";
import { useShellDragDrop } from "../../wizard/drop-zone";
import { runHistory } from "../../flows/run-history";
import type { PictureEngineClient } from "./convert-engine";
import {
  canGenerate,
  defaultIconOptions,
  emptyResultMessage,
  ICON_SOURCE_EXTENSIONS,
  ICON_TARGETS,
  iconSetPlan,
  isIncompleteResult,
  sizeCount,
  wasCancelled,
  type IconOptions,
  type IconSetPlan,
  type IconSetPreview,
  type IconSetResult,
  type IconTarget,
} from "./icon-plan";

export type IconStep = "source" | "options" | "review";
type Status = "idle" | "running" | "done" | "error";
export interface IconProgress {
  phase?: string;
  currentTarget?: string;
  detail?: string;
  current?: number;
  total?: number;
}

const CHECK_DELAY_MS = 150;

/** The padding preview's thumbnail, for the current source only. */
function useSourceThumbnail(client: PictureEngineClient, source: string): string | null {
  const [thumb, setThumb] = useState<string | null>(null);
  useEffect(() => {
    setThumb(null);
    if (!source) return;
    let live = true;
    client
      .send("read_thumbnail", { path: source, maxSize: 256 })
      .then(({ mimeType, base64 }) => {
        if (live) setThumb(`data:${mimeType};base64,${base64}`);
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [source, client]);
  return thumb;
}

/** The dry check: 150 ms after the last change, behind the previous check; a stale answer is dropped. */
function useIconPlanCheck(client: PictureEngineClient, planKey: string, source: string) {
  const [preview, setPreview] = useState<{ plan: string; answer: IconSetPreview } | null>(null);
  const [previewError, setPreviewError] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const [partial, setPartial] = useState(false);
  const checks = useRef<Promise<unknown>>(Promise.resolve());
  const currentPlan = useRef(planKey);
  currentPlan.current = planKey;
  useEffect(() => {
    setPreview(null);
    setPreviewError(null);
    setPartial(false);
    if (!source) {
      setChecking(false);
      return;
    }
    setChecking(true);
    const asked = planKey;
    const timer = window.setTimeout(() => {
      checks.current = checks.current.then(() =>
        client.send("preview_icon_set", { plan: JSON.parse(asked) }).then(
          (answer) => {
            if (currentPlan.current !== asked) return;
            setPreview({ plan: asked, answer: answer as IconSetPreview });
            setChecking(false);
          },
          (error: unknown) => {
            if (currentPlan.current !== asked) return;
            setPreviewError(toUserErrorMessage(error, "pictures-icons-preflight"));
            setChecking(false);
          },
        ),
      );
    }, CHECK_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [planKey, source, client]);
  return { preview, previewError, checking, partial, setPartial };
}

/** One generation at a time: its status, the engine's progress, what it wrote and why it failed. */
function useIconGeneration(client: PictureEngineClient, t: Translator) {
  const [status, setStatus] = useState<Status>("idle");
  const [progress, setProgress] = useState<IconProgress | null>(null);
  const [result, setResult] = useState<IconSetResult | null>(null);
  const [generationError, setGenerationError] = useState<string | null>(null);

  useEffect(() => client.on("icon-progress", (p) => setProgress(p as IconProgress)), [client]);

  const run = async (plan: IconSetPlan, targets: readonly IconTarget[], outputDir: string) => {
    setStatus("running");
    setGenerationError(null);
    setProgress(null);
    setResult(null);
    const entry = runHistory.start({ moduleId: "pictures", route: "/pictures/icons", output: outputDir });
    try {
      const answer = await client.send("make_icon_set", { plan });
      const outputs = Array.isArray(answer?.outputs) ? answer.outputs : [];
      const shaped: IconSetResult = { outputs, warnings: Array.isArray(answer?.warnings) ? answer.warnings : [], ...(answer?.sizeSummary ? { sizeSummary: answer.sizeSummary } : {}) };
      setResult(shaped);
      // Done: the files written (a folder set lists its own); failed: the sets asked for and not written.
      const files = outputs.reduce((sum, o) => sum + (Array.isArray(o.files) ? o.files.length : 1), 0);
      const missing = targets.filter((target) => !outputs.some((o) => o.target === target)).length;
      runHistory.end(entry, { counts: { done: files, failed: missing, skipped: 0 }, cancelled: wasCancelled(shaped) });
      if (outputs.length === 0) {
        setStatus("error");
        setGenerationError(emptyResultMessage(shaped, t));
      } else setStatus("done");
    } catch (error) {
      setStatus("error");
      const message = toUserErrorMessage(error, "pictures-icons");
      setGenerationError(message);
      runHistory.end(entry, { counts: { done: 0, failed: 0, skipped: 0 }, error: message });
    }
  };
  /** A new source starts over; leaving a step drops a finished run's result and error. */
  const reset = () => {
    setGenerationError(null);
    setResult(null);
    setStatus("idle");
    setProgress(null);
  };
  const clearFinished = () => {
    setGenerationError(null);
    setResult(null);
    if (status === "done" || status === "error") setStatus("idle");
  };
  return { status, progress, result, generationError, run, reset, clearFinished };
}

/** The options as a preset stores them, under the names the stored presets use. */
interface IconPreset {
  targets: IconTarget[];
  tauriOpts: IconOptions["tauri"];
  androidOpts: Partial<IconOptions["android"]>;
  iosOpts: IconOptions["ios"];
  webFaviconOpts: IconOptions["webFavicon"];
  webPwaOpts: IconOptions["web"];
  allowUpscale: boolean;
  padColor: string;
}

export function useIconMaker(client: PictureEngineClient, t: Translator) {
  const [step, setStep] = useState<IconStep>("source");
  const [source, setSource] = useState("");
  const [outputDir, setOutputDir] = useRememberedDirectory("pictures.icons.output-folder");
  const [targets, setTargets] = useState<IconTarget[]>([...ICON_TARGETS]);
  const [options, setOptions] = useState<IconOptions>(defaultIconOptions);
  const [allowUpscale, setAllowUpscale] = useState(false);
  const [padColor, setPadColor] = useState("#00000000");
  const [sourceError, setSourceError] = useState<string | null>(null);

  const plan = useMemo(() => iconSetPlan(source, padColor, allowUpscale, outputDir, targets, options), [source, padColor, allowUpscale, outputDir, targets, options]);
  const planKey = JSON.stringify(plan);
  const generation = useIconGeneration(client, t);
  const running = generation.status === "running";

  const chooseSource = (path: string) => {
    setSource(path);
    setSourceError(null);
    generation.reset();
    setStep("options");
  };
  useShellDragDrop((entries) => {
    const file = entries.find((e) => e.kind === "file" && ICON_SOURCE_EXTENSIONS.some((ext) => e.path.toLowerCase().endsWith(ext)));
    if (file) chooseSource(file.path);
    else setSourceError(t("pictures.icons.dropUnsupported"));
  }, step === "source" && !running);

  const thumb = useSourceThumbnail(client, source);
  const check = useIconPlanCheck(client, planKey, source);

  const { preview, checking, partial } = check;
  const done = generation.status === "done";
  const ready = canGenerate({ source, outputDir, targets, running, padColor, checkedCurrentPlan: preview?.plan === planKey, checking, preview: preview?.answer ?? null, partialAcknowledged: partial });

  const generate = async () => {
    if (running) return;
    setSourceError(null);
    await generation.run(plan, targets, outputDir);
  };
  const leaveTo = (next: IconStep) => {
    generation.clearFinished();
    setStep(next);
  };
  const pickSource = async () => {
    const picked = await openPathDialog({
      memoryKey: "pictures.icons.source-file",
      title: t("pictures.icons.pickTitle"),
      filters: [{ name: t("pictures.icons.imagesFilter"), extensions: ["png", "jpg", "jpeg", "webp", "svg", "tif", "tiff"] }],
    }).catch(() => null);
    if (typeof picked === "string" && picked) chooseSource(picked);
  };
  const pickOutput = async () => {
    const picked = await openPathDialog({ memoryKey: "pictures.icons.output-folder", directory: true, title: t("pictures.icons.outputTitle") }).catch(() => null);
    if (typeof picked === "string" && picked) setOutputDir(picked);
  };
  const toggleTarget = (id: IconTarget) => setTargets((list) => (list.includes(id) ? list.filter((t) => t !== id) : [...list, id]));
  const setSwitch = (group: keyof IconOptions, field: string, value: boolean) => setOptions((o) => ({ ...o, [group]: { ...o[group], [field]: value } }));

  const presetSettings = {
    targets,
    tauriOpts: options.tauri,
    androidOpts: options.android,
    iosOpts: options.ios,
    webFaviconOpts: options.webFavicon,
    webPwaOpts: options.web,
    allowUpscale,
    padColor,
  } as unknown as PresetSettings;
  const applyPreset = (preset: PresetSettings) => {
    const p = preset as unknown as IconPreset;
    setTargets(p.targets);
    setOptions((o) => ({ tauri: p.tauriOpts, android: { ...o.android, ...p.androidOpts }, ios: p.iosOpts, webFavicon: p.webFaviconOpts, web: p.webPwaOpts }));
    setAllowUpscale(p.allowUpscale);
    setPadColor(p.padColor);
  };

  return {
    ...check,
    step,
    setStep,
    source,
    outputDir,
    setOutputDir,
    targets,
    setTargets,
    options,
    setOptions,
    allowUpscale,
    setAllowUpscale,
    padColor,
    setPadColor,
    sourceError,
    setSourceError,
    thumb,
    status: generation.status,
    progress: generation.progress,
    result: generation.result,
    generationError: generation.generationError,
    running,
    done,
    ready,
    incomplete: done && generation.result !== null && isIncompleteResult(generation.result, targets),
    requested: sizeCount(preview?.answer.targets, "requestedSizes"),
    missing: sizeCount(preview?.answer.targets, "missingSizes"),
    generate,
    leaveTo,
    pickSource,
    pickOutput,
    toggleTarget,
    setSwitch,
    presetSettings,
    applyPreset,
  };
}

export type IconMaker = ReturnType<typeof useIconMaker>;
