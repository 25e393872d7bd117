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
import type { TranslationKey, Translator } from "../../services/i18n";
import { useT } from "../../services/i18n-provider";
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
  ICON_TARGET_SUFFIXES,
  ICON_TARGETS,
  iconSetPlan,
  wasCancelled,
  iconTargetLabel,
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
import { runHistory } from "../../flows/run-history";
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
/** A target's name; an id the engine sends that the page does not know shows as it is. */
const targetLabel = (t: Translator, id: string) => ((ICON_TARGETS as readonly string[]).includes(id) ? iconTargetLabel(id as IconTarget, t) : id);
const count = (n: number) => ({ count: n, n });
const CHECK_DELAY_MS = 150;

export function IconMakerScreen({ client, navigate }: { client: PictureEngineClient; navigate?: (path: string) => void }) {
  const t = useT();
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
    else setSourceError(t("pictures.icons.dropUnsupported"));
  }, step === "source" && !running);

  // The padding preview's thumbnail, for the current source only.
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
    const run = runHistory.start({ moduleId: "pictures", route: "/pictures/icons", output: outputDir });
    try {
      const answer = await client.send("make_icon_set", { plan });
      const outputs = Array.isArray(answer?.outputs) ? answer.outputs : [];
      const shaped: IconSetResult = { outputs, warnings: Array.isArray(answer?.warnings) ? answer.warnings : [], ...(answer?.sizeSummary ? { sizeSummary: answer.sizeSummary } : {}) };
      setResult(shaped);
      // Done: the files written (a folder set lists its own); failed: the sets asked for and not written.
      const files = outputs.reduce((sum, o) => sum + (Array.isArray(o.files) ? o.files.length : 1), 0);
      const missing = targets.filter((target) => !outputs.some((o) => o.target === target)).length;
      runHistory.end(run, { counts: { done: files, failed: missing, skipped: 0 }, cancelled: wasCancelled(shaped) });
      if (outputs.length === 0) {
        setStatus("error");
        setGenerationError(emptyResultMessage(shaped, t));
      } else setStatus("done");
    } catch (error) {
      setStatus("error");
      const message = toUserErrorMessage(error, "pictures-icons");
      setGenerationError(message);
      runHistory.end(run, { counts: { done: 0, failed: 0, skipped: 0 }, error: message });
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
    const p = preset as unknown as { targets: IconTarget[]; tauriOpts: IconOptions["tauri"]; androidOpts: Partial<IconOptions["android"]>; iosOpts: IconOptions["ios"]; webFaviconOpts: IconOptions["webFavicon"]; webPwaOpts: IconOptions["web"]; allowUpscale: boolean; padColor: string };
    setTargets(p.targets);
    setOptions((o) => ({ tauri: p.tauriOpts, android: { ...o.android, ...p.androidOpts }, ios: p.iosOpts, webFavicon: p.webFaviconOpts, web: p.webPwaOpts }));
    setAllowUpscale(p.allowUpscale);
    setPadColor(p.padColor);
  };

  const onlyTarget = targets.length === 1 ? ICON_TARGET_DISPLAY_ORDER.find((id) => targets.includes(id)) : undefined;
  const generateLabel = done
    ? t("pictures.icons.generateAgain")
    : onlyTarget
      ? t("pictures.icons.generateOne", { target: iconTargetLabel(onlyTarget, t) })
      : t("pictures.icons.generateMany", { n: targets.length });
  const percent = progress && (progress.total ?? 0) > 0 ? Math.round(((progress.current ?? 0) / progress.total!) * 100) : 0;
  const stepIndex = step === "source" ? 0 : step === "options" ? 1 : 2;
  const home = navigate ? { onClick: () => navigate("/"), label: t("common.home") } : undefined;
  const nav =
    step === "source"
      ? { ...(home ? { back: home } : {}), next: { label: t("pictures.icons.nextOptions"), onClick: () => (setSourceError(null), setStep("options")), disabled: !source }, hint: source ? null : t("pictures.icons.hintSource") }
      : step === "options"
        ? {
            back: { onClick: () => setStep("source") },
            next: { label: t("pictures.icons.nextReview"), onClick: () => leaveTo("review"), disabled: !outputDir.trim() || targets.length === 0 },
            hint: !outputDir.trim() ? t("pictures.icons.hintOutput") : targets.length === 0 ? t("pictures.icons.hintTarget") : null,
          }
        : {
            back: { onClick: () => leaveTo("options"), disabled: running },
            next: {
              label: generateLabel,
              onClick: () => void generate(),
              disabled: !ready && !done,
              busy: running,
              busyLabel: t("pictures.icons.generating"),
              blockingMessage: t("pictures.icons.blockingMessage"),
              blockingDetail: t("pictures.icons.blockingDetail"),
              ...(progress ? { blockingProgress: percent } : {}),
              blockingActionLabel: t("pictures.icons.cancel"),
              blockingOnAction: () => void client.send("cancel_icon_set", { reason: "user-cancel" }).catch(() => undefined),
            },
            hint: running ? null : done ? t(incomplete ? "pictures.icons.hintIncomplete" : "pictures.icons.hintWritten") : t("pictures.icons.writesSets", count(targets.length)),
          };
  const headingId = step === "source" ? (source ? "sourceReady" : "pickSource") : step === "options" ? "options" : done ? (incomplete ? "incomplete" : "ready") : "review";
  const heading = { title: t(`pictures.icons.heading.${headingId}.title` as TranslationKey), subtitle: t(`pictures.icons.heading.${headingId}.subtitle` as TranslationKey) };

  const desktopIcons = t("pictures.icons.desktopIcons").split("{files}");
  const opacity = padOpacity(padColor);
  const padCard = (
    <div className="icon-maker__row">
      <div className="icon-maker__pad" aria-hidden="true">
        <div style={{ background: isValidPadColor(padColor) ? padColor : "transparent" }}>{thumb ? <img src={thumb} alt="" /> : null}</div>
      </div>
      <div className="flex flex-col gap-1">
        <div className="icon-maker__row">
          <input type="color" aria-label={t("pictures.icons.padPicker")} value={isValidPadColor(padColor) ? padColor.slice(0, 7) : "#000000"} onChange={(e) => setPadColor(pickedColor(e.target.value, padColor))} />
          <Input aria-label={t("pictures.icons.padColour")} aria-invalid={!isValidPadColor(padColor)} value={padColor} onChange={(e) => setPadColor(e.target.value)} className="w-36" />
          <Button size="xs" variant="outline" onClick={() => setPadColor("#00000000")}>
            {t("pictures.icons.transparent")}
          </Button>
        </div>
        <label className="icon-maker__option">
          {t("pictures.icons.opacity", { percent: Math.round((opacity / 255) * 100) })}
          <input type="range" min={0} max={255} value={opacity} aria-label={t("pictures.icons.padOpacity")} onChange={(e) => setPadColor(withOpacity(padColor, Number(e.target.value)))} />
        </label>
        <p className="text-xs text-muted-foreground">
          {t("pictures.icons.padNote")} {t(opacity === 0 ? "pictures.icons.fullyTransparent" : "pictures.icons.checkerboard")}
          {isValidPadColor(padColor) ? "" : ` ${t("pictures.icons.padFormat")}`}
        </p>
      </div>
    </div>
  );

  const sourceStep = source ? (
    <SettingsSectionCard title={t("pictures.icons.selectedSource")} description={t("pictures.icons.squareBest")}>
      <div className="icon-maker__row">
        <strong className="ph-no-capture">{fileName(source)}</strong>
        <PathLink path={source} className="ph-no-capture" />
        <Button size="sm" variant="outline" onClick={() => void pickSource()}>
          {t("pictures.icons.changeImage")}
        </Button>
      </div>
    </SettingsSectionCard>
  ) : (
    <FileDropZone
      acceptedFileTypes={ICON_SOURCE_EXTENSIONS}
      maxFiles={1}
      dropLabel={t("pictures.icons.dropHere")}
      helperText={
        <>
          {t("pictures.icons.sourceTypes")}
          <br />
          {t("pictures.icons.squareBest")}
        </>
      }
      hideSelectButton
      onOpen={() => void pickSource()}
      actions={<Button onClick={() => void pickSource()}>{t("pictures.icons.chooseSource")}</Button>}
    />
  );

  const optionsStep = (
    <>
      <PresetControls operation="pictures.icons" settings={presetSettings} onApply={applyPreset} disabled={running} />
      <SettingsSectionCard title={t("pictures.icons.optionsTitle")} description={t("pictures.icons.optionsText")}>
        <div className="flex flex-col gap-3">
          <div className="icon-maker__row">
            <span className="text-sm font-medium">{t("pictures.icons.sourceImage")}</span>
            <span className="ph-no-capture text-sm">{source ? fileName(source) : t("pictures.icons.noSource")}</span>
            <Button size="xs" variant="outline" onClick={() => void pickSource()}>
              {t("pictures.icons.changeImage")}
            </Button>
          </div>
          <div className="icon-maker__row">
            <label htmlFor="icon-output-folder" className="text-sm font-medium">
              {t("pictures.icons.outputFolder")}
            </label>
            <Input id="icon-output-folder" className="ph-no-capture min-w-64 flex-1" placeholder={t("pictures.icons.chooseFolder")} value={outputDir} onChange={(e) => setOutputDir(e.target.value)} />
            <Button size="sm" variant="outline" onClick={() => void pickOutput()}>
              {t("pictures.icons.browse")}
            </Button>
            {outputDir.trim() ? (
              <Button size="sm" variant="ghost" onClick={() => void revealPathInNative(outputDir, "folder").catch(() => undefined)}>
                {t("pictures.icons.openOutput")}
              </Button>
            ) : null}
          </div>
          <div>
            <span className="text-sm font-medium">{t("pictures.icons.padColour")}</span>
            {padCard}
          </div>
          <label className="icon-maker__option">
            <input type="checkbox" checked={allowUpscale} onChange={(e) => setAllowUpscale(e.target.checked)} /> {t("pictures.icons.allowUpscale")}
            <span className="text-muted-foreground">{t("pictures.icons.allowUpscaleText")}</span>
          </label>
        </div>
      </SettingsSectionCard>
      <SettingsSectionCard
        title={t("pictures.icons.targets")}
        description={t("pictures.icons.targetsText")}
        headerActions={
          <span className="flex flex-wrap gap-1">
            {ICON_TARGET_GROUPS.map((g) => (
              <Button key={g.name} size="xs" variant="outline" title={t("pictures.icons.groupOnly", { group: t(g.name) })} onClick={() => setTargets([...g.targets])}>
                {t(g.name)}
              </Button>
            ))}
            <Button size="xs" variant="outline" title={t("pictures.icons.allTitle")} onClick={() => setTargets([...ICON_TARGETS])}>
              {t("pictures.icons.all")}
            </Button>
            <Button size="xs" variant="outline" title={t("pictures.icons.noneTitle")} onClick={() => setTargets([])}>
              {t("pictures.icons.none")}
            </Button>
          </span>
        }
      >
        <div className="icon-maker__targets">
          {ICON_TARGET_DISPLAY_ORDER.map((id) => {
            const on = targets.includes(id);
            const elementId = `icon-target-${id}`;
            return (
              <div key={id} className="icon-maker__target" data-target={id}>
                <label className="icon-maker__target-head" htmlFor={elementId}>
                  <input id={elementId} type="checkbox" checked={on} onChange={() => toggleTarget(id)} />
                  {iconTargetLabel(id, t)}
                  {ICON_TARGET_SUFFIXES[id] ? <span className="icon-maker__hint">{ICON_TARGET_SUFFIXES[id]}</span> : null}
                </label>
                {on
                  ? (ICON_OPTION_SWITCHES[id] ?? []).map((s) => (
                      <label key={s.field} className="icon-maker__option">
                        <input type="checkbox" checked={(options[s.group] as unknown as Record<string, boolean>)[s.field] === true} onChange={(e) => setSwitch(s.group, s.field, e.target.checked)} />
                        {"file" in s ? s.file : t(s.label)}
                      </label>
                    ))
                  : null}
                {on && id === "android" ? (
                  <>
                    <div className="icon-maker__row" role="group" aria-label={t("pictures.icons.densities")}>
                      <span className="text-xs text-muted-foreground">{t("pictures.icons.densities")}</span>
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
                      {t("pictures.icons.adaptiveBackground")}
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
      {ICON_TARGET_DISPLAY_ORDER.filter((id) => targets.includes(id)).map((id) => (
        <span key={id} className="icon-maker__chip">
          {iconTargetLabel(id, t)} {ICON_TARGET_SUFFIXES[id] ? <span className="icon-maker__hint">{ICON_TARGET_SUFFIXES[id]}</span> : null}
        </span>
      ))}
    </div>
  );
  const reviewStep = (
    <SettingsSectionCard
      title={t(done ? "pictures.icons.writtenOutputs" : "pictures.icons.plan")}
      description={t(done ? "pictures.icons.writtenOutputsText" : "pictures.icons.planText")}
    >
      <div className="flex flex-col gap-3">
        <div className="ph-no-capture text-sm">
          <PathLink path={source} /> → <PathLink path={outputDir} kind="folder" />
        </div>
        <div className="icon-maker__row">
          <span className="text-sm font-medium">{t("pictures.icons.targets")}</span>
          <Badge variant="outline">{t("pictures.icons.platforms", count(targets.length))}</Badge>
        </div>
        {chips}
        {!done ? (
          <div className="flex flex-col gap-2" aria-live="polite">
            {checking ? <p className="text-sm text-muted-foreground">{t("pictures.icons.checking")}</p> : null}
            {previewError ? (
              <Alert variant="error">
                <AlertTitle>{t("pictures.icons.checkFailed")}</AlertTitle>
                <AlertDescription>{previewError}</AlertDescription>
              </Alert>
            ) : null}
            {preview ? (
              <>
                <p className="text-sm">
                  {t("pictures.icons.sourceSize", { width: preview.answer.sourceWidth, height: preview.answer.sourceHeight, requested, sets: targets.length })}
                </p>
                {allowUpscale ? <p className="text-sm">{t("pictures.icons.upscaleOn")}</p> : null}
                {missing === 0 ? (
                  <p className="text-sm">{t("pictures.icons.allFit")}</p>
                ) : (
                  <Alert variant="warning">
                    <AlertTitle>{t("pictures.icons.tooSmall", { missing })}</AlertTitle>
                    <AlertDescription>
                      <p>{t("pictures.icons.partialFit", { fit: requested - missing, requested })}</p>
                      {preview.answer.targets
                        .filter((t) => t.missingSizes.length > 0)
                        .map((target) => (
                          <p key={target.target}>{t("pictures.icons.targetMissing", { target: targetLabel(t, target.target), sizes: target.missingSizes.join(", ") })}</p>
                        ))}
                      <div className="icon-maker__row">
                        <Button size="xs" variant="outline" onClick={() => setStep("source")}>
                          {t("pictures.icons.chooseLarger")}
                        </Button>
                        <Button size="xs" variant="outline" onClick={() => setAllowUpscale(true)}>
                          {t("pictures.icons.allowUpscaling")}
                        </Button>
                      </div>
                      <label className="icon-maker__option">
                        <input type="checkbox" checked={partial} onChange={(e) => setPartial(e.target.checked)} /> {t("pictures.icons.partialOnly", { fit: requested - missing, missing })}
                      </label>
                    </AlertDescription>
                  </Alert>
                )}
              </>
            ) : null}
            <p className="text-xs text-muted-foreground">
              {t("pictures.icons.writesNew")} {desktopIcons[0]}
              <code>icon.ico</code> / <code>icon.icns</code>
              {desktopIcons[1]}
            </p>
          </div>
        ) : outputDir ? (
          <Button size="sm" variant="outline" onClick={() => void revealPathInNative(outputDir, "folder").catch(() => undefined)}>
            {t("pictures.icons.openOutput")}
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
        chrome={{
          steps: [
            { id: "source", label: t("pictures.icons.sourceImage") },
            { id: "output", label: t("pictures.icons.stepOptions") },
            { id: "review", label: t("pictures.icons.stepReview") },
          ],
          activeIndex: stepIndex,
          caption: t("pictures.icons.stepOf", { n: stepIndex + 1, total: 3 }),
          heading,
          nav,
        }}
      >
        <div className="icon-maker">
          {step === "source" ? sourceStep : step === "options" ? optionsStep : reviewStep}
          {running && progress ? (
            <SettingsSectionCard title={`${(progress.phase ?? "").replace(/-/g, " ")}${progress.currentTarget ? ` · ${targetLabel(t, progress.currentTarget)}` : ""}`}>
              <p className="text-sm">{percent}%</p>
              {progress.detail ? <p className="text-xs text-muted-foreground">{progress.detail}</p> : null}
            </SettingsSectionCard>
          ) : null}
          {sourceError ? (
            <Alert variant="error">
              <AlertTitle>{t("pictures.icons.sourceFailed")}</AlertTitle>
              <AlertDescription>{sourceError}</AlertDescription>
            </Alert>
          ) : null}
          {generationError ? (
            <Alert variant="error">
              <AlertTitle>{t("pictures.icons.failed")}</AlertTitle>
              <AlertDescription>{generationError}</AlertDescription>
            </Alert>
          ) : null}
          {result ? (
            <SettingsSectionCard title={t("pictures.icons.outputs")}>
              <p className="text-sm" data-testid="icon-outputs-summary">
                {resultRequested > 0 ? `${t("pictures.icons.rendered", { rendered, requested: resultRequested })} ` : ""}
                {t("pictures.icons.targetsWritten", count(writtenTargets))}
              </p>
              <table className="icon-maker__table w-full text-sm">
                <thead>
                  <tr>
                    <th className="text-left">{t("pictures.icons.col.target")}</th>
                    <th className="text-left">{t("pictures.icons.col.path")}</th>
                    <th className="text-left">{t("pictures.icons.col.files")}</th>
                    <th className="text-left">{t("pictures.icons.col.status")}</th>
                  </tr>
                </thead>
                <tbody>
                  {result.outputs.map((o) => {
                    const summary = result.sizeSummary?.find((s) => s.target === o.target);
                    return (
                      <tr key={`${o.target}:${o.path}`} data-target={o.target}>
                        <td>{targetLabel(t, o.target)}</td>
                        <td className="ph-no-capture">
                          <PathLink path={o.path} />
                        </td>
                        <td>{Array.isArray(o.files) ? o.files.length : 1}</td>
                        <td>{t(summary && summary.missingSizes.length > 0 ? "pictures.icons.incomplete" : "pictures.icons.written")}</td>
                      </tr>
                    );
                  })}
                </tbody>
              </table>
              {result.warnings.length > 0 ? (
                <Alert variant="warning">
                  <AlertTitle>{missingInResult > 0 ? t("pictures.icons.sizesMissing", { missing: missingInResult }) : t("pictures.icons.warnings")}</AlertTitle>
                  <AlertDescription>
                    <details>
                      <summary>{t("pictures.icons.details", { n: result.warnings.length })}</summary>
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
