// The advanced output step's audio cards: the twelve output formats in three columns, one encoding row
// per selected format that can be tuned, the channel layout, and the loudness and silence options.
// Every value lives in the flow that renders the card; the card keeps only what the user is typing or
// dragging.
import { useEffect, useId, useState } from "react";
import { Badge } from "../../../kit/badge";
import { Button } from "../../../kit/button";
import { Checkbox, Field, FieldDescription, FieldLabel, Switch, ToggleGroup, ToggleGroupItem } from "../../../kit/controls";
import { NumberField, NumberFieldDecrement, NumberFieldGroup, NumberFieldIncrement, NumberFieldInput } from "../../../kit/number-field";
import { SettingsSectionCard } from "../../../kit/page-components";
import { Select, SelectItem, SelectPopup, SelectTrigger, SelectValue } from "../../../kit/select";
import { Slider } from "../../../kit/slider";
import { useT } from "../../../services/i18n-provider";
import type { TranslationKey } from "../../../services/i18n";
import {
  audioFormatLabel,
  clampLoudnessTarget,
  clampQualityLevel,
  directValueDomain,
  directValueErrorText,
  directValueLabel,
  directValueUnitLabel,
  domainBounds,
  encodableFormats,
  encodingCapabilityFor,
  ENCODING_COMMIT_REASONS,
  formatQualityLevel,
  hasRateControlChoice,
  isQualityLevelOnStep,
  isValueInDomain,
  LOUDNESS_MAX_LUFS,
  LOUDNESS_MIN_LUFS,
  LOUDNESS_PROFILE_TARGETS,
  nextDomainValue,
  nudgeSteps,
  qualityStepFor,
  resolveAudioEncoding,
  stepDomainValue,
  type AudioChannelMode,
  type AudioEncodingSettings,
  type EncodingMap,
  type LoudnessProfile,
  type RateControl,
  type TrimSilence,
} from "./encoding";
import { AUDIO_FORMAT_TABLE, type AudioFormatCategory } from "./format-table";
import "./controls.css";

const CATEGORIES: readonly AudioFormatCategory[] = ["lossless", "general", "compatibility"];
const CHANNEL_MODES: readonly AudioChannelMode[] = ["source", "stereo", "mono"];
const PROFILES = ["streaming", "album", "voice"] as const;

const first = (v: number | readonly number[]) => (Array.isArray(v) ? (v as number[])[0] : (v as number));
const DIRECT_LABEL_KEYS: Record<string, TranslationKey> = { Bitrate: "audio.output.bitrate", Level: "audio.output.level", Value: "audio.output.value" };

export interface AudioEncodingRowProps {
  format: string;
  settings: AudioEncodingSettings;
  onChange(settings: AudioEncodingSettings): void;
}

/** One format's encoding: the 1-10 scale or a value in the codec's own unit, and VBR or CBR where both exist. */
export function AudioEncodingRow({ format, settings, onChange }: AudioEncodingRowProps) {
  const t = useT();
  const id = useId();
  const capability = encodingCapabilityFor(format);
  const domain = directValueDomain(format, settings.rateControl);
  const step = qualityStepFor(format);
  const [dragging, setDragging] = useState<number | null>(null);
  const [showError, setShowError] = useState(false);
  // The error display goes off whenever the format, level, rate control or mode changes.
  useEffect(() => setShowError(false), [format, settings.qualityLevel, settings.rateControl, settings.useDirectValue]);
  useEffect(() => setDragging(null), [settings.qualityLevel]);
  if (!capability) return null;
  const label = audioFormatLabel(format);
  const directLabel = directValueLabel(format, settings.rateControl);
  const invalid = settings.useDirectValue && domain !== null && !isValueInDomain(domain, settings.directValue);
  const bounds = domain ? domainBounds(domain) : null;
  const fine = domain !== null && "step" in domain && domain.step < 1;
  const nudges = nudgeSteps(domain);

  const setMode = (direct: boolean) => {
    if (direct === settings.useDirectValue) return;
    if (!direct) return onChange({ ...settings, useDirectValue: false });
    const keep = domain !== null && isValueInDomain(domain, settings.directValue);
    onChange({ ...settings, useDirectValue: true, directValue: keep || !domain ? settings.directValue : domain.defaultValue });
  };
  const setRateControl = (rateControl: RateControl) => {
    const next = directValueDomain(format, rateControl);
    onChange({ ...settings, rateControl, directValue: next ? next.defaultValue : settings.directValue });
  };
  const commitLevel = (value: number) => {
    setDragging(null);
    if (!isQualityLevelOnStep(value, step)) return;
    onChange({ ...settings, qualityLevel: clampQualityLevel(value, step) });
  };
  const onFieldChange = (value: number | null, details?: { reason?: string }) => {
    setShowError(false);
    const reason = details?.reason ?? "";
    if (domain && ENCODING_COMMIT_REASONS.includes(reason) && value !== null && bounds) {
      const current = Number.isFinite(settings.directValue) ? settings.directValue : domain.defaultValue;
      let next: number;
      if (value === current) next = current;
      else if (value <= bounds.min) next = "values" in domain ? domain.values[0] : bounds.min;
      else if (value >= bounds.max) next = "values" in domain ? domain.values[domain.values.length - 1] : bounds.max;
      else next = nextDomainValue(domain, current, value > current ? 1 : -1);
      onChange({ ...settings, directValue: next });
      return;
    }
    onChange({ ...settings, directValue: value === null ? Number.NaN : value });
  };

  // A nudge by a whole number or by the fine step (fractional scales only); off where it changes nothing.
  const nudge = (delta: number) => {
    const next = domain ? stepDomainValue(domain, settings.directValue, delta) : settings.directValue;
    const whole = Math.abs(delta) >= 1;
    return (
      <Button
        key={delta}
        size="xs"
        variant={whole ? "outline" : "ghost"}
        aria-label={t(delta < 0 ? "audio.output.nudgeDown" : "audio.output.nudgeUp", { step: Math.abs(delta) })}
        disabled={next === settings.directValue}
        onClick={() => onChange({ ...settings, directValue: next })}
      >
        {delta < 0 ? "−" : "+"}
        {Math.abs(delta)}
      </Button>
    );
  };

  return (
    <div className="audio-encoding-row" data-format={format}>
      <div className="audio-encoding-row__head">
        <span id={`${id}-title`} className="audio-encoding-row__title">
          {label}
        </span>
        <ToggleGroup
          size="sm"
          variant="outline"
          aria-labelledby={`${id}-title`}
          value={[settings.useDirectValue ? "direct" : "scale"]}
          onValueChange={(v: unknown[]) => {
            if (v.length > 0) setMode(v[0] === "direct");
          }}
        >
          <ToggleGroupItem value="scale">{t("audio.output.quality")}</ToggleGroupItem>
          <ToggleGroupItem value="direct">{t(DIRECT_LABEL_KEYS[directLabel] ?? "audio.output.value")}</ToggleGroupItem>
        </ToggleGroup>
        {hasRateControlChoice(format) ? (
          <Select items={[{ value: "vbr", label: "VBR" }, { value: "cbr", label: "CBR" }]} value={settings.rateControl} onValueChange={(v: unknown) => (v === "vbr" || v === "cbr" ? setRateControl(v) : undefined)}>
            <SelectTrigger size="sm" aria-label={t("audio.output.rateControl", { format: label })} className="w-24">
              <SelectValue />
            </SelectTrigger>
            <SelectPopup>
              <SelectItem value="vbr">VBR</SelectItem>
              <SelectItem value="cbr">CBR</SelectItem>
            </SelectPopup>
          </Select>
        ) : null}
      </div>
      {settings.useDirectValue && bounds ? (
        <div className="audio-encoding-row__direct">
          <div className="flex items-center gap-2">
            {nudges ? [-nudges.coarse, -nudges.fine].map(nudge) : null}
            <NumberField
              size="sm"
              className="audio-encoding-row__field"
              min={bounds.min}
              max={bounds.max}
              step={domain && "values" in domain ? undefined : bounds.step}
              allowOutOfRange
              format={{ maximumFractionDigits: fine ? 1 : 0, minimumFractionDigits: fine ? 1 : 0, useGrouping: false }}
              value={Number.isFinite(settings.directValue) ? settings.directValue : null}
              onValueChange={onFieldChange}
            >
              <NumberFieldGroup>
                <NumberFieldDecrement aria-label={t("audio.output.stepDown", { label: directLabel })} />
                <NumberFieldInput aria-label={`${label} ${directLabel}`} aria-invalid={showError && invalid ? true : undefined} onBlur={() => setShowError(true)} />
                <NumberFieldIncrement aria-label={t("audio.output.stepUp", { label: directLabel })} />
              </NumberFieldGroup>
            </NumberField>
            {nudges ? [nudges.fine, nudges.coarse].map(nudge) : null}
            <span className="text-xs text-muted-foreground">{directValueUnitLabel(capability, settings.rateControl, format)}</span>
          </div>
          {showError && invalid ? (
            <p role="alert" className="audio-encoding-row__error">
              {directValueErrorText(format, settings.rateControl, settings.directValue, t)}
            </p>
          ) : null}
        </div>
      ) : (
        <div className="audio-encoding-row__scale">
          <Slider
            aria-label={t("audio.output.qualityOf", { format: label })}
            min={1}
            max={10}
            step={step}
            value={dragging ?? settings.qualityLevel}
            onValueChange={(v: number | readonly number[]) => setDragging(first(v))}
            onValueCommitted={(v: number | readonly number[]) => commitLevel(first(v))}
          />
          <Badge variant="secondary">{formatQualityLevel(dragging ?? settings.qualityLevel)}</Badge>
        </div>
      )}
    </div>
  );
}

export interface AudioEncodingRowsProps {
  outputFormats: readonly string[];
  fallbackQuality: number;
  outputEncodingByFormat: EncodingMap;
  onFormatEncodingChange(format: string, settings: AudioEncodingSettings): void;
}

export function AudioEncodingRows({ outputFormats, fallbackQuality, outputEncodingByFormat, onFormatEncodingChange }: AudioEncodingRowsProps) {
  const t = useT();
  const formats = encodableFormats(outputFormats);
  if (formats.length === 0) return <p className="text-sm text-muted-foreground">{t(outputFormats.length === 0 ? "audio.output.noFormats" : "audio.output.losslessOnly")}</p>;
  return (
    <div className="audio-encoding-rows">
      {formats.map((format) => (
        <AudioEncodingRow key={format} format={format} settings={resolveAudioEncoding(format, outputEncodingByFormat, fallbackQuality)} onChange={(s) => onFormatEncodingChange(format, s)} />
      ))}
    </div>
  );
}

export interface AudioProcessOptionsProps {
  loudnessNormalize: LoudnessProfile;
  setLoudnessNormalize(profile: LoudnessProfile): void;
  loudnessTargetLufs: number;
  setLoudnessTargetLufs(target: number): void;
  trimSilence: TrimSilence;
  setTrimSilence(mode: TrimSilence): void;
}

/** Loudness normalisation (with its profile and target) and trimming of silent edges. */
export function AudioProcessOptions(props: AudioProcessOptionsProps) {
  const t = useT();
  const id = useId();
  const on = props.loudnessNormalize !== "off";
  const [text, setText] = useState(String(props.loudnessTargetLufs));
  useEffect(() => setText(String(props.loudnessTargetLufs)), [props.loudnessTargetLufs]);
  const typed = (value: string) => {
    setText(value);
    const n = value.trim() === "" ? Number.NaN : Number(value);
    if (Number.isFinite(n) && n >= LOUDNESS_MIN_LUFS && n <= LOUDNESS_MAX_LUFS) props.setLoudnessTargetLufs(n);
  };
  const left = () => {
    const n = text.trim() === "" ? Number.NaN : Number(text);
    if (!Number.isFinite(n)) return setText(String(props.loudnessTargetLufs));
    const clamped = clampLoudnessTarget(n);
    props.setLoudnessTargetLufs(clamped);
    setText(String(clamped));
  };
  return (
    <div className="audio-process-options">
      <label className="audio-process-options__switch" title={t("audio.output.levelsTip")}>
        <Switch checked={on} onCheckedChange={(v: boolean) => props.setLoudnessNormalize(v ? "streaming" : "off")} />
        {t("audio.output.levels")}
      </label>
      {on ? (
        <div className="audio-process-options__loudness">
          <Select
            items={PROFILES.map((p) => ({ value: p, label: t(`audio.output.profile.${p}`) }))}
            value={props.loudnessNormalize}
            onValueChange={(v: unknown) => {
              if (PROFILES.includes(v as (typeof PROFILES)[number])) {
                const profile = v as (typeof PROFILES)[number];
                props.setLoudnessNormalize(profile);
                props.setLoudnessTargetLufs(LOUDNESS_PROFILE_TARGETS[profile]);
              }
            }}
          >
            <SelectTrigger size="sm" aria-label={t("audio.output.profile")} className="w-36">
              <SelectValue />
            </SelectTrigger>
            <SelectPopup>
              {PROFILES.map((p) => (
                <SelectItem key={p} value={p}>
                  {t(`audio.output.profile.${p}`)}
                </SelectItem>
              ))}
            </SelectPopup>
          </Select>
          <label htmlFor={`${id}-lufs`} className="text-sm">
            {t("audio.output.target")}
          </label>
          <span className="flex items-center gap-1">
            <input
              id={`${id}-lufs`}
              className="audio-process-options__lufs"
              type="number"
              step={0.5}
              min={LOUDNESS_MIN_LUFS}
              max={LOUDNESS_MAX_LUFS}
              value={text}
              onChange={(e) => typed(e.target.value)}
              onBlur={left}
            />
            <span className="text-xs text-muted-foreground">LUFS</span>
          </span>
        </div>
      ) : null}
      <label className="audio-process-options__switch" title={t("audio.output.trimTip")}>
        <Switch checked={props.trimSilence === "edges"} onCheckedChange={(v: boolean) => props.setTrimSilence(v ? "edges" : "off")} />
        {t("audio.output.trim")}
      </label>
    </div>
  );
}

export interface AudioOutputFormatsCardProps extends AudioProcessOptionsProps {
  outputFormats: readonly string[];
  toggleOutputFormat(id: string): void;
  outputChannelMode: AudioChannelMode;
  setOutputChannelMode(mode: AudioChannelMode): void;
  outputQuality: number;
  outputEncodingByFormat: EncodingMap;
  setFormatEncoding(format: string, settings: AudioEncodingSettings): void;
  /** Compress keeps each file's format: only the channel and processing options are shown. */
  processingOnly?: boolean;
}

export function AudioOutputFormatsCard(props: AudioOutputFormatsCardProps) {
  const t = useT();
  const id = useId();
  const { outputFormats } = props;
  const footer = (
    <div className={props.processingOnly ? "audio-output-card__footer audio-output-card__footer--alone" : "audio-output-card__footer"}>
      <Field className="audio-output-card__channels">
        <FieldLabel htmlFor={`${id}-channels`}>{t("audio.output.channels")}</FieldLabel>
        <Select
          items={CHANNEL_MODES.map((m) => ({ value: m, label: t(`audio.output.channel.${m}`) }))}
          value={props.outputChannelMode}
          onValueChange={(v: unknown) => (CHANNEL_MODES.includes(v as AudioChannelMode) ? props.setOutputChannelMode(v as AudioChannelMode) : undefined)}
        >
          <SelectTrigger id={`${id}-channels`} size="sm" className="w-56">
            <SelectValue />
          </SelectTrigger>
          <SelectPopup>
            {CHANNEL_MODES.map((m) => (
              <SelectItem key={m} value={m}>
                {t(`audio.output.channel.${m}`)}
              </SelectItem>
            ))}
          </SelectPopup>
        </Select>
        <FieldDescription>{t("audio.output.channelsHelp")}</FieldDescription>
      </Field>
      <AudioProcessOptions {...props} />
    </div>
  );
  if (props.processingOnly) return <SettingsSectionCard title={t("audio.output.processing")}>{footer}</SettingsSectionCard>;
  return (
    <>
      <SettingsSectionCard title={t("audio.output.formats")} headerActions={outputFormats.length > 0 ? <Badge variant="secondary">{t("audio.output.selected", { count: outputFormats.length })}</Badge> : undefined}>
        <div className="audio-output-card__columns">
          {CATEGORIES.map((category) => (
            <fieldset key={category} className="audio-output-card__column">
              <legend className="audio-output-card__legend">{t(`audio.category.${category}`)}</legend>
              {AUDIO_FORMAT_TABLE.filter((f) => f.category === category).map((f) => (
                <label key={f.id} className="audio-output-card__choice" title={t(`audio.format.${f.id}`)}>
                  <Checkbox checked={outputFormats.includes(f.id)} onCheckedChange={() => props.toggleOutputFormat(f.id)} />
                  <span className="audio-output-card__label">{f.label}</span>
                  <span className="text-xs text-muted-foreground">.{f.extension}</span>
                </label>
              ))}
            </fieldset>
          ))}
        </div>
      </SettingsSectionCard>
      <SettingsSectionCard title={t("audio.output.encoding")}>
        <p className="text-sm font-medium">{t("audio.output.quality")}</p>
        <p className="text-xs text-muted-foreground">{t("audio.output.qualityHelp")}</p>
        <AudioEncodingRows outputFormats={outputFormats} fallbackQuality={props.outputQuality} outputEncodingByFormat={props.outputEncodingByFormat} onFormatEncodingChange={props.setFormatEncoding} />
        {footer}
      </SettingsSectionCard>
    </>
  );
}
