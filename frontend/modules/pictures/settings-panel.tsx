// The pictures module's settings panel: the convert defaults (output format, what to do with existing
// files and with an output that would replace its source, junk folders) and the encoder counts.
import { Button } from "../../kit/button";
import { SettingsChoiceGroup, SettingsSectionCard } from "../../kit/page-components";
import { conflictPolicyChoices, selfConvertPolicyChoices } from "../../wizard/conflicts";
import { PICTURE_OUTPUT_FORMATS, pictureFormatLabel, type PictureConflict } from "./formats";
import { usePictureConvertSettings, type PictureSelfConvert } from "./settings";
import { useT } from "../../services/i18n-provider";
import "./pictures.css";

const countText = (n: number | null) => (n === null ? "" : String(n));

function CountField({ label, value, hint, onChange }: { label: string; value: number | null; hint: string; onChange: (n: number | null) => void }) {
  const t = useT();
  return (
    <label className="pictures-resize__field">
      <span>{label}</span>
      <select className="pictures-select" aria-label={label} value={countText(value)} onChange={(e) => onChange(e.target.value === "" ? null : Number(e.target.value))}>
        <option value="">{t("pictures.automatic")}</option>
        {Array.from({ length: 64 }, (_, i) => i + 1).map((n) => (
          <option key={n} value={n}>
            {n}
          </option>
        ))}
      </select>
      <span className="text-xs text-muted-foreground">{hint}</span>
    </label>
  );
}

export default function PicturesSettingsPanel() {
  const t = useT();
  const s = usePictureConvertSettings();
  return (
    <div className="route-page route-page--pictures flex flex-col gap-4" style={{ ["--module-accent" as string]: "var(--primary)" }}>
      <SettingsSectionCard title={t("nav.convert")} description={t("pictures.settings.convertText")} onReset={s.reset}>
        <div className="flex flex-col gap-4">
          <label className="pictures-resize__field">
            <span>{t("pictures.settings.defaultFormat")}</span>
            <select className="pictures-select" aria-label={t("pictures.settings.defaultFormat")} value={s.settings.defaultOutputFormat} onChange={(e) => s.setDefaultOutputFormat(e.target.value)}>
              {PICTURE_OUTPUT_FORMATS.map((f) => (
                <option key={f} value={f}>
                  {pictureFormatLabel(f)}
                </option>
              ))}
            </select>
          </label>
          <label className="pictures-resize__check text-sm">
            <input type="checkbox" checked={s.settings.skipJunkDirectories} onChange={(e) => s.setSkipJunkDirectories(e.target.checked)} /> {t("pictures.settings.skipJunk")}
          </label>
        </div>
      </SettingsSectionCard>
      <SettingsSectionCard title={t("pictures.settings.exists")}>
        <SettingsChoiceGroup
          name="pictures-default-conflict"
          value={s.settings.defaultConflict}
          choices={conflictPolicyChoices("ask", t).map((c) => ({ value: c.value, label: c.label, description: c.hint }))}
          onChange={(v) => s.setDefaultConflict(v as PictureConflict)}
        />
      </SettingsSectionCard>
      <SettingsSectionCard title={t("pictures.settings.isSource")}>
        <SettingsChoiceGroup
          name="pictures-default-self"
          value={s.settings.defaultSelfConvert}
          choices={selfConvertPolicyChoices("ask", t).map((c) => ({ value: c.value, label: c.label, description: c.hint }))}
          onChange={(v) => s.setDefaultSelfConvert(v as PictureSelfConvert)}
        />
      </SettingsSectionCard>
      <SettingsSectionCard title={t("pictures.settings.performance")} description={t("pictures.settings.processors", { count: s.hints.cpuCount })}>
        <div className="pictures-resize">
          <CountField label={t("pictures.settings.atOnce")} value={s.settings.maxConcurrentEncoders} hint={t("pictures.settings.recommended", { value: s.hints.recommended })} onChange={s.setMaxConcurrentEncoders} />
          <CountField label={t("pictures.settings.threads")} value={s.settings.ffmpegThreadsPerEncoder} hint={t("pictures.settings.recommended", { value: s.hints.recommendedThreadsPerEncoder })} onChange={s.setFfmpegThreadsPerEncoder} />
        </div>
        <Button size="xs" variant="ghost" onClick={() => (s.setMaxConcurrentEncoders(null), s.setFfmpegThreadsPerEncoder(null))}>
          {t("pictures.settings.automaticCounts")}
        </Button>
      </SettingsSectionCard>
    </div>
  );
}
