// The quality rows of the chosen output formats: one slider per format that has a quality scale (the
// slider always runs from the worse picture on the left to the better one on the right, whichever way the
// format counts), a number field that takes a value as typed, a badge with the value and its range, a
// lossless switch where the format has one, and a note naming the formats whose encoding is fixed.
import { useEffect, useState } from "react";
import { Badge } from "../../kit/badge";
import { Input } from "../../kit/input";
import { Slider } from "../../kit/slider";
import { useT } from "../../services/i18n-provider";
import {
  clampPictureQuality,
  fixedEncodingNote,
  formatPictureQuality,
  formatsWithQualityControl,
  isValidPictureQuality,
  normalizePictureEncoding,
  pictureFormatLabel,
  pictureQualityConstraint,
  pictureControlLabel,
  pictureQualityHint,
  pictureQualitySliderEnds,
  pictureValueSuffix,
  qualityToSliderValue,
  resolvePictureEncoding,
  sliderValueToQuality,
  type PictureEncoding,
} from "./formats";

const first = (v: number | readonly number[]) => (Array.isArray(v) ? (v as readonly number[])[0]! : (v as number));

export interface PictureEncodingRowProps {
  format: string;
  quality: PictureEncoding;
  onChange: (encoding: PictureEncoding) => void;
  onCommit?: (encoding: PictureEncoding) => void;
  idPrefix: string;
}

export function PictureEncodingRow({ format, quality, onChange, onCommit, idPrefix }: PictureEncodingRowProps) {
  const t = useT();
  const c = pictureQualityConstraint(format);
  // While the thumb moves the slider shows where it is; any new value from the owner ends that.
  const [dragging, setDragging] = useState<number | null>(null);
  // What the number field holds once the user typed in it, until it loses the focus.
  const [typed, setTyped] = useState<string | null>(null);
  useEffect(() => setDragging(null), [format, quality.qualityValue, quality.lossless]);
  if (!c) return null;
  const id = `${idPrefix}-${format}`;
  const lossless = quality.lossless === true && c.supportsLossless;
  const value = Number.isFinite(quality.qualityValue) ? quality.qualityValue : c.defaultValue;
  const fractional = c.step < 1;
  const name = `${pictureFormatLabel(format)} ${pictureControlLabel(c, t)}`;
  const suffix = pictureValueSuffix(c, t);
  const range = fractional ? `${c.min.toFixed(1)}-${c.max.toFixed(1)}` : `${c.min}-${c.max}`;
  const badge = `${formatPictureQuality(format, clampPictureQuality(format, value))}${suffix ? ` ${suffix}` : ""} / ${range}`;
  const ends = pictureQualitySliderEnds(format, t);
  const hint = pictureQualityHint(format, t);
  const fromSlider = (position: number) => normalizePictureEncoding(format, { ...quality, qualityValue: sliderValueToQuality(format, position), preset: "custom", lossless });
  const asTyped = (n: number): PictureEncoding => ({ ...quality, qualityValue: n, preset: "custom", lossless });
  const leaveField = () => {
    const text = typed;
    setTyped(null);
    if (text === null || text.trim() === "") return;
    const n = Number(text);
    if (!Number.isFinite(n)) return;
    if (!isValidPictureQuality(format, n)) {
      onChange(asTyped(n));
      return;
    }
    const next = normalizePictureEncoding(format, asTyped(n));
    onChange(next);
    onCommit?.(next);
  };
  return (
    <div className="pictures-encoding-row" data-format={format}>
      <div className="pictures-encoding-row__head">
        <span id={`${id}-label`} className="text-sm font-medium">
          {pictureFormatLabel(format)} · {pictureControlLabel(c, t)}
        </span>
        <Badge variant="outline" className="pictures-encoding-row__badge" data-testid={`${id}-badge`}>
          {badge}
        </Badge>
      </div>
      <div className="pictures-encoding-row__controls">
        <div className="pictures-encoding-row__slider">
          <Slider
            id={`${id}-slider`}
            aria-label={name}
            min={c.min}
            max={c.max}
            step={c.step}
            disabled={lossless}
            value={dragging ?? qualityToSliderValue(format, value)}
            onValueChange={(v: number | readonly number[]) => {
              const position = first(v);
              setDragging(position);
              onChange(fromSlider(position));
            }}
            onValueCommitted={(v: number | readonly number[]) => {
              const next = fromSlider(first(v));
              setDragging(null);
              onChange(next);
              onCommit?.(next);
            }}
          />
          <div className="pictures-encoding-row__ends text-xs text-muted-foreground" aria-hidden="true">
            <span>{ends.low}</span>
            <span>{ends.high}</span>
          </div>
        </div>
        <Input
          id={`${id}-value`}
          type="number"
          className="pictures-encoding-row__number"
          aria-label={t("pictures.quality.valueName", { name })}
          step={c.step}
          disabled={lossless}
          value={typed ?? formatPictureQuality(format, value)}
          onChange={(e) => {
            const text = e.target.value;
            setTyped(text);
            const n = text.trim() === "" ? Number.NaN : Number(text);
            if (Number.isFinite(n)) onChange(asTyped(n));
          }}
          onBlur={leaveField}
        />
      </div>
      {!lossless && hint ? <p className="text-xs text-muted-foreground">{hint}</p> : null}
      {c.supportsLossless ? (
        <label className="pictures-encoding-row__lossless text-sm">
          <input
            type="checkbox"
            id={`${id}-lossless`}
            checked={lossless}
            onChange={() => {
              const next: PictureEncoding = { ...quality, lossless: !lossless, preset: lossless ? "custom" : "lossless" };
              onChange(next);
              onCommit?.(next);
            }}
          />{" "}
          {t("pictures.summary.lossless")}
        </label>
      ) : null}
    </div>
  );
}

export interface PictureEncodingRowsProps {
  outputFormats: readonly string[];
  qualityByFormat: Readonly<Record<string, PictureEncoding>>;
  onFormatEncodingChange: (format: string, encoding: PictureEncoding) => void;
  onFormatEncodingCommit?: (format: string, encoding: PictureEncoding) => void;
  idPrefix?: string;
  singleFormat?: string;
}

export function PictureEncodingRows({ outputFormats, qualityByFormat, onFormatEncodingChange, onFormatEncodingCommit, idPrefix = "pictures-quality", singleFormat }: PictureEncodingRowsProps) {
  const t = useT();
  const shown = formatsWithQualityControl(singleFormat ? [singleFormat] : outputFormats);
  if (shown.length === 0)
    return <p className="text-sm text-muted-foreground">{t(outputFormats.length === 0 ? "pictures.quality.selectFormats" : "pictures.quality.noSettings")}</p>;
  const note = singleFormat ? null : fixedEncodingNote(outputFormats, t);
  return (
    <div className="pictures-encoding-rows">
      {shown.map((format) => (
        <PictureEncodingRow
          key={format}
          format={format}
          idPrefix={idPrefix}
          quality={resolvePictureEncoding(format, qualityByFormat)}
          onChange={(e) => onFormatEncodingChange(format, e)}
          {...(onFormatEncodingCommit ? { onCommit: (e: PictureEncoding) => onFormatEncodingCommit(format, e) } : {})}
        />
      ))}
      {note ? <p className="text-xs text-muted-foreground">{note}</p> : null}
    </div>
  );
}
