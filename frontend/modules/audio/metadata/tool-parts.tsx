// Parts the tag tools share: a text field that keeps its own copy while typing, and a counted text's values.
import { useDraftText } from "../../../kit/input";

/** The values a counted text takes: the plural's count and the count as shown. */
export const count = (n: number) => ({ count: n, n: n.toLocaleString("en-US") });

/** A tool's text field: its own copy while typing, so a key does not re-render the whole editor. */
export function Field({ label, value, onChange, placeholder }: { label: string; value: string; onChange: (v: string) => void; placeholder?: string }) {
  const text = useDraftText(value, onChange);
  return (
    <label className="tag-tool-field">
      <span>{label}</span>
      <input value={text.value} placeholder={placeholder} onChange={(e) => text.onChange(e.target.value)} onBlur={text.flush} />
    </label>
  );
}
