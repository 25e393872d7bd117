// The "Saved convert presets" card: named convert defaults kept in the audio engine's preset store.
// Saving keeps the output format of the preset applied last in this window (MP3 until one is applied),
// so a preset saved after applying a FLAC preset stays FLAC.
import { Trash2Icon } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { Alert, AlertDescription } from "../../../kit/alert";
import { formatDate } from "../../../services/format";
import { Button } from "../../../kit/button";
import { Input } from "../../../kit/input";
import { SettingsSectionCard } from "../../../kit/page-components";
import { toUserErrorMessage } from "../../../services/errors";
import { useT } from "../../../services/i18n-provider";
import { useAudioEngine } from "../audio-engine";
import { buildNamedPresetSettings, dispatchNamedPresetApplied, sanitizeNamedPresetSettings, storeNamedPresetFormats, type AudioNamedPreset } from "../controls/named-presets";
import { useFlowStore } from "../../../flows/flow-store";
import type { AudioConvertSettings } from "./stored-records";

/** The output format a new named preset is saved with, for this page's life. */
let currentNamedFormat = "mp3";
export function resetNamedPresetFormatForTests(): void {
  currentNamedFormat = "mp3";
}

function readPresets(answer: unknown): { presets: AudioNamedPreset[]; storagePath: string } {
  const a = (typeof answer === "object" && answer !== null ? answer : {}) as Record<string, unknown>;
  const presets = (Array.isArray(a.presets) ? a.presets : []).filter(
    (p): p is AudioNamedPreset => typeof p === "object" && p !== null && typeof (p as AudioNamedPreset).id === "string" && typeof (p as AudioNamedPreset).name === "string",
  );
  return { presets, storagePath: typeof a.storagePath === "string" ? a.storagePath : "" };
}

function updatedText(value: unknown): string {
  return formatDate(value as string | number);
}

export interface SavedConvertPresetsCardProps {
  settings: AudioConvertSettings;
  applyPatch: (patch: Partial<AudioConvertSettings>) => void;
}

export function SavedConvertPresetsCard({ settings, applyPatch }: SavedConvertPresetsCardProps) {
  const t = useT();
  const { client, isDesktop } = useAudioEngine();
  // Convert takes the output format of a preset applied here when it is opened next (or at once when shown).
  const convertStore = useFlowStore("audio.convert");
  const [presets, setPresets] = useState<AudioNamedPreset[]>([]);
  const [storagePath, setStoragePath] = useState("");
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [status, setStatus] = useState("");
  const ticket = useRef(0);

  const load = useCallback(async () => {
    if (!client) {
      setPresets([]);
      return;
    }
    const mine = ++ticket.current;
    const listed = readPresets(await client.listSavedPresets({}));
    if (mine !== ticket.current) return;
    setPresets(listed.presets);
    setStoragePath(listed.storagePath);
  }, [client]);

  useEffect(() => {
    load().catch((failure: unknown) => setError(toUserErrorMessage(failure, "audio-presets")));
  }, [load]);

  const run = async (action: () => Promise<void>) => {
    setBusy(true);
    setError("");
    try {
      await action();
    } catch (failure) {
      setError(toUserErrorMessage(failure, "audio-presets"));
    } finally {
      setBusy(false);
    }
  };

  if (!isDesktop || !client) {
    return (
      <SettingsSectionCard title={t("audio.presets.title")}>
        <p className="text-sm text-muted-foreground">{t("audio.presets.desktopOnly")}</p>
      </SettingsSectionCard>
    );
  }

  const save = () => {
    const trimmed = name.trim();
    if (!trimmed) {
      setError(t("audio.presets.enterName"));
      return;
    }
    void run(async () => {
      await client.savePreset({ name: trimmed, outputFormat: currentNamedFormat, settings: buildNamedPresetSettings(settings) });
      setName("");
      setStatus(t("audio.presets.saved", { name: trimmed }));
      await load();
    });
  };

  const apply = (preset: AudioNamedPreset) => {
    const patch = sanitizeNamedPresetSettings(preset.settings);
    if (Object.keys(patch).length > 0) applyPatch(patch);
    if (typeof preset.outputFormat === "string" && preset.outputFormat) currentNamedFormat = preset.outputFormat;
    const detail = { outputFormat: preset.outputFormat, outputFormats: [preset.outputFormat] };
    storeNamedPresetFormats(convertStore, detail);
    dispatchNamedPresetApplied(detail);
    setStatus(t("audio.presets.applied", { name: preset.name }));
    setError("");
  };

  const remove = (preset: AudioNamedPreset) =>
    void run(async () => {
      await client.deletePreset({ id: preset.id });
      await load();
      setStatus(t("audio.presets.deleted"));
    });

  return (
    <SettingsSectionCard
      title={t("audio.presets.title")}
      description={t("audio.presets.description")}
    >
      <div className="flex flex-col gap-3">
        <form
          className="flex flex-wrap items-end gap-2"
          onSubmit={(event) => {
            event.preventDefault();
            save();
          }}
        >
          <label className="flex min-w-60 flex-1 flex-col gap-1 text-sm">
            {t("audio.presets.saveAs")}
            <Input value={name} placeholder={t("audio.presets.namePlaceholder")} onChange={(e) => setName(e.target.value)} />
          </label>
          <Button type="submit" disabled={busy || name.trim() === ""}>
            {t("audio.presets.save")}
          </Button>
        </form>
        <p className="text-xs text-muted-foreground">
          {t("audio.presets.whatIsSaved")}
        </p>
        {storagePath ? (
          <p className="text-xs text-muted-foreground ph-no-capture">
            {t("audio.presets.storedAt")} <code>{storagePath}</code>
          </p>
        ) : null}
        {presets.length === 0 ? (
          <p className="text-sm text-muted-foreground">{t("audio.presets.none")}</p>
        ) : (
          <ul className="audio-named-presets">
            {presets.map((preset) => (
              <li key={preset.id} className="audio-named-preset">
                <span className="font-medium ph-no-capture">{preset.name}</span>
                <span className="text-xs text-muted-foreground">
                  {String(preset.outputFormat ?? "").toUpperCase()} · {t("audio.presets.updated", { when: updatedText(preset.updatedAt) })}
                </span>
                <span className="ms-auto flex gap-2">
                  <Button size="sm" variant="outline" disabled={busy} onClick={() => apply(preset)}>
                    {t("audio.presets.apply")}
                  </Button>
                  <Button size="icon-sm" variant="ghost" disabled={busy} aria-label={t("audio.presets.delete", { name: preset.name })} onClick={() => remove(preset)}>
                    <Trash2Icon />
                  </Button>
                </span>
              </li>
            ))}
          </ul>
        )}
        {error ? (
          <Alert variant="error" role="alert">
            <AlertDescription>{error}</AlertDescription>
          </Alert>
        ) : null}
        {status ? (
          <p role="status" className="text-sm text-muted-foreground">
            {status}
          </p>
        ) : null}
      </div>
    </SettingsSectionCard>
  );
}
