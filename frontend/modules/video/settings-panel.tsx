// The video module's page in the application settings, loaded on demand by the settings page: how many
// encoders run and with how many threads, the defaults of new conversions, and what the engine reports
// it can read, write and accelerate.
import { useEffect, useId, useState, type CSSProperties } from "react";
import { CheckboxField } from "../../kit/checkbox-field";
import { PageHeader, SettingsChoiceGroup, SettingsSectionCard } from "../../kit/page-components";
import { toUserErrorMessage } from "../../services/errors";
import { conflictPolicyChoices, selfConvertPolicyChoices } from "../../wizard/conflicts";
import { skipJunkDirectoriesText } from "../../wizard/overrides";
import { useVideoSidecar } from "./client";
import { FieldRow, NativeSelect, TextField } from "./fields";
import { VIDEO_CONTAINERS, type VideoContainer } from "./formats";
import { moduleById } from "../registry";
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

function CapabilityTable({ caption, head, rows }: { caption: string; head: string[]; rows: string[][] }) {
  return (
    <SettingsSectionCard title={caption}>
      <table className="w-full text-sm">
        <thead>
          <tr>
            {head.map((h) => (
              <th key={h} className="text-left font-medium text-muted-foreground">
                {h}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.map((r) => (
            <tr key={r[0]}>
              {r.map((c, i) => (
                <td key={i}>{c}</td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </SettingsSectionCard>
  );
}

export default function VideoSettingsPanel() {
  const s = useVideoConvertSettings();
  const { settings, hints } = s;
  const client = useVideoSidecar();
  const [caps, setCaps] = useState<Capabilities | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (!client) return;
    let live = true;
    client
      .send("get_capabilities", {})
      .then((answer) => live && setCaps(answer as Capabilities))
      .catch((e: unknown) => live && setError(toUserErrorMessage(e, "video-settings")));
    return () => {
      live = false;
    };
  }, [client]);

  const C = hints.cpuCount;
  const R = hints.recommended;
  const { encoders: E, threads: T } = limitsInUse(settings, C, R);
  const autoThreads = settings.ffmpegThreadsPerEncoder === null;
  const conflictId = useId();
  const selfId = useId();
  const readCount = (text: string) => Number(text) || 0;
  return (
    <div className="route-page route-page--video grid gap-4 p-6" style={{ "--module-accent": moduleById("video")?.accentColor } as CSSProperties}>
      <PageHeader title="Video settings" subtitle="Defaults for new conversion sessions and support information." />
      <SettingsSectionCard title="Processing limits">
        <Help>
          Video conversion can use a lot of CPU and GPU. Leave both rows on <strong>Recommended</strong> unless you know this machine has extra headroom.
        </Help>
        <h3 className="pt-2 text-sm font-medium">Max concurrent encoders</h3>
        <Help>How many video conversions can run in parallel. Recommended is the HD-safe default for this machine; batches of tiny frames may run more encoders automatically.</Help>
        <CheckboxField
          variant="inline"
          label={`Use recommended (${R} on this ${C}-core machine)`}
          checked={settings.maxConcurrentEncoders === null}
          onChange={() => s.setMaxConcurrentEncoders(settings.maxConcurrentEncoders === null ? R : null)}
        />
        <FieldRow label="Max concurrent encoders" htmlFor="video-max-encoders">
          <TextField id="video-max-encoders" type="number" min={1} max={Math.max(C, 8)} step={1} value={E} disabled={settings.maxConcurrentEncoders === null} onChange={(e) => s.setMaxConcurrentEncoders(readCount(e.target.value))} />
        </FieldRow>
        <Help>{`1..${C} typical; values above ${R} just slow each individual file.`}</Help>
        <h3 className="pt-2 text-sm font-medium">Threads per encoder</h3>
        <Help>
          How much CPU each conversion may use. <strong>Auto</strong> is usually best for one file at a time. Set a lower value when several conversions run together.
        </Help>
        <CheckboxField variant="inline" label="Auto (recommended)" checked={autoThreads} onChange={() => s.setFfmpegThreadsPerEncoder(autoThreads ? T : null)} />
        <FieldRow label="Threads per encoder" htmlFor="video-threads-per-encoder">
          <TextField id="video-threads-per-encoder" type="number" min={1} max={Math.max(C, 8)} step={1} value={T} disabled={autoThreads} onChange={(e) => s.setFfmpegThreadsPerEncoder(readCount(e.target.value))} />
        </FieldRow>
        <Help>
          {`1..${C} typical. Total CPU pressure ≈ encoders × threads = `}
          <strong>{autoThreads ? `≤ ${E * C}` : E * T}</strong>.
        </Help>
      </SettingsSectionCard>
      <SettingsSectionCard title="Defaults for new conversions">
        <Help>
          These apply the next time you start a fresh convert session. Pages that already have settings from a previous session keep them - use <em>General → Reset to defaults</em> on
          the main Settings page to reset a module.
        </Help>
        <FieldRow label="Default output container" htmlFor="video-default-container">
          <NativeSelect
            id="video-default-container"
            label="Default output container"
            value={settings.defaultOutputContainer}
            options={VIDEO_CONTAINERS.map((c) => ({ value: c as VideoContainer, label: c }))}
            onChange={s.setDefaultOutputContainer}
          />
        </FieldRow>
        <CheckboxField variant="inline" label="Skip common junk folders when scanning" checked={settings.skipJunkDirectories} onChange={() => s.setSkipJunkDirectories(!settings.skipJunkDirectories)} />
        <Help>{`Folders such as ${skipJunkDirectoriesText()}.`}</Help>
        <h3 id={conflictId} className="pt-2 text-sm font-medium">
          If a file with the same name already exists
        </h3>
        <SettingsChoiceGroup name="video-default-conflict" aria-labelledby={conflictId} value={settings.defaultConflict} choices={conflictPolicyChoices("ask")} onChange={s.setDefaultConflict} />
        <h3 id={selfId} className="pt-2 text-sm font-medium">
          If the converted file matches its source
        </h3>
        <SettingsChoiceGroup name="video-default-self-convert" aria-labelledby={selfId} value={settings.defaultSelfConvert} choices={selfConvertPolicyChoices("ask")} onChange={s.setDefaultSelfConvert} />
      </SettingsSectionCard>
      {error ? (
        <div className="rounded-md border border-destructive p-4 text-sm" role="alert">
          {error}
        </div>
      ) : null}
      {caps ? (
        <div className="grid gap-4 lg:grid-cols-2">
          <CapabilityTable caption="Containers" head={["Container", "Read", "Write"]} rows={Object.entries(caps.containers ?? {}).map(([id, c]) => [id, c.read ? "yes" : "-", c.write ? "yes" : "-"])} />
          <CapabilityTable
            caption="Video formats"
            head={["Format", "Standard options", "GPU options"]}
            rows={Object.entries(caps.videoCodecs ?? {}).map(([id, c]) => [id, list(c.softwareEncoders), list(c.hardwareEncoders)])}
          />
          {(caps.hwAccels ?? []).length === 0 ? (
            <SettingsSectionCard title="GPU acceleration">
              <Help>No GPU acceleration detected. CPU conversion will be used.</Help>
            </SettingsSectionCard>
          ) : (
            <CapabilityTable
              caption="GPU acceleration"
              head={["Vendor", "Available", "Devices"]}
              rows={(caps.hwAccels ?? []).map((a) => [a.vendor ?? "", a.available ? "yes" : "no", list(a.devices)])}
            />
          )}
        </div>
      ) : null}
    </div>
  );
}
