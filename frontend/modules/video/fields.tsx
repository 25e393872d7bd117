// The video screens' form rows: a label beside its field (stacked on narrow windows), a native select
// and a text or number field in the kit's frame.
import type { ReactNode } from "react";
import { SELECT_TRIGGER_LOOK } from "../../kit/select";
import { mergeClassNames } from "../../kit/utils";
import "./video.css";

export function FieldRow({ label, htmlFor, children }: { label: string; htmlFor?: string; children: ReactNode }) {
  return (
    <div className="video-field-row">
      <label className="video-field-row__label" htmlFor={htmlFor}>
        {label}
      </label>
      <div className="video-field-row__field">{children}</div>
    </div>
  );
}

export function NativeSelect<T extends string>({
  id,
  label,
  value,
  options,
  onChange,
  disabled,
}: {
  id?: string;
  label: string;
  value: T | "";
  options: readonly { value: T; label: string }[];
  onChange: (value: T) => void;
  disabled?: boolean;
}) {
  return (
    <select id={id} aria-label={label} className={mergeClassNames(SELECT_TRIGGER_LOOK, "video-select")} value={value} disabled={disabled} onChange={(e) => onChange(e.target.value as T)}>
      {value === "" ? <option value="" disabled hidden /> : null}
      {options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
    </select>
  );
}

export function TextField({ className, ...props }: React.ComponentProps<"input">) {
  return <input {...props} className={mergeClassNames("video-text-field", className)} />;
}
