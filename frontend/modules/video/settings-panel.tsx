// The video module's page in the application settings, loaded on demand by the settings page: how many
// encoders run and with how many threads, the defaults of new conversions, and what the engine reports
// it can read, write and accelerate.
import { useId, useMemo, type CSSProperties } from "react";
import { CapabilityTable, useEngineCapabilities } from "../../kit/capability-table";
import { CheckboxField } from "../../kit/checkbox-field";
import { PageHeader, SettingsChoiceGroup, SettingsSectionCard } from "../../kit/page-components";
import { useT } from "../../services/i18n-provider";
import { conflictPolicyChoices, selfConvertPolicyChoices } from "../../wizard/conflicts";
import { skipJunkDirectoriesText } from "../../wizard/overrides";
import { useVideoScreenClient } from "./client";
import { FieldRow, NativeSelect, TextField } from "./fields";
import { VIDEO_CONTAINERS, type VideoContainer } from "./formats";
import { VIDEO_ACCENT } from "./identity";
import { useVideoConvertSettings } from "./settings";

interface Capabilities {
  containers?: Record<string, { read?: boolean; write?: boolean }>;
  videoCodecs?: Record<string, { softwareEncoders?: string[]; hardwareEncoders?: string[] }>;
  hwAccels?: { vendor?: string; available?: boolean; devices?: string[] }[];
}

/** The encoders and threads in use: the stored counts, or the machine's recommendation. */
export function limitsInUse(settings: { maxConcurrentEncoders: number | null; ffmpegThreadsPerEncoder: number | null }, cpuCount: number, recommended: number) {
  const encoders = settings.maxConcurrentEncoders ?? recommended;
  const threads = settings.ffmpegThreadsPerEncoder ?? Math.max(1, Math.floor(cpuCount / Math.max(1, encoders)));
  return { encoders, threads };
}

const Help = ({ children }: { children: React.ReactNode }) => <p className="text-xs text-muted-foreground">{children}</p>;
const list = (items: string[] | undefined) => (items && items.length > 0 ? items.join(", ") : "-");

export default function VideoSettingsPanel() {
  const t = useT();
  const s = useVideoConvertSettings();
  const { settings, hints } = s;
  const client = useVideoScreenClient();
  const askCapabilities = useMemo(() => (client ? () => client.send("get_capabilities", {}) : null), [client]);
  const { caps, error } = useEngineCapabilities<Capabilities>(askCapabilities, "video-settings");

  const C = hints.cpuCount;
  const R = hints.recommended;
  const { encoders: E, threads: T } = limitsInUse(settings, C, R);
  const autoThreads = settings.ffmpegThreadsPerEncoder === null;
  const conflictId = useId();
  const selfId = useId();
  const readCount = (text: string) => Number(text) || 0;
  return (
    <div className="route-page route-page--video grid gap-4 p-6" style={{ "--module-accent": VIDEO_ACCENT } as CSSProperties}>
      <PageHeader title={t("video.settings.title")} subtitle={t("video.settings.subtitle")} />
      <SettingsSectionCard title={t("video.settings.limits")}>
        <Help>
          {t("video.settings.limitsHelpStart")} <strong>{t("video.settings.recommended")}</strong> {t("video.settings.limitsHelpEnd")}
        </Help>
        <h3 className="pt-2 text-sm font-medium">{t("video.settings.maxEncoders")}</h3>
        <Help>{t("video.settings.maxEncodersHelp")}</Help>
        <CheckboxField
          variant="inline"
          label={t("video.settings.useRecommended", { recommended: R, cores: C })}
          checked={settings.maxConcurrentEncoders === null}
          onChange={() => s.setMaxConcurrentEncoders(settings.maxConcurrentEncoders === null ? R : null)}
        />
        <FieldRow label={t("video.settings.maxEncoders")} htmlFor="video-max-encoders">
          <TextField id="video-max-encoders" type="number" min={1} max={Math.max(C, 8)} step={1} value={E} disabled={settings.maxConcurrentEncoders === null} onChange={(e) => s.setMaxConcurrentEncoders(readCount(e.target.value))} />
        </FieldRow>
        <Help>{t("video.settings.encodersRange", { cores: C, recommended: R })}</Help>
        <h3 className="pt-2 text-sm font-medium">{t("video.settings.threads")}</h3>
        <Help>
          {t("video.settings.threadsHelpStart")} <strong>{t("video.settings.auto")}</strong> {t("video.settings.threadsHelpEnd")}
        </Help>
        <CheckboxField variant="inline" label={t("video.settings.autoRecommended")} checked={autoThreads} onChange={() => s.setFfmpegThreadsPerEncoder(autoThreads ? T : null)} />
        <FieldRow label={t("video.settings.threads")} htmlFor="video-threads-per-encoder">
          <TextField id="video-threads-per-encoder" type="number" min={1} max={Math.max(C, 8)} step={1} value={T} disabled={autoThreads} onChange={(e) => s.setFfmpegThreadsPerEncoder(readCount(e.target.value))} />
        </FieldRow>
        <Help>
          {t("video.settings.pressure", { cores: C })}{" "}
          <strong>{autoThreads ? `≤ ${E * C}` : E * T}</strong>.
        </Help>
      </SettingsSectionCard>
      <SettingsSectionCard title={t("video.settings.defaults")}>
        <Help>
          {t("video.settings.defaultsHelpStart")} <em>{t("video.settings.resetPath")}</em> {t("video.settings.defaultsHelpEnd")}
        </Help>
        <FieldRow label={t("video.settings.container")} htmlFor="video-default-container">
          <NativeSelect
            id="video-default-container"
            label={t("video.settings.container")}
            value={settings.defaultOutputContainer}
            options={VIDEO_CONTAINERS.map((c) => ({ value: c as VideoContainer, label: c }))}
            onChange={s.setDefaultOutputContainer}
          />
        </FieldRow>
        <CheckboxField variant="inline" label={t("video.settings.skipJunk")} checked={settings.skipJunkDirectories} onChange={() => s.setSkipJunkDirectories(!settings.skipJunkDirectories)} />
        <Help>{t("video.settings.junkFolders", { folders: skipJunkDirectoriesText(t) })}</Help>
        <h3 id={conflictId} className="pt-2 text-sm font-medium">
          {t("video.settings.sameName")}
        </h3>
        <SettingsChoiceGroup name="video-default-conflict" aria-labelledby={conflictId} value={settings.defaultConflict} choices={conflictPolicyChoices("ask", t)} onChange={s.setDefaultConflict} />
        <h3 id={selfId} className="pt-2 text-sm font-medium">
          {t("video.settings.matchesSource")}
        </h3>
        <SettingsChoiceGroup name="video-default-self-convert" aria-labelledby={selfId} value={settings.defaultSelfConvert} choices={selfConvertPolicyChoices("ask", t)} onChange={s.setDefaultSelfConvert} />
      </SettingsSectionCard>
      {error ? (
        <div className="rounded-md border border-destructive p-4 text-sm" role="alert">
          {error}
        </div>
      ) : null}
      {caps ? (
        <div className="grid gap-4 lg:grid-cols-2">
          <CapabilityTable caption={t("video.caps.containers")} head={[t("video.caps.container"), t("video.caps.read"), t("video.caps.write")]} rows={Object.entries(caps.containers ?? {}).map(([id, c]) => [id, c.read ? t("video.caps.yes") : "-", c.write ? t("video.caps.yes") : "-"])} />
          <CapabilityTable
            caption={t("video.caps.formats")}
            head={[t("video.caps.format"), t("video.caps.standard"), t("video.caps.gpuOptions")]}
            rows={Object.entries(caps.videoCodecs ?? {}).map(([id, c]) => [id, list(c.softwareEncoders), list(c.hardwareEncoders)])}
          />
          {(caps.hwAccels ?? []).length === 0 ? (
            <SettingsSectionCard title={t("video.caps.gpu")}>
              <Help>{t("video.caps.noGpu")}</Help>
            </SettingsSectionCard>
          ) : (
            <CapabilityTable
              caption={t("video.caps.gpu")}
              head={[t("video.caps.vendor"), t("video.caps.available"), t("video.caps.devices")]}
              rows={(caps.hwAccels ?? []).map((a) => [a.vendor ?? "", a.available ? t("video.caps.yes") : t("video.caps.no"), list(a.devices)])}
            />
          )}
        </div>
      ) : null}
    </div>
  );
}
