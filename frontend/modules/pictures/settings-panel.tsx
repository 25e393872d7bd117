// The pictures module's settings panel: the convert defaults (output format, what to do with existing
// files and with an output that would replace its source, junk folders) and the encoder counts.
import { Button } from "../../kit/button";
import { SettingsChoiceGroup, SettingsSectionCard } from "../../kit/page-components";
import { CONFLICT_POLICY_CHOICES, SELF_CONVERT_POLICY_CHOICES } from "../../wizard/conflicts";
import { PICTURE_OUTPUT_FORMATS, pictureFormatLabel, type PictureConflict } from "./formats";
import { usePictureConvertSettings, type PictureSelfConvert } from "./settings";
import "./pictures.css";

const countText = (n: number | null) => (n === null ? "" : String(n));

function CountField({ label, value, hint, onChange }: { label: string; value: number | null; hint: string; onChange: (n: number | null) => void }) {
  return (
    <label className="pictures-resize__field">
      <span>{label}</span>
      <select className="pictures-select" aria-label={label} value={countText(value)} onChange={(e) => onChange(e.target.value === "" ? null : Number(e.target.value))}>
        <option value="">Automatic</option>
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
  const s = usePictureConvertSettings();
  return (
    <div className="route-page route-page--pictures flex flex-col gap-4" style={{ ["--module-accent" as string]: "var(--primary)" }}>
      <SettingsSectionCard title="Convert" description="Defaults for new picture conversions." onReset={s.reset}>
        <div className="flex flex-col gap-4">
          <label className="pictures-resize__field">
            <span>Default output format</span>
            <select className="pictures-select" aria-label="Default output format" value={s.settings.defaultOutputFormat} onChange={(e) => s.setDefaultOutputFormat(e.target.value)}>
              {PICTURE_OUTPUT_FORMATS.map((f) => (
                <option key={f} value={f}>
                  {pictureFormatLabel(f)}
                </option>
              ))}
            </select>
          </label>
          <label className="pictures-resize__check text-sm">
            <input type="checkbox" checked={s.settings.skipJunkDirectories} onChange={(e) => s.setSkipJunkDirectories(e.target.checked)} /> Skip system and cache folders when scanning
          </label>
        </div>
      </SettingsSectionCard>
      <SettingsSectionCard title="If the output file already exists">
        <SettingsChoiceGroup
          name="pictures-default-conflict"
          value={s.settings.defaultConflict}
          choices={CONFLICT_POLICY_CHOICES.map((c) => ({ value: c.value, label: c.label, description: c.hint }))}
          onChange={(v) => s.setDefaultConflict(v as PictureConflict)}
        />
      </SettingsSectionCard>
      <SettingsSectionCard title="If the output would be the source file">
        <SettingsChoiceGroup
          name="pictures-default-self"
          value={s.settings.defaultSelfConvert}
          choices={SELF_CONVERT_POLICY_CHOICES.map((c) => ({ value: c.value, label: c.label, description: c.hint }))}
          onChange={(v) => s.setDefaultSelfConvert(v as PictureSelfConvert)}
        />
      </SettingsSectionCard>
      <SettingsSectionCard title="Performance" description={`This computer has ${s.hints.cpuCount} processors.`}>
        <div className="pictures-resize">
          <CountField label="Pictures at once" value={s.settings.maxConcurrentEncoders} hint={`Recommended: ${s.hints.recommended}`} onChange={s.setMaxConcurrentEncoders} />
          <CountField label="Threads per picture" value={s.settings.ffmpegThreadsPerEncoder} hint={`Recommended: ${s.hints.recommendedThreadsPerEncoder}`} onChange={s.setFfmpegThreadsPerEncoder} />
        </div>
        <Button size="xs" variant="ghost" onClick={() => (s.setMaxConcurrentEncoders(null), s.setFfmpegThreadsPerEncoder(null))}>
          Use automatic counts
        </Button>
      </SettingsSectionCard>
    </div>
  );
}
