// The pictures output step's own settings: resize, the quality of each chosen format, and what happens
// to metadata and colour profiles. Optimize for Web shows its fixed settings instead.
import { SettingsSectionCard } from "../../kit/page-components";
import { Input } from "../../kit/input";
import { PictureEncodingRows } from "./encoding-rows";
import { OPTIMIZE_WEB_DESCRIPTION, type PictureAdvancedSettings, type PictureEncoding, type PictureResize } from "./formats";

const RESIZE_MODES: readonly { value: PictureResize["mode"]; label: string }[] = [
  { value: "none", label: "Keep original size" },
  { value: "fit", label: "Fit within a box" },
  { value: "fill", label: "Fill a box (crop)" },
  { value: "exact", label: "Exact size" },
  { value: "stretch", label: "Stretch to a box" },
  { value: "percent", label: "Scale by percent" },
];

/** A typed size: a whole number of pixels, 1 to 32,768; anything else leaves the side open. */
export function sizeField(text: string): number | undefined {
  const n = Number(text);
  return text.trim() !== "" && Number.isInteger(n) && n >= 1 && n <= 32768 ? n : undefined;
}

function withSide(resize: PictureResize, side: "width" | "height", value: number | undefined): PictureResize {
  const { [side]: _old, ...rest } = resize;
  return value === undefined ? (rest as PictureResize) : { ...rest, [side]: value };
}

export interface PictureOutputSettingsProps {
  operation: "convert" | "compress" | "optimize-web";
  outputFormats: readonly string[];
  advanced: PictureAdvancedSettings;
  onChange: (next: PictureAdvancedSettings) => void;
}

export function PictureOutputSettings({ operation, outputFormats, advanced, onChange }: PictureOutputSettingsProps) {
  if (operation === "optimize-web")
    return (
      <SettingsSectionCard title="Optimize for Web" description={OPTIMIZE_WEB_DESCRIPTION}>
        <p className="text-sm text-muted-foreground">Metadata is removed and colours are converted to sRGB, so pictures look the same in every browser.</p>
      </SettingsSectionCard>
    );
  const resize = advanced.resize;
  const set = (patch: Partial<PictureAdvancedSettings>) => onChange({ ...advanced, ...patch });
  const setEncoding = (format: string, encoding: PictureEncoding) =>
    set({ qualityByFormat: { ...advanced.qualityByFormat, [format]: encoding }, ...(format === outputFormats[0] ? { quality: encoding } : {}) });
  const boxed = resize.mode !== "none" && resize.mode !== "percent";
  return (
    <>
      {operation === "compress" ? null : (
      <SettingsSectionCard title="Resize" description="Change the picture size while converting. Sizes are in pixels.">
        <div className="pictures-resize">
          <label className="pictures-resize__field">
            <span>Resize</span>
            <select className="pictures-select" aria-label="Resize mode" value={resize.mode} onChange={(e) => set({ resize: { ...resize, mode: e.target.value as PictureResize["mode"] } })}>
              {RESIZE_MODES.map((m) => (
                <option key={m.value} value={m.value}>
                  {m.label}
                </option>
              ))}
            </select>
          </label>
          {boxed ? (
            <>
              <label className="pictures-resize__field">
                <span>Width</span>
                <Input aria-label="Width in pixels" inputMode="numeric" placeholder="Any" value={resize.width ?? ""} onChange={(e) => set({ resize: withSide(resize, "width", sizeField(e.target.value)) })} />
              </label>
              <label className="pictures-resize__field">
                <span>Height</span>
                <Input aria-label="Height in pixels" inputMode="numeric" placeholder="Any" value={resize.height ?? ""} onChange={(e) => set({ resize: withSide(resize, "height", sizeField(e.target.value)) })} />
              </label>
            </>
          ) : null}
          {resize.mode === "percent" ? (
            <label className="pictures-resize__field">
              <span>Percent</span>
              <Input
                aria-label="Scale in percent"
                inputMode="decimal"
                value={resize.percent ?? 100}
                onChange={(e) => {
                  const n = Number(e.target.value);
                  if (Number.isFinite(n) && n >= 0.01 && n <= 10000) set({ resize: { ...resize, percent: n } });
                }}
              />
            </label>
          ) : null}
          {resize.mode !== "none" ? (
            <label className="pictures-resize__check text-sm">
              <input type="checkbox" checked={resize.noUpscale} onChange={(e) => set({ resize: { ...resize, noUpscale: e.target.checked } })} /> Never enlarge small pictures
            </label>
          ) : null}
        </div>
      </SettingsSectionCard>
      )}
      <SettingsSectionCard title="Quality" description={operation === "compress" ? "Each picture keeps its format; these settings decide how hard each type is compressed." : "Encoding of each selected format."}>
        <PictureEncodingRows outputFormats={outputFormats} qualityByFormat={advanced.qualityByFormat} onFormatEncodingChange={setEncoding} />
      </SettingsSectionCard>
      <SettingsSectionCard title="Metadata and colour">
        <div className="pictures-resize">
          <label className="pictures-resize__field">
            <span>Metadata</span>
            <select className="pictures-select" aria-label="Metadata" value={advanced.metadata.mode} onChange={(e) => set({ metadata: { ...advanced.metadata, mode: e.target.value as PictureAdvancedSettings["metadata"]["mode"] } })}>
              <option value="keep-all">Keep all</option>
              <option value="safe">Keep, without location and camera identity</option>
              <option value="strip-all">Remove all</option>
            </select>
          </label>
          <label className="pictures-resize__field">
            <span>Colour profile</span>
            <select className="pictures-select" aria-label="Colour profile" value={advanced.color.iccOut} onChange={(e) => set({ color: { ...advanced.color, iccOut: e.target.value as PictureAdvancedSettings["color"]["iccOut"] } })}>
              <option value="keep">Keep</option>
              <option value="convert-srgb">Convert to sRGB</option>
              <option value="strip">Remove</option>
            </select>
          </label>
          <label className="pictures-resize__check text-sm">
            <input type="checkbox" checked={advanced.autoRotate} onChange={(e) => set({ autoRotate: e.target.checked })} /> Turn pictures upright by their orientation tag
          </label>
        </div>
      </SettingsSectionCard>
    </>
  );
}
