// The loudness preset and its target in LUFS, for the settings panel and the loudness tool.
import { useEffect, useState } from "react";
import { useT } from "../../services/i18n-provider";
import { LOUDNESS_LABELS, LOUDNESS_TARGETS, LOUDNESS_TARGET_DEFAULTS, lufsOrFallback, type LoudnessTargetId } from "./settings";

/** What typing a text applies at once: a number from -70 to -5, else nothing. */
export function typedLufs(text: string): number | null {
  const n = Number(text.trim().replace(",", "."));
  return text.trim() !== "" && Number.isFinite(n) && n >= -70 && n <= -5 ? n : null;
}

export function LoudnessTargetControls({
  id,
  target,
  lufs,
  onChange,
  disabled,
}: {
  id?: string;
  target: LoudnessTargetId;
  lufs: number;
  onChange: (target: LoudnessTargetId, lufs: number) => void;
  disabled?: boolean;
}) {
  const t = useT();
  const [text, setText] = useState(String(lufs));
  useEffect(() => setText(String(lufs)), [lufs]);
  return (
    <div className="catalog-row" id={id}>
      <select className="catalog-select" aria-label={t("catalog.loudness.profile")} value={target} disabled={disabled} onChange={(e) => onChange(e.target.value as LoudnessTargetId, LOUDNESS_TARGET_DEFAULTS[e.target.value as LoudnessTargetId])}>
        {LOUDNESS_TARGETS.map((id) => (
          <option key={id} value={id}>
            {t(LOUDNESS_LABELS[id])}
          </option>
        ))}
      </select>
      <label className="catalog-field catalog-field--inline">
        <input
          className="catalog-input catalog-input--narrow"
          inputMode="decimal"
          aria-label={t("catalog.loudness.targetLufs")}
          min={-70}
          max={-5}
          step={0.5}
          disabled={disabled}
          value={text}
          onChange={(e) => {
            setText(e.target.value);
            const n = typedLufs(e.target.value);
            if (n !== null) onChange(target, n);
          }}
          onBlur={() => setText(String(lufsOrFallback(typedLufs(text), lufs)))}
        />
        <span>LUFS</span>
      </label>
    </div>
  );
}
