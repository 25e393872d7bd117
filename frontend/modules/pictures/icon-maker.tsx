// Icon Maker: one source picture becomes icon sets for the chosen platforms in one output folder. Three
// steps (source, options, review); while the user edits, the engine checks the plan (150 ms after the
// last change, one check at a time, answers for an older plan dropped), and Generate writes the set.
// Nothing here takes the engine lock: the set is written beside any conversion.
import { useEffect, useMemo, useRef, useState } from "react";
import { Alert, AlertDescription, AlertTitle } from "../../kit/alert";
import { Badge } from "../../kit/badge";
import { Button } from "../../kit/button";
import { Input } from "../../kit/input";
import { PathLink, SettingsSectionCard } from "../../kit/page-components";
import { PresetControls } from "../../presets/preset-controls";
import type { PresetSettings } from "../../presets/presets";
import { toUserErrorMessage } from "../../services/errors";
import { openPathDialog, revealPathInNative, useRememberedDirectory } from "../../services/native";
import { FileDropZone, useShellDragDrop } from "../../wizard/drop-zone";
import { WizardStepFrame } from "../../wizard/frame";
import type { PictureEngineClient } from "./convert-engine";
import {
  ANDROID_DENSITIES,
  canGenerate,
  defaultIconOptions,
  emptyResultMessage,
  ICON_OPTION_SWITCHES,
  ICON_SOURCE_EXTENSIONS,
  ICON_TARGET_DISPLAY_ORDER,
  ICON_TARGET_GROUPS,
  ICON_TARGET_LABELS,
  ICON_TARGET_SUFFIXES,
  ICON_TARGETS,
  iconSetPlan,
  isIncompleteResult,
  isValidPadColor,
  padOpacity,
  pickedColor,
  sizeCount,
  withOpacity,
  type IconOptions,
  type IconSetPreview,
  type IconSetResult,
  type IconTarget,
} from "./icon-plan";
import "./pictures.css";

type Step = "source" | "options" | "review";
type Status = "idle" | "running" | "done" | "error";
interface IconProgress {
  phase?: string;
  currentTarget?: string;
  detail?: string;
  current?: number;
  total?: number;
}

const fileName = (path: string) => path.split(/[\\/]/).pop() ?? path;
const targetLabel = (id: string) => ICON_TARGET_LABELS[id as IconTarget] ?? id;
const CHECK_DELAY_MS = 150;

export function IconMakerScreen({ client, navigate }: { client: PictureEngineClient; navigate?: (path: string) => void }) {
  const [step, setStep] = useState<Step>("source");
  const [source, setSource] = useState("");
  const [outputDir, setOutputDir] = useRememberedDirectory("pictures.icons.output-folder");
  const [targets, setTargets] = useState<IconTarget[]>([...ICON_TARGETS]);
  const [options, setOptions] = useState<IconOptions>(defaultIconOptions);
  const [allowUpscale, setAllowUpscale] = useState(false);
  const [padColor, setPadColor] = useState("#00000000");
  const [status, setStatus] = useState<Status>("idle");
  const [progress, setProgress] = useState<IconProgress | null>(null);
  const [result, setResult] = useState<IconSetResult | null>(null);
  const [generationError, setGenerationError] = useState<string | null>(null);
  const [sourceError, setSourceError] = useState<string | null>(null);
  const [preview, setPreview] = useState<{ plan: string; answer: IconSetPreview } | null>(null);
  const [previewError, setPreviewError] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const [partial, setPartial] = useState(false);
  const [thumb, setThumb] = useState<string | null>(null);

  const plan = useMemo(() => iconSetPlan(source, padColor, allowUpscale, outputDir, targets, options), [source, padColor, allowUpscale, outputDir, targets, options]);
  const planKey = JSON.stringify(plan);
  const running = status === "running";

  useEffect(() => client.on("icon-progress", (p) => setProgress(p as IconProgress)), [client]);

  const chooseSource = (path: string) => {
    setSource(path);
    setSourceError(null);
    setGenerationError(null);
    setResult(null);
    setStatus("idle");
    setProgress(null);
    setStep("options");
  };
  useShellDragDrop((entries) => {
    const file = entries.find((e) => e.kind === "file" && ICON_SOURCE_EXTENSIONS.some((ext) => e.path.toLowerCase().endsWith(ext)));
    if (file) chooseSource(file.path);
    else setSourceError("Drop a supported image file.");
  }, step === "source" && !running);

  // The padding preview's thumbnail, for the current source only.
  useEffect(() => {
    setThumb(null);
    if (!source) return;
    let live = true;
    client
      .send("read_thumbnail", { path: source, maxSize: 256 })
      .then((t) => {
        const { mimeType, base64 } = t as { mimeType: string; base64: string };
        if (live) setThumb(`data:${mimeType};base64,${base64}`);
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [source, client]);

  // The dry check: 150 ms after the last change, behind the previous check; a stale answer is dropped.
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

  const requested = sizeCount(preview?.answer.targets, "requestedSizes");
  const missing = sizeCount(preview?.answer.targets, "missingSizes");
  const ready = canGenerate({ source, outputDir, targets, running, padColor, checkedCurrentPlan: preview?.plan === planKey, checking, preview: preview?.answer ?? null, partialAcknowledged: partial });
  const done = status === "done";
  const incomplete = done && result !== null && isIncompleteResult(result, targets);

  const generate = async () => {
    if (running) return;
    setStatus("running");
    setGenerationError(null);
    setSourceError(null);
    setProgress(null);
    setResult(null);
    try {
      const answer = (await client.send("make_icon_set", { plan })) as IconSetResult;
      const outputs = Array.isArray(answer?.outputs) ? answer.outputs : [];
      const shaped: IconSetResult = { outputs, warnings: Array.isArray(answer?.warnings) ? answer.warnings : [], ...(answer?.sizeSummary ? { sizeSummary: answer.sizeSummary } : {}) };
      setResult(shaped);
      if (outputs.length === 0) {
        setStatus("error");
        setGenerationError(emptyResultMessage(shaped));
      } else setStatus("done");
    } catch (error) {
      setStatus("error");
      setGenerationError(toUserErrorMessage(error, "pictures-icons"));
    }
  };
  const leaveTo = (next: Step) => {
    setGenerationError(null);
    setResult(null);
    if (status === "done" || status === "error") setStatus("idle");
    setStep(next);
  };
  const pickSource = async () => {
    const picked = await openPathDialog({
      memoryKey: "pictures.icons.source-file",
      title: "Pick a source image (square works best, ≥ 1024px)",
      filters: [{ name: "Images", extensions: ["png", "jpg", "jpeg", "webp", "svg", "tif", "tiff"] }],
    }).catch(() => null);
    if (typeof picked === "string" && picked) chooseSource(picked);
  };
  const pickOutput = async () => {
    const picked = await openPathDialog({ memoryKey: "pictures.icons.output-folder", directory: true, title: "Choose output folder" }).catch(() => null);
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
    const p = preset as unknown as { targets: IconTarget[]; tauriOpts: IconOptions["tauri"]; androidOpts: Partial<IconOptions["android"]>; iosOpts: IconOptions["ios"]; webFaviconOpts: IconOptions["webFavicon"]; webPwaOpts: IconOptions["web"]; allowUpscale: boolean; padColor: string };
    setTargets(p.targets);
    setOptions((o) => ({ tauri: p.tauriOpts, android: { ...o.android, ...p.androidOpts }, ios: p.iosOpts, webFavicon: p.webFaviconOpts, web: p.webPwaOpts }));
    setAllowUpscale(p.allowUpscale);
    setPadColor(p.padColor);
  };

  const setsText = (n: number) => `Writes ${n} platform ${n === 1 ? "set" : "sets"} into the output folder. Existing names get a (1) suffix.`;
  const generateLabel = done ? "Generate again" : targets.length === 1 ? `Generate ${targetLabel(ICON_TARGET_DISPLAY_ORDER.find((t) => targets.includes(t))!)} icons` : `Generate ${targets.length} platform icon sets`;
  const percent = progress && (progress.total ?? 0) > 0 ? Math.round(((progress.current ?? 0) / progress.total!) * 100) : 0;
  const stepIndex = step === "source" ? 0 : step === "options" ? 1 : 2;
  const home = navigate ? { onClick: () => navigate("/"), label: "Home" } : undefined;
  const nav =
    step === "source"
      ? { ...(home ? { back: home } : {}), next: { label: "Next: Options", onClick: () => (setSourceError(null), setStep("options")), disabled: !source }, hint: source ? null : "Add a source image to continue." }
      : step === "options"
        ? {
            back: { onClick: () => setStep("source") },
            next: { label: "Next: Review", onClick: () => leaveTo("review"), disabled: !outputDir.trim() || targets.length === 0 },
            hint: !outputDir.trim() ? "Choose an output folder to continue." : targets.length === 0 ? "Choose at least one target." : null,
          }
        : {
            back: { onClick: () => leaveTo("options"), disabled: running },
            next: {
              label: generateLabel,
              onClick: () => void generate(),
              disabled: !ready && !done,
              busy: running,
              busyLabel: "Generating…",
              blockingMessage: "Generating icon set",
              blockingDetail: "Writing the selected platform assets into the output folder.",
              ...(progress ? { blockingProgress: percent } : {}),
              blockingActionLabel: "Cancel",
              blockingOnAction: () => void client.send("cancel_icon_set", { reason: "user-cancel" }).catch(() => undefined),
            },
            hint: running ? null : done ? (incomplete ? "Some requested assets are missing. Review the results before using this set." : "Icon set written. Open the output folder or generate again.") : setsText(targets.length),
          };
  const heading =
    step === "source"
      ? source
        ? { title: "Source image ready", subtitle: "Change the image, or continue to icon options." }
        : { title: "Pick your source image", subtitle: "A square image at 1024px or larger gives the best results." }
      : step === "options"
        ? { title: "Choose icon options", subtitle: "Set the output folder and select the platforms to generate." }
        : done
          ? incomplete
            ? { title: "Icon set incomplete", subtitle: "Some assets were written, but requested sizes or targets are missing. Review the results below." }
            : { title: "Icon set ready", subtitle: "All requested platform assets were written to the output folder." }
          : { title: "Review icon set", subtitle: "Check the generation plan before writing the files." };

  const opacity = padOpacity(padColor);
  const padCard = (
    <div className="icon-maker__row">
      <div className="icon-maker__pad" aria-hidden="true">
        <div style={{ background: isValidPadColor(padColor) ? padColor : "transparent" }}>{thumb ? <img src={thumb} alt="" /> : null}</div>
      </div>
      <div className="flex flex-col gap-1">
        <div className="icon-maker__row">
          <input type="color" aria-label="Pad colour picker" value={isValidPadColor(padColor) ? padColor.slice(0, 7) : "#000000"} onChange={(e) => setPadColor(pickedColor(e.target.value, padColor))} />
          <Input aria-label="Pad colour" aria-invalid={!isValidPadColor(padColor)} value={padColor} onChange={(e) => setPadColor(e.target.value)} className="w-36" />
          <Button size="xs" variant="outline" onClick={() => setPadColor("#00000000")}>
            Transparent
          </Button>
        </div>
        <label className="icon-maker__option">
          Opacity: {Math.round((opacity / 255) * 100)}%
          <input type="range" min={0} max={255} value={opacity} aria-label="Pad opacity" onChange={(e) => setPadColor(withOpacity(padColor, Number(e.target.value)))} />
        </label>
        <p className="text-xs text-muted-foreground">
          Applied around a non-square image. {opacity === 0 ? "Fully transparent." : "The checkerboard shows transparency."}
          {isValidPadColor(padColor) ? "" : " Enter #RRGGBB or #RRGGBBAA."}
        </p>
      </div>
    </div>
  );

  const sourceStep = source ? (
    <SettingsSectionCard title="Selected source" description="Square images at 1024px or larger give the best results.">
      <div className="icon-maker__row">
        <strong className="ph-no-capture">{fileName(source)}</strong>
        <PathLink path={source} className="ph-no-capture" />
        <Button size="sm" variant="outline" onClick={() => void pickSource()}>
          Change image
        </Button>
      </div>
    </SettingsSectionCard>
  ) : (
    <FileDropZone
      acceptedFileTypes={ICON_SOURCE_EXTENSIONS}
      maxFiles={1}
      dropLabel="Drop an image here"
      helperText={
        <>
          PNG, JPG, WebP, SVG, or TIFF
          <br />
          Square images at 1024px or larger give the best results.
        </>
      }
      hideSelectButton
      onOpen={() => void pickSource()}
      actions={<Button onClick={() => void pickSource()}>Choose source image</Button>}
    />
  );

  const optionsStep = (
    <>
      <PresetControls operation="pictures.icons" settings={presetSettings} onApply={applyPreset} disabled={running} />
      <SettingsSectionCard title="Output and source options" description="Choose where to save the icon set and tune source handling.">
        <div className="flex flex-col gap-3">
          <div className="icon-maker__row">
            <span className="text-sm font-medium">Source image</span>
            <span className="ph-no-capture text-sm">{source ? fileName(source) : "No source selected"}</span>
            <Button size="xs" variant="outline" onClick={() => void pickSource()}>
              Change image
            </Button>
          </div>
          <div className="icon-maker__row">
            <label htmlFor="icon-output-folder" className="text-sm font-medium">
              Output folder
            </label>
            <Input id="icon-output-folder" className="ph-no-capture min-w-64 flex-1" placeholder="Choose a folder…" value={outputDir} onChange={(e) => setOutputDir(e.target.value)} />
            <Button size="sm" variant="outline" onClick={() => void pickOutput()}>
              Browse
            </Button>
            {outputDir.trim() ? (
              <Button size="sm" variant="ghost" onClick={() => void revealPathInNative(outputDir, "folder").catch(() => undefined)}>
                Open output folder
              </Button>
            ) : null}
          </div>
          <div>
            <span className="text-sm font-medium">Pad colour</span>
            {padCard}
          </div>
          <label className="icon-maker__option">
            <input type="checkbox" checked={allowUpscale} onChange={(e) => setAllowUpscale(e.target.checked)} /> Allow upscale
            <span className="text-muted-foreground">Enlarge small sources to meet the largest target size.</span>
          </label>
        </div>
      </SettingsSectionCard>
      <SettingsSectionCard
        title="Targets"
        description="Enable platforms and expand to fine-tune sub-formats."
        headerActions={
          <span className="flex flex-wrap gap-1">
            {ICON_TARGET_GROUPS.map((g) => (
              <Button key={g.name} size="xs" variant="outline" title={`Select only ${g.name.toLowerCase()} targets`} onClick={() => setTargets([...g.targets])}>
                {g.name}
              </Button>
            ))}
            <Button size="xs" variant="outline" title="Select every platform target" onClick={() => setTargets([...ICON_TARGETS])}>
              All
            </Button>
            <Button size="xs" variant="outline" title="Clear all platform targets" onClick={() => setTargets([])}>
              None
            </Button>
          </span>
        }
      >
        <div className="icon-maker__targets">
          {ICON_TARGET_DISPLAY_ORDER.map((id) => {
            const on = targets.includes(id);
            const elementId = `icon-target-${ICON_TARGET_LABELS[id].toLowerCase().replace(/\s+/g, "-")}`;
            return (
              <div key={id} className="icon-maker__target" data-target={id}>
                <label className="icon-maker__target-head" htmlFor={elementId}>
                  <input id={elementId} type="checkbox" checked={on} onChange={() => toggleTarget(id)} />
                  {ICON_TARGET_LABELS[id]}
                  {ICON_TARGET_SUFFIXES[id] ? <span className="icon-maker__hint">{ICON_TARGET_SUFFIXES[id]}</span> : null}
                </label>
                {on
                  ? (ICON_OPTION_SWITCHES[id] ?? []).map((s) => (
                      <label key={s.field} className="icon-maker__option">
                        <input type="checkbox" checked={(options[s.group] as unknown as Record<string, boolean>)[s.field] === true} onChange={(e) => setSwitch(s.group, s.field, e.target.checked)} />
                        {s.label}
                      </label>
                    ))
                  : null}
                {on && id === "android" ? (
                  <>
                    <div className="icon-maker__row" role="group" aria-label="Densities">
                      <span className="text-xs text-muted-foreground">Densities</span>
                      {ANDROID_DENSITIES.map((d) => {
                        const chosen = options.android.densities.includes(d);
                        return (
                          <Button
                            key={d}
                            size="xs"
                            variant={chosen ? "default" : "outline"}
                            aria-pressed={chosen}
                            onClick={() =>
                              setOptions((o) => ({ ...o, android: { ...o.android, densities: chosen ? o.android.densities.filter((x) => x !== d) : ANDROID_DENSITIES.filter((x) => x === d || o.android.densities.includes(x)) } }))
                            }
                          >
                            {d}
                          </Button>
                        );
                      })}
                    </div>
                    <label className="icon-maker__option">
                      Adaptive background
                      <Input placeholder="#FFFFFF" className="w-32" value={options.android.backgroundColor} onChange={(e) => setOptions((o) => ({ ...o, android: { ...o.android, backgroundColor: e.target.value } }))} />
                    </label>
                  </>
                ) : null}
              </div>
            );
          })}
        </div>
      </SettingsSectionCard>
    </>
  );

  const chips = (
    <div className="icon-maker__chips">
      {ICON_TARGET_DISPLAY_ORDER.filter((t) => targets.includes(t)).map((t) => (
        <span key={t} className="icon-maker__chip">
          {ICON_TARGET_LABELS[t]} {ICON_TARGET_SUFFIXES[t] ? <span className="icon-maker__hint">{ICON_TARGET_SUFFIXES[t]}</span> : null}
        </span>
      ))}
    </div>
  );
  const reviewStep = (
    <SettingsSectionCard
      title={done ? "Written outputs" : "Generation plan"}
      description={done ? "These platform assets were written to disk." : "One source image will produce the selected platform assets."}
    >
      <div className="flex flex-col gap-3">
        <div className="ph-no-capture text-sm">
          <PathLink path={source} /> → <PathLink path={outputDir} kind="folder" />
        </div>
        <div className="icon-maker__row">
          <span className="text-sm font-medium">Targets</span>
          <Badge variant="outline">
            {targets.length} {targets.length === 1 ? "platform" : "platforms"}
          </Badge>
        </div>
        {chips}
        {!done ? (
          <div className="flex flex-col gap-2" aria-live="polite">
            {checking ? <p className="text-sm text-muted-foreground">Checking source dimensions and requested sizes...</p> : null}
            {previewError ? (
              <Alert variant="error">
                <AlertTitle>Could not check this source</AlertTitle>
                <AlertDescription>{previewError}</AlertDescription>
              </Alert>
            ) : null}
            {preview ? (
              <>
                <p className="text-sm">
                  Source: {preview.answer.sourceWidth} × {preview.answer.sourceHeight}px. {requested} sizes requested across {targets.length} platform sets.
                </p>
                {allowUpscale ? <p className="text-sm">Upscaling is enabled. Enlarged icons may look soft or pixelated.</p> : null}
                {missing === 0 ? (
                  <p className="text-sm">All requested sizes can be generated.</p>
                ) : (
                  <Alert variant="warning">
                    <AlertTitle>Source too small for {missing} requested sizes</AlertTitle>
                    <AlertDescription>
                      <p>
                        {requested - missing} of {requested} requested sizes can be generated. Choose a larger image, allow upscaling, or explicitly generate a partial set.
                      </p>
                      {preview.answer.targets
                        .filter((t) => t.missingSizes.length > 0)
                        .map((t) => (
                          <p key={t.target}>
                            {targetLabel(t.target)}: missing {t.missingSizes.join(", ")}px
                          </p>
                        ))}
                      <div className="icon-maker__row">
                        <Button size="xs" variant="outline" onClick={() => setStep("source")}>
                          Choose larger image
                        </Button>
                        <Button size="xs" variant="outline" onClick={() => setAllowUpscale(true)}>
                          Allow upscaling (may reduce quality)
                        </Button>
                      </div>
                      <label className="icon-maker__option">
                        <input type="checkbox" checked={partial} onChange={(e) => setPartial(e.target.checked)} /> Generate only the {requested - missing} supported sizes; skip {missing} sizes
                      </label>
                    </AlertDescription>
                  </Alert>
                )}
              </>
            ) : null}
            <p className="text-xs text-muted-foreground">
              Writes new files only. If a name already exists, save as name (1).ext. Desktop icons use <code>icon.ico</code> / <code>icon.icns</code>.
            </p>
          </div>
        ) : outputDir ? (
          <Button size="sm" variant="outline" onClick={() => void revealPathInNative(outputDir, "folder").catch(() => undefined)}>
            Open output folder
          </Button>
        ) : null}
      </div>
    </SettingsSectionCard>
  );

  const rendered = result ? sizeCount(result.sizeSummary, "requestedSizes") - sizeCount(result.sizeSummary, "missingSizes") : 0;
  const resultRequested = result ? sizeCount(result.sizeSummary, "requestedSizes") : 0;
  const writtenTargets = result ? new Set(result.outputs.map((o) => o.target)).size : 0;
  const missingInResult = result ? sizeCount(result.sizeSummary, "missingSizes") : 0;
  return (
    <div className="convert-wizard-route icon-maker-route">
      <WizardStepFrame
        step={step}
        chrome={{ steps: [{ id: "source", label: "Source image" }, { id: "output", label: "Options" }, { id: "review", label: "Review" }], activeIndex: stepIndex, caption: `${stepIndex + 1} of 3`, heading, nav }}
      >
        <div className="icon-maker">
          {step === "source" ? sourceStep : step === "options" ? optionsStep : reviewStep}
          {running && progress ? (
            <SettingsSectionCard title={`${(progress.phase ?? "").replace(/-/g, " ")}${progress.currentTarget ? ` · ${targetLabel(progress.currentTarget)}` : ""}`}>
              <p className="text-sm">{percent}%</p>
              {progress.detail ? <p className="text-xs text-muted-foreground">{progress.detail}</p> : null}
            </SettingsSectionCard>
          ) : null}
          {sourceError ? (
            <Alert variant="error">
              <AlertTitle>Couldn't use that file</AlertTitle>
              <AlertDescription>{sourceError}</AlertDescription>
            </Alert>
          ) : null}
          {generationError ? (
            <Alert variant="error">
              <AlertTitle>Generation failed</AlertTitle>
              <AlertDescription>{generationError}</AlertDescription>
            </Alert>
          ) : null}
          {result ? (
            <SettingsSectionCard title="Outputs">
              <p className="text-sm" data-testid="icon-outputs-summary">
                {resultRequested > 0 ? `${rendered} of ${resultRequested} requested sizes rendered. ` : ""}
                {writtenTargets} {writtenTargets === 1 ? "target" : "targets"} written to disk.
              </p>
              <table className="icon-maker__table w-full text-sm">
                <thead>
                  <tr>
                    <th className="text-left">Target</th>
                    <th className="text-left">Path</th>
                    <th className="text-left">Files</th>
                    <th className="text-left">Status</th>
                  </tr>
                </thead>
                <tbody>
                  {result.outputs.map((o) => {
                    const summary = result.sizeSummary?.find((s) => s.target === o.target);
                    return (
                      <tr key={`${o.target}:${o.path}`} data-target={o.target}>
                        <td>{targetLabel(o.target)}</td>
                        <td className="ph-no-capture">
                          <PathLink path={o.path} />
                        </td>
                        <td>{Array.isArray(o.files) ? o.files.length : 1}</td>
                        <td>{summary && summary.missingSizes.length > 0 ? "Incomplete" : "Written"}</td>
                      </tr>
                    );
                  })}
                </tbody>
              </table>
              {result.warnings.length > 0 ? (
                <Alert variant="warning">
                  <AlertTitle>{missingInResult > 0 ? `${missingInResult} requested sizes missing` : "Generation warnings"}</AlertTitle>
                  <AlertDescription>
                    <details>
                      <summary>Show technical details ({result.warnings.length})</summary>
                      <ul>
                        {result.warnings.map((w, i) => (
                          <li key={i}>{w}</li>
                        ))}
                      </ul>
                    </details>
                  </AlertDescription>
                </Alert>
              ) : null}
            </SettingsSectionCard>
          ) : null}
        </div>
      </WizardStepFrame>
    </div>
  );
}
