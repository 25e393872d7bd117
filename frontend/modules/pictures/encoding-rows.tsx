// The quality rows of the chosen output formats: one slider per format that has a quality scale (the
// slider always runs from smaller files on the left to better pictures on the right), a lossless switch
// where the format has one, and a note naming the formats whose encoding is fixed.
import { useEffect, useState } from "react";
import { Slider } from "../../kit/slider";
import { useT } from "../../services/i18n-provider";
import {
  fixedEncodingNote,
  formatsWithQualityControl,
  pictureFormatLabel,
  pictureQualityConstraint,
  pictureControlLabel,
  pictureQualityHint,
  pictureQualitySliderEnds,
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
  // While the thumb moves the row shows where it is; the value is given back on release.
  const [moving, setMoving] = useState<number | null>(null);
  useEffect(() => setMoving(null), [format, quality.qualityValue]);
  if (!c) return null;
  const id = `${idPrefix}-${format}`;
  const shown = moving ?? quality.qualityValue;
  const ends = pictureQualitySliderEnds(format, t);
  const hint = pictureQualityHint(format, t);
  const edit = (value: number): PictureEncoding => ({ ...quality, preset: "custom", qualityValue: value, lossless: false });
  return (
    <div className="pictures-encoding-row" data-format={format}>
      <div className="pictures-encoding-row__head">
        <label id={`${id}-label`} htmlFor={id} className="text-sm font-medium">
          {pictureFormatLabel(format)} · {pictureControlLabel(c, t)}
        </label>
        <span className="pictures-encoding-row__value" aria-live="polite">
          {quality.lossless ? t("pictures.summary.lossless") : `${shown}${c.valueSuffix && c.kind !== "qscale" && c.kind !== "crf" ? ` ${c.valueSuffix}` : ""}`}
        </span>
      </div>
      <Slider
        aria-labelledby={`${id}-label`}
        min={c.min}
        max={c.max}
        step={c.step}
        disabled={quality.lossless}
        value={qualityToSliderValue(format, shown)}
        onValueChange={(v: number | readonly number[]) => {
          const value = sliderValueToQuality(format, first(v));
          setMoving(value);
          onChange(edit(value));
        }}
        onValueCommitted={(v: number | readonly number[]) => {
          const next = edit(sliderValueToQuality(format, first(v)));
          setMoving(null);
          (onCommit ?? onChange)(next);
        }}
      />
      <div className="pictures-encoding-row__ends text-xs text-muted-foreground">
        <span>{ends.low}</span>
        <span>{ends.high}</span>
      </div>
      {c.supportsLossless ? (
        <label className="pictures-encoding-row__lossless text-sm">
          <input
            type="checkbox"
            id={id}
            checked={quality.lossless}
            onChange={(e) => {
              const next: PictureEncoding = e.target.checked ? { ...quality, preset: "lossless", lossless: true } : { ...quality, preset: "custom", lossless: false };
              onChange(next);
              onCommit?.(next);
            }}
          />{" "}
          {t("pictures.summary.lossless")}
        </label>
      ) : null}
      {hint ? <p className="text-xs text-muted-foreground">{hint}</p> : null}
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
