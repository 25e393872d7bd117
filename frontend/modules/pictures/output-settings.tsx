// The pictures output settings: the four cards of advanced mode (output formats in three columns,
// encoding, resize and orientation, output files), the encoding card alone for Compress, and the fixed
// settings of Optimize for Web. The cards hold nothing themselves: every change goes to their owner.
import { Badge } from "../../kit/badge";
import { SettingsSectionCard } from "../../kit/page-components";
import { Input } from "../../kit/input";
import type { TranslationKey } from "../../services/i18n";
import { useT } from "../../services/i18n-provider";
import { PictureEncodingRows } from "./encoding-rows";
import {
  formatsWithQualityControl,
  PICTURE_OUTPUT_CATEGORIES,
  PICTURE_OUTPUT_FORMAT_CATALOG,
  pictureFormatLabel,
  resolvePictureEncoding,
  type PictureAdvancedSettings,
  type PictureEncoding,
  type PictureOutputCategory,
  type PictureResize,
} from "./formats";

type Updater = (update: (current: PictureAdvancedSettings) => PictureAdvancedSettings) => void;

const RESIZE_MODES: readonly { value: PictureResize["mode"]; label: TranslationKey }[] = [
  { value: "none", label: "pictures.resize.none" },
  { value: "fit", label: "pictures.resize.fit" },
  { value: "fill", label: "pictures.resize.fill" },
  { value: "stretch", label: "pictures.resize.stretch" },
  { value: "exact", label: "pictures.resize.exact" },
  { value: "percent", label: "pictures.resize.percent" },
];
const RESIZE_NOTES: Partial<Record<PictureResize["mode"], TranslationKey>> = {
  fill: "pictures.resize.fillNote",
  stretch: "pictures.resize.stretchNote",
  exact: "pictures.resize.exactNote",
};

/** A typed side: a base-10 whole number, or no value for an empty or unreadable field. */
export function sideField(text: string): number | undefined {
  const n = Number.parseInt(text, 10);
  return text.trim() === "" || !Number.isFinite(n) ? undefined : n;
}
/** A typed percentage: 0, empty or unreadable read as 100. */
export const percentField = (text: string) => sideField(text) || 100;

/** The format list after a click on one format: added at the end or removed, never left empty. */
export function toggledFormats(formats: readonly string[], id: string): string[] {
  if (!formats.includes(id)) return [...formats, id];
  return formats.length === 1 ? [...formats] : formats.filter((f) => f !== id);
}

/** The settings after one format's encoding changed; `quality` follows the first output format. */
export function withFormatEncoding(advanced: PictureAdvancedSettings, outputFormats: readonly string[], format: string, encoding: PictureEncoding): PictureAdvancedSettings {
  const qualityByFormat = { ...advanced.qualityByFormat, [format]: encoding };
  const first = outputFormats[0] ?? format;
  return { ...advanced, qualityByFormat, quality: first === format ? encoding : resolvePictureEncoding(first, qualityByFormat) };
}

function Row({ label, htmlFor, children }: { label: string; htmlFor?: string; children: React.ReactNode }) {
  return (
    <div className="pictures-row">
      <label htmlFor={htmlFor} className="pictures-row__label">
        {label}
      </label>
      <div className="pictures-row__control">{children}</div>
    </div>
  );
}

export function PictureOutputFormatColumn({ category, outputFormats, onToggle }: { category: PictureOutputCategory; outputFormats: readonly string[]; onToggle: (id: string) => void }) {
  const t = useT();
  const rows = PICTURE_OUTPUT_FORMAT_CATALOG.filter((e) => e.category === category);
  if (rows.length === 0) return null;
  const known = PICTURE_OUTPUT_CATEGORIES.find((c) => c.id === category);
  const title = known ? t(known.title) : category;
  return (
    <fieldset className="pictures-format-column">
      <legend className="pictures-format-column__title">{title}</legend>
      {rows.map((e) => (
        <label key={e.id} className="pictures-format-item" htmlFor={`pictures-output-format-${e.id}`} data-selected={outputFormats.includes(e.id)}>
          <input type="checkbox" id={`pictures-output-format-${e.id}`} checked={outputFormats.includes(e.id)} onChange={() => onToggle(e.id)} />
          <span className="pictures-format-item__text">
            <span className="pictures-format-item__name">
              {pictureFormatLabel(e.id)} <span className="pictures-format-item__ext">.{e.extension}</span>
            </span>
            <span className="pictures-format-item__purpose">{t(e.purpose)}</span>
          </span>
        </label>
      ))}
    </fieldset>
  );
}

function EncodingCard({ formats, advanced, onChange, inPreview = false }: { formats: readonly string[]; advanced: PictureAdvancedSettings; onChange: (format: string, encoding: PictureEncoding) => void; inPreview?: boolean }) {
  const t = useT();
  if (formatsWithQualityControl(formats).length === 0) return null;
  return (
    <SettingsSectionCard title={t("pictures.encoding")}>
      {inPreview ? <p className="text-xs text-muted-foreground">{t("pictures.encodingInPreview")}</p> : null}
      <PictureEncodingRows outputFormats={formats} qualityByFormat={advanced.qualityByFormat ?? {}} onFormatEncodingChange={onChange} />
    </SettingsSectionCard>
  );
}

export interface PictureOutputFormatsCardProps {
  outputFormats: readonly string[];
  /** The formats whose quality rows the Encoding card shows (the preview below sets the one it samples); without it, the output formats. */
  encodingFormats?: readonly string[];
  setOutputFormats: (formats: string[]) => void;
  advanced: PictureAdvancedSettings;
  setAdvanced: Updater;
}

export function PictureOutputFormatsCard({ outputFormats, encodingFormats, setOutputFormats, advanced, setAdvanced }: PictureOutputFormatsCardProps) {
  const t = useT();
  const resize = advanced.resize;
  const setResize = (patch: Partial<PictureResize>) => setAdvanced((a) => ({ ...a, resize: { ...a.resize, ...patch } }));
  const setSide = (side: "width" | "height", text: string) =>
    setAdvanced((a) => {
      const { [side]: _old, ...rest } = a.resize;
      const value = sideField(text);
      return { ...a, resize: (value === undefined ? rest : { ...rest, [side]: value }) as PictureResize };
    });
  const boxed = resize.mode !== "none" && resize.mode !== "percent";
  return (
    <>
      <SettingsSectionCard title={t("pictures.outputFormats")} headerActions={outputFormats.length > 0 ? <Badge variant="outline">{t("pictures.selected", { count: outputFormats.length })}</Badge> : undefined}>
        <div className="pictures-format-columns">
          {PICTURE_OUTPUT_CATEGORIES.map((c) => (
            <PictureOutputFormatColumn key={c.id} category={c.id} outputFormats={outputFormats} onToggle={(id) => setOutputFormats(toggledFormats(outputFormats, id))} />
          ))}
        </div>
      </SettingsSectionCard>
      <EncodingCard
        formats={encodingFormats ?? outputFormats}
        inPreview={encodingFormats !== undefined && encodingFormats.length < outputFormats.length}
        advanced={advanced}
        onChange={(format, encoding) => setAdvanced((a) => withFormatEncoding(a, outputFormats, format, encoding))}
      />
      <SettingsSectionCard title={t("pictures.resizeTitle")}>
        <div className="pictures-rows">
          <Row label={t("pictures.resizeMode")} htmlFor="pictures-resize-mode">
            <select id="pictures-resize-mode" className="pictures-select" value={resize.mode} onChange={(e) => setResize({ mode: e.target.value as PictureResize["mode"] })}>
              {RESIZE_MODES.map((m) => (
                <option key={m.value} value={m.value}>
                  {t(m.label)}
                </option>
              ))}
            </select>
          </Row>
          {boxed ? (
            <>
              <Row label={t("pictures.width")} htmlFor="pictures-resize-width">
                <Input id="pictures-resize-width" type="number" min={1} value={resize.width ?? ""} onChange={(e) => setSide("width", e.target.value)} />
              </Row>
              <Row label={t("pictures.height")} htmlFor="pictures-resize-height">
                <Input id="pictures-resize-height" type="number" min={1} value={resize.height ?? ""} onChange={(e) => setSide("height", e.target.value)} />
              </Row>
            </>
          ) : null}
          {resize.mode === "percent" ? (
            <Row label={t("pictures.sizePercent")} htmlFor="pictures-resize-percent">
              <Input id="pictures-resize-percent" type="number" min={1} max={1000} value={resize.percent ?? 100} onChange={(e) => setResize({ percent: percentField(e.target.value) })} />
            </Row>
          ) : null}
          {RESIZE_NOTES[resize.mode] ? (
            <p className="text-xs text-muted-foreground">{t(RESIZE_NOTES[resize.mode] as TranslationKey)}</p>
          ) : (
            <label className="pictures-check">
              <input type="checkbox" checked={resize.noUpscale} onChange={(e) => setResize({ noUpscale: e.target.checked })} /> {t("pictures.noUpscale")}
            </label>
          )}
          <label className="pictures-check">
            <input type="checkbox" checked={advanced.autoRotate} onChange={(e) => setAdvanced((a) => ({ ...a, autoRotate: e.target.checked }))} /> {t("pictures.autoRotate")}
          </label>
        </div>
      </SettingsSectionCard>
      <SettingsSectionCard title={t("pictures.outputFiles")}>
        <div className="pictures-rows">
          <Row label={t("nav.metadata")} htmlFor="pictures-metadata-mode">
            <select
              id="pictures-metadata-mode"
              className="pictures-select"
              value={advanced.metadata.mode}
              onChange={(e) => setAdvanced((a) => ({ ...a, metadata: { ...a.metadata, mode: e.target.value as PictureAdvancedSettings["metadata"]["mode"] } }))}
            >
              <option value="safe">{t("pictures.metadata.safe")}</option>
              <option value="keep-all">{t("pictures.metadata.keepAll")}</option>
              <option value="strip-all">{t("pictures.metadata.stripAll")}</option>
            </select>
          </Row>
          <Row label={t("pictures.filenameTemplate")} htmlFor="pictures-rename-template">
            <Input
              id="pictures-rename-template"
              className="font-mono"
              spellCheck={false}
              value={advanced.rename.template}
              onChange={(e) => {
                const template = e.target.value;
                setAdvanced((a) => ({ ...a, rename: { ...a.rename, template } }));
              }}
            />
          </Row>
        </div>
      </SettingsSectionCard>
    </>
  );
}

export interface PictureOutputSettingsProps {
  operation: "convert" | "compress" | "optimize-web";
  /** Compress: the batch's types that have a quality control, and the one the inline preview owns. */
  compressTypes?: { types: readonly string[]; previewed: string | null };
  advancedMode: boolean;
  outputFormats: readonly string[];
  /** Advanced Convert: the formats the Encoding card sets (the inline preview sets the one it samples). */
  encodingFormats?: readonly string[];
  setOutputFormats: (formats: string[]) => void;
  advanced: PictureAdvancedSettings;
  setAdvanced: Updater;
}

/** What the output step shows below the folder: by operation, and in advanced mode the full editor. */
export function PictureOutputSettings({ operation, compressTypes, advancedMode, outputFormats, encodingFormats, setOutputFormats, advanced, setAdvanced }: PictureOutputSettingsProps) {
  const t = useT();
  if (operation === "optimize-web")
    return (
      <SettingsSectionCard title={t("nav.optimizeForWeb")} description={t("pictures.optimizeWeb")}>
        <p className="text-sm text-muted-foreground">{t("pictures.optimizeWebNote")}</p>
      </SettingsSectionCard>
    );
  const encodingChange = (format: string, encoding: PictureEncoding) => setAdvanced((a) => withFormatEncoding(a, outputFormats, format, encoding));
  if (operation === "compress") {
    // One row per type in the batch; the type the preview below samples is set there instead.
    const types = compressTypes?.types ?? [];
    const rows = types.filter((f) => f !== compressTypes?.previewed);
    if (types.length > 0 && rows.length === 0) return null;
    return (
      <SettingsSectionCard title={t("pictures.encoding")} description={t("pictures.compress.note")}>
        {types.length === 0 ? (
          <p className="text-sm text-muted-foreground">{t("pictures.compress.noTypes")}</p>
        ) : (
          <PictureEncodingRows outputFormats={rows} qualityByFormat={advanced.qualityByFormat} onFormatEncodingChange={encodingChange} idPrefix="compress-pictures-quality" />
        )}
      </SettingsSectionCard>
    );
  }
  if (!advancedMode) return <EncodingCard formats={outputFormats} advanced={advanced} onChange={encodingChange} />;
  return <PictureOutputFormatsCard outputFormats={outputFormats} {...(encodingFormats ? { encodingFormats } : {})} setOutputFormats={setOutputFormats} advanced={advanced} setAdvanced={setAdvanced} />;
}
