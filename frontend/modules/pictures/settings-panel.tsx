// The pictures module's page in the application settings, loaded on demand by the settings page: how many
// encoders run and with how many threads, the defaults of new conversions, and what the picture engine
// reports it can read and write.
import { useId, type CSSProperties, type ReactNode } from "react";
import { CapabilityTable, useEngineCapabilities } from "../../kit/capability-table";
import { CheckboxField } from "../../kit/checkbox-field";
import { Input } from "../../kit/input";
import { PageHeader, SettingsChoiceGroup, SettingsSectionCard } from "../../kit/page-components";
import { isDesktopRuntime } from "../../host/core";
import { useT } from "../../services/i18n-provider";
import { conflictPolicyChoices, selfConvertPolicyChoices } from "../../wizard/conflicts";
import { skipJunkDirectoriesText } from "../../wizard/overrides";
import { picturesEngine } from "./pictures-engine";
import { PICTURE_OUTPUT_FORMATS, type PictureConflict } from "./formats";
import { usePictureConvertSettings, type PictureSelfConvert } from "./settings";
import "./pictures.css";

/** What the picture engine reports of itself. */
export interface PictureCapabilities {
  appName?: string;
  buildDate?: string;
  ffmpegVersion?: string;
  /** The library that converts, where the engine names it instead of an ffmpeg version. */
  engine?: string;
  optional?: { resvg?: boolean; exiftool?: boolean };
  warnings?: string[];
  formats?: Record<string, { read?: boolean; write?: boolean }>;
}

// The engine is asked once, in the desktop app; an answer of nothing shows as capabilities not listed.
const askCapabilities = (): Promise<PictureCapabilities> => picturesEngine.send("get_capabilities", {}).then((answer) => answer ?? {});

const Help = ({ children }: { children: ReactNode }) => <p className="text-xs text-muted-foreground">{children}</p>;
const readCount = (text: string) => Number(text) || 0;

function NumberRow({ id, label, value, max, disabled, onChange }: { id: string; label: string; value: number; max: number; disabled: boolean; onChange: (n: number) => void }) {
  return (
    <label className="pictures-resize__field" htmlFor={id}>
      <span>{label}</span>
      <Input id={id} type="number" min={1} max={max} step={1} value={value} disabled={disabled} onChange={(e) => onChange(readCount(e.target.value))} />
    </label>
  );
}

function SupportCards({ caps }: { caps: PictureCapabilities }) {
  const t = useT();
  const flag = (on: boolean | undefined) => (on ? t("pictures.caps.availableTool") : t("pictures.caps.missing"));
  const warnings = caps.warnings ?? [];
  return (
    <div className="grid gap-4 lg:grid-cols-2">
      <SettingsSectionCard title={t("pictures.caps.support")}>
        <ul className="flex flex-col gap-1 text-sm">
          <li>
            {t("pictures.caps.app")}
            <strong>{caps.appName}</strong>
          </li>
          <li>
            {t("pictures.caps.build")}
            {caps.buildDate || t("pictures.caps.notListed")}
          </li>
          <li>
            {t("pictures.caps.tool")}
            {caps.ffmpegVersion || caps.engine ? t("pictures.caps.available") : t("pictures.caps.notListed")}
          </li>
          <li>
            {t("pictures.caps.svg")}
            {flag(caps.optional?.resvg)}
          </li>
        </ul>
        {warnings.length > 0 ? (
          <>
            <h3 className="pt-2 text-sm font-medium">{t("pictures.caps.warnings")}</h3>
            <ul className="list-disc pl-5 text-sm">
              {warnings.map((w) => (
                <li key={w}>{w}</li>
              ))}
            </ul>
          </>
        ) : null}
        <h3 className="pt-2 text-sm font-medium">{t("pictures.caps.optional")}</h3>
        <ul className="text-sm">
          <li>
            {t("pictures.caps.metadata")}
            {flag(caps.optional?.exiftool)}
          </li>
        </ul>
      </SettingsSectionCard>
      <CapabilityTable
        caption={t("pictures.caps.formats")}
        head={[t("pictures.caps.format"), t("pictures.caps.read"), t("pictures.caps.write")]}
        rows={Object.entries(caps.formats ?? {}).map(([id, f]) => [id, f.read ? "✓" : "-", f.write ? "✓" : "-"])}
      />
    </div>
  );
}

export default function PicturesSettingsPanel() {
  const t = useT();
  const s = usePictureConvertSettings();
  const { settings, hints } = s;
  const { caps, error } = useEngineCapabilities<PictureCapabilities>(isDesktopRuntime() ? askCapabilities : null, "pictures-settings");
  const C = hints.cpuCount;
  const R = hints.recommended;
  const N = hints.recommendedThreadsPerEncoder;
  const E = settings.maxConcurrentEncoders ?? R;
  const T = settings.ffmpegThreadsPerEncoder ?? N;
  const autoEncoders = settings.maxConcurrentEncoders === null;
  const autoThreads = settings.ffmpegThreadsPerEncoder === null;
  const conflictId = useId();
  const selfId = useId();
  return (
    <div className="route-page route-page--pictures grid gap-4 p-6" style={{ "--module-accent": "var(--primary)" } as CSSProperties}>
      <PageHeader title={t("pictures.settings.title")} subtitle={t("pictures.settings.subtitle")} />
      <SettingsSectionCard title={t("pictures.settings.limits")}>
        <Help>
          {t("pictures.settings.limitsHelpStart")} <strong>{t("pictures.settings.limitsHelpRule")}</strong> {t("pictures.settings.limitsHelpMiddle")} <strong>{E * T}</strong> {t("pictures.settings.limitsHelpEnd")}
        </Help>
        <h3 className="pt-2 text-sm font-medium">{t("pictures.settings.maxEncoders")}</h3>
        <Help>{t("pictures.settings.maxEncodersHelp")}</Help>
        <CheckboxField variant="inline" label={t("pictures.settings.useRecommended", { recommended: R, cores: C })} checked={autoEncoders} onChange={() => s.setMaxConcurrentEncoders(autoEncoders ? R : null)} />
        <NumberRow id="picture-max-encoders" label={t("pictures.settings.maxEncoders")} value={E} max={Math.max(2 * C, 8)} disabled={autoEncoders} onChange={s.setMaxConcurrentEncoders} />
        <Help>{t("pictures.settings.encodersHelp")}</Help>
        <h3 className="pt-2 text-sm font-medium">{t("pictures.settings.threads")}</h3>
        <Help>
          {t("pictures.settings.threadsHelpStart")} <strong>{t("pictures.settings.threadsHelpRule")}</strong>
          {t("pictures.settings.threadsHelpEnd")}
        </Help>
        <CheckboxField variant="inline" label={t("pictures.settings.useRecommendedThreads", { count: N })} checked={autoThreads} onChange={() => s.setFfmpegThreadsPerEncoder(autoThreads ? N : null)} />
        <NumberRow id="picture-threads-per-encoder" label={t("pictures.settings.threads")} value={T} max={Math.max(C, 8)} disabled={autoThreads} onChange={s.setFfmpegThreadsPerEncoder} />
        <Help>{t("pictures.settings.threadsRange", { cores: C })}</Help>
      </SettingsSectionCard>
      <SettingsSectionCard title={t("pictures.settings.defaults")}>
        <Help>
          {t("pictures.settings.defaultsHelpStart")} <em>{t("pictures.settings.resetPath")}</em> {t("pictures.settings.defaultsHelpEnd")}
        </Help>
        <label className="pictures-resize__field" htmlFor="picture-default-format">
          <span>{t("pictures.settings.defaultFormat")}</span>
          <select id="picture-default-format" className="pictures-select" value={settings.defaultOutputFormat} onChange={(e) => s.setDefaultOutputFormat(e.target.value)}>
            {PICTURE_OUTPUT_FORMATS.map((f) => (
              <option key={f} value={f}>
                {f}
              </option>
            ))}
          </select>
        </label>
        <CheckboxField variant="inline" label={t("pictures.settings.skipJunk")} checked={settings.skipJunkDirectories} onChange={() => s.setSkipJunkDirectories(!settings.skipJunkDirectories)} />
        <Help>{t("pictures.settings.junkFolders", { folders: skipJunkDirectoriesText(t) })}</Help>
        <h3 id={conflictId} className="pt-2 text-sm font-medium">
          {t("pictures.settings.sameName")}
        </h3>
        <SettingsChoiceGroup name="picture-default-conflict" aria-labelledby={conflictId} value={settings.defaultConflict} choices={conflictPolicyChoices("ask", t)} onChange={(v) => s.setDefaultConflict(v as PictureConflict)} />
        <h3 id={selfId} className="pt-2 text-sm font-medium">
          {t("pictures.settings.matchesSource")}
        </h3>
        <SettingsChoiceGroup name="picture-default-self-convert" aria-labelledby={selfId} value={settings.defaultSelfConvert} choices={selfConvertPolicyChoices("ask", t)} onChange={(v) => s.setDefaultSelfConvert(v as PictureSelfConvert)} />
      </SettingsSectionCard>
      {error ? (
        <div className="rounded-md border border-destructive p-4 text-sm" role="alert">
          {error}
        </div>
      ) : null}
      {caps ? <SupportCards caps={caps} /> : null}
    </div>
  );
}
