// Icon Maker's panels: the source step, the options step with its pad colour and platform cards, and the
// review step with the engine's dry check.
import { Alert, AlertDescription, AlertTitle } from "../../kit/alert";
import { Badge } from "../../kit/badge";
import { Button } from "../../kit/button";
import { DraftTextInput, Input } from "../../kit/input";
import { PathLink, SettingsSectionCard } from "../../kit/page-components";
import { PresetControls } from "../../presets/preset-controls";
import type { Translator } from "../../services/i18n";
import { useT } from "../../services/i18n-provider";
import { revealPathInNative } from "../../services/native";
import { FileDropZone } from "../../wizard/drop-zone";
import {
  ANDROID_DENSITIES,
  ICON_OPTION_SWITCHES,
  ICON_SOURCE_EXTENSIONS,
  ICON_TARGET_DISPLAY_ORDER,
  ICON_TARGET_GROUPS,
  ICON_TARGET_SUFFIXES,
  ICON_TARGETS,
  iconTargetLabel,
  isValidPadColor,
  padOpacity,
  pickedColor,
  withOpacity,
  type IconTarget,
} from "./icon-plan";
import type { IconMaker } from "./use-icon-maker";

const fileName = (path: string) => path.split(/[\\/]/).pop() ?? path;
/** A target's name; an id the engine sends that the page does not know shows as it is. */
export const targetLabel = (t: Translator, id: string) => ((ICON_TARGETS as readonly string[]).includes(id) ? iconTargetLabel(id as IconTarget, t) : id);
export const count = (n: number) => ({ count: n, n });

function IconPadCard({ m }: { m: IconMaker }) {
  const t = useT();
  const { padColor, setPadColor } = m;
  const opacity = padOpacity(padColor);
  return (
    <div className="icon-maker__row">
      <div className="icon-maker__pad" aria-hidden="true">
        <div style={{ background: isValidPadColor(padColor) ? padColor : "transparent" }}>{m.thumb ? <img src={m.thumb} alt="" /> : null}</div>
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
}

export function IconSourceStep({ m }: { m: IconMaker }) {
  const t = useT();
  return m.source ? (
    <SettingsSectionCard title={t("pictures.icons.selectedSource")} description={t("pictures.icons.squareBest")}>
      <div className="icon-maker__row">
        <strong className="ph-no-capture">{fileName(m.source)}</strong>
        <PathLink path={m.source} className="ph-no-capture" />
        <Button size="sm" variant="outline" onClick={() => void m.pickSource()}>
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
      onOpen={() => void m.pickSource()}
      actions={<Button onClick={() => void m.pickSource()}>{t("pictures.icons.chooseSource")}</Button>}
    />
  );
}

function IconOutputCard({ m }: { m: IconMaker }) {
  const t = useT();
  const { source, outputDir } = m;
  return (
    <SettingsSectionCard title={t("pictures.icons.optionsTitle")} description={t("pictures.icons.optionsText")}>
      <div className="flex flex-col gap-3">
        <div className="icon-maker__row">
          <span className="text-sm font-medium">{t("pictures.icons.sourceImage")}</span>
          <span className="ph-no-capture text-sm">{source ? fileName(source) : t("pictures.icons.noSource")}</span>
          <Button size="xs" variant="outline" onClick={() => void m.pickSource()}>
            {t("pictures.icons.changeImage")}
          </Button>
        </div>
        <div className="icon-maker__row">
          <label htmlFor="icon-output-folder" className="text-sm font-medium">
            {t("pictures.icons.outputFolder")}
          </label>
          <DraftTextInput id="icon-output-folder" className="ph-no-capture min-w-64 flex-1" placeholder={t("pictures.icons.chooseFolder")} value={outputDir} onCommit={m.setOutputDir} tellsFilled />
          <Button size="sm" variant="outline" onClick={() => void m.pickOutput()}>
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
          <IconPadCard m={m} />
        </div>
        <label className="icon-maker__option">
          <input type="checkbox" checked={m.allowUpscale} onChange={(e) => m.setAllowUpscale(e.target.checked)} /> {t("pictures.icons.allowUpscale")}
          <span className="text-muted-foreground">{t("pictures.icons.allowUpscaleText")}</span>
        </label>
      </div>
    </SettingsSectionCard>
  );
}

/** Android's extras: the densities to write and the adaptive icon's background. */
function AndroidExtras({ m }: { m: IconMaker }) {
  const t = useT();
  const { options, setOptions } = m;
  return (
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
  );
}

function IconTargetCard({ m, id }: { m: IconMaker; id: IconTarget }) {
  const t = useT();
  const on = m.targets.includes(id);
  const elementId = `icon-target-${id}`;
  return (
    <div className="icon-maker__target" data-target={id}>
      <label className="icon-maker__target-head" htmlFor={elementId}>
        <input id={elementId} type="checkbox" checked={on} onChange={() => m.toggleTarget(id)} />
        {iconTargetLabel(id, t)}
        {ICON_TARGET_SUFFIXES[id] ? <span className="icon-maker__hint">{ICON_TARGET_SUFFIXES[id]}</span> : null}
      </label>
      {on
        ? (ICON_OPTION_SWITCHES[id] ?? []).map((s) => (
            <label key={s.field} className="icon-maker__option">
              <input type="checkbox" checked={(m.options[s.group] as unknown as Record<string, boolean>)[s.field] === true} onChange={(e) => m.setSwitch(s.group, s.field, e.target.checked)} />
              {"file" in s ? s.file : t(s.label)}
            </label>
          ))
        : null}
      {on && id === "android" ? <AndroidExtras m={m} /> : null}
    </div>
  );
}

export function IconOptionsStep({ m }: { m: IconMaker }) {
  const t = useT();
  const { setTargets } = m;
  return (
    <>
      <PresetControls operation="pictures.icons" settings={m.presetSettings} onApply={m.applyPreset} disabled={m.running} />
      <IconOutputCard m={m} />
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
          {ICON_TARGET_DISPLAY_ORDER.map((id) => (
            <IconTargetCard key={id} m={m} id={id} />
          ))}
        </div>
      </SettingsSectionCard>
    </>
  );
}

/** What the dry check found: the source's size, and which sizes it is too small for with the ways out. */
function IconCheckFindings({ m }: { m: IconMaker }) {
  const t = useT();
  const { preview, requested, missing } = m;
  if (!preview) return null;
  return (
    <>
      <p className="text-sm">{t("pictures.icons.sourceSize", { width: preview.answer.sourceWidth, height: preview.answer.sourceHeight, requested, sets: m.targets.length })}</p>
      {m.allowUpscale ? <p className="text-sm">{t("pictures.icons.upscaleOn")}</p> : null}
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
              <Button size="xs" variant="outline" onClick={() => m.setStep("source")}>
                {t("pictures.icons.chooseLarger")}
              </Button>
              <Button size="xs" variant="outline" onClick={() => m.setAllowUpscale(true)}>
                {t("pictures.icons.allowUpscaling")}
              </Button>
            </div>
            <label className="icon-maker__option">
              <input type="checkbox" checked={m.partial} onChange={(e) => m.setPartial(e.target.checked)} /> {t("pictures.icons.partialOnly", { fit: requested - missing, missing })}
            </label>
          </AlertDescription>
        </Alert>
      )}
    </>
  );
}

export function IconReviewStep({ m }: { m: IconMaker }) {
  const t = useT();
  const { done, targets, outputDir } = m;
  const desktopIcons = t("pictures.icons.desktopIcons").split("{files}");
  return (
    <SettingsSectionCard title={t(done ? "pictures.icons.writtenOutputs" : "pictures.icons.plan")} description={t(done ? "pictures.icons.writtenOutputsText" : "pictures.icons.planText")}>
      <div className="flex flex-col gap-3">
        <div className="ph-no-capture text-sm">
          <PathLink path={m.source} /> → <PathLink path={outputDir} kind="folder" />
        </div>
        <div className="icon-maker__row">
          <span className="text-sm font-medium">{t("pictures.icons.targets")}</span>
          <Badge variant="outline">{t("pictures.icons.platforms", count(targets.length))}</Badge>
        </div>
        <div className="icon-maker__chips">
          {ICON_TARGET_DISPLAY_ORDER.filter((id) => targets.includes(id)).map((id) => (
            <span key={id} className="icon-maker__chip">
              {iconTargetLabel(id, t)} {ICON_TARGET_SUFFIXES[id] ? <span className="icon-maker__hint">{ICON_TARGET_SUFFIXES[id]}</span> : null}
            </span>
          ))}
        </div>
        {!done ? (
          <div className="flex flex-col gap-2" aria-live="polite">
            {m.checking ? <p className="text-sm text-muted-foreground">{t("pictures.icons.checking")}</p> : null}
            {m.previewError ? (
              <Alert variant="error">
                <AlertTitle>{t("pictures.icons.checkFailed")}</AlertTitle>
                <AlertDescription>{m.previewError}</AlertDescription>
              </Alert>
            ) : null}
            <IconCheckFindings m={m} />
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
}
