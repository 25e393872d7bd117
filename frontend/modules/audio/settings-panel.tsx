// The audio module's page in the application settings, loaded on demand by the settings page: the
// convert defaults, named convert presets, the tag editor's defaults and credentials, the CD ripping
// defaults and the engine's background tools.
import { useEffect, useId, type CSSProperties } from "react";
import { CheckboxField } from "../../kit/checkbox-field";
import { Input } from "../../kit/input";
import { PageHeader, SettingsChoiceGroup, SettingsSectionCard } from "../../kit/page-components";
import { Slider } from "../../kit/slider";
import { detectPlatform, isDesktopRuntime, isWindowsKind } from "../../services/errors";
import { conflictPolicyChoices, selfConvertPolicyChoices } from "../../wizard/conflicts";
import { skipJunkDirectoriesText } from "../../wizard/overrides";
import { moduleById } from "../registry";
import { useAudioConvertSettings, useCdSettings, useMetadataEditorSettings } from "./settings/hooks";
import { MaskedSecretField } from "./settings/masked-field";
import { moveLegacyStorageKey } from "../../kit/stored-record";
import { cdSettingsSpec, COVER_ART_SIZES, metadataEditorSettingsSpec, templateTokensHint, type CoverArtSize } from "./settings/records";
import { SavedConvertPresetsCard } from "./settings/saved-presets-card";
import { ACOUSTID_KEY, DISCOGS_TOKEN, moveCleartextSecretsOnce, useAudioSecret } from "./settings/secrets";
import { BackgroundToolsCard } from "./settings/tools-card";
import "./settings/settings-panel.css";

// Loading this panel's code moves the two records' legacy keys once.
moveLegacyStorageKey(cdSettingsSpec.key, cdSettingsSpec.legacyKey);
moveLegacyStorageKey(metadataEditorSettingsSpec.key, metadataEditorSettingsSpec.legacyKey);

/** Ripping is offered outside the desktop app, before the platform is known, and where the engine reads discs: Windows and Linux. */
export function rippingAllowed(): boolean {
  const kind = detectPlatform().kind;
  return !isDesktopRuntime() || kind === "other" || kind === "linux" || isWindowsKind(kind);
}

function Help({ children }: { children: React.ReactNode }) {
  return <p className="text-xs text-muted-foreground">{children}</p>;
}

function ConvertCard() {
  const s = useAudioConvertSettings();
  const conflictId = useId();
  const selfId = useId();
  const cpuId = useId();
  const { settings } = s;
  return (
    <SettingsSectionCard
      title="Convert"
      description="Defaults for batch conversion: how inputs are scanned, what happens when outputs already exist, and how much CPU to use."
      onReset={s.reset}
    >
      <div className="audio-settings-stack">
        <section aria-label="Batch behavior" className="audio-settings-group">
          <h3 className="audio-settings-group__title">Batch behavior</h3>
          <CheckboxField variant="inline" checked={settings.dedupeInputs} onChange={(e) => s.setDedupeInputs(e.target.checked)} label="Advanced: skip same-name sibling formats" />
          <Help>
            Vorn mode always skips same-name sibling formats. This is the persisted Advanced-mode default. When siblings appear on the Convert source step, Advanced
            shows a notice with Review so you can convert every sibling instead. Files in the same folder like <code>Wind8.flac</code>, <code>Wind8.aiff</code>, and{" "}
            <code>Wind8.mp3</code> collapse to one survivor (lossless wins). Matching filenames do not guarantee matching audio.
          </Help>
          <CheckboxField variant="inline" checked={settings.skipJunkDirectories} onChange={(e) => s.setSkipJunkDirectories(e.target.checked)} label="Skip common junk folders when scanning" />
          <Help>When on, scans skip folders such as {skipJunkDirectoriesText()}. Turn off only if you need media inside those trees.</Help>
          <CheckboxField
            variant="inline"
            checked={settings.savePlayableValidationFailures}
            onChange={(e) => s.setSavePlayableValidationFailures(e.target.checked)}
            label="Save playable files when only metadata checks fail"
          />
          <Help>Keeps outputs that pass file and codec checks but lose tags such as loop points or cover art. Empty, unreadable, or mismatched files still fail.</Help>
        </section>
        <section className="audio-settings-group">
          <h3 id={conflictId} className="audio-settings-group__title">
            If a file with the same name already exists
          </h3>
          <SettingsChoiceGroup name="audio-conflict-policy" aria-labelledby={conflictId} value={settings.defaultConflictPolicy} choices={conflictPolicyChoices("prompt")} onChange={s.setDefaultConflictPolicy} />
        </section>
        <section className="audio-settings-group">
          <h3 id={selfId} className="audio-settings-group__title">
            If the converted file matches its source
          </h3>
          <SettingsChoiceGroup name="audio-self-policy" aria-labelledby={selfId} value={settings.defaultSelfConvertPolicy} choices={selfConvertPolicyChoices("prompt")} onChange={s.setDefaultSelfConvertPolicy} />
        </section>
        <section className="audio-settings-group">
          <h3 id={cpuId} className="audio-settings-group__title">
            CPU usage for batch encoding ({settings.convertWorkerCpuPercent}%)
          </h3>
          <Slider
            aria-labelledby={cpuId}
            min={10}
            max={100}
            step={5}
            value={settings.convertWorkerCpuPercent}
            onValueChange={(v: number | readonly number[]) => s.setConvertWorkerCpuPercent(Array.isArray(v) ? (v as number[])[0] : (v as number))}
          />
          <Help>
            Limits how many logical CPU cores are used for encoding. Lower this if the laptop runs hot, the fans are too loud, or you want headroom for other work while a
            batch runs.
          </Help>
        </section>
      </div>
    </SettingsSectionCard>
  );
}

function MetadataCard() {
  const m = useMetadataEditorSettings();
  const acoustId = useAudioSecret(ACOUSTID_KEY);
  const discogs = useAudioSecret(DISCOGS_TOKEN);
  const agentId = useId();
  const reset = () => {
    m.reset();
    void acoustId.save("");
    void discogs.save("");
  };
  return (
    <SettingsSectionCard
      title="Metadata"
      description="Tag editor safety defaults and optional credentials for online lookups. Everything is stored locally on this device."
      onReset={reset}
    >
      <div className="audio-settings-stack">
        <CheckboxField
          variant="inline"
          checked={m.settings.defaultBackupOnInPlaceWrites}
          onChange={(e) => m.setDefaultBackupOnInPlaceWrites(e.target.checked)}
          label="Make .bak copies before in-place tag writes"
        />
        <MaskedSecretField
          label="AcoustID API key"
          placeholder="Optional - required for fingerprint lookups"
          note="Free keys are issued on the AcoustID website after signing in. Leave blank to disable fingerprint matching."
          secret={acoustId}
        />
        <div className="audio-settings-field flex flex-col gap-1">
          <label htmlFor={agentId} className="text-sm font-medium">
            MusicBrainz user agent
          </label>
          <Input
            id={agentId}
            spellCheck={false}
            value={m.settings.musicBrainzUserAgent ?? ""}
            placeholder="MyTagger/1.0 (me@example.com)"
            onChange={(e) => m.setMusicBrainzUserAgent(e.target.value)}
          />
          <Help>MusicBrainz requires a descriptive user agent on every request. Leave blank to use the app default.</Help>
        </div>
        <MaskedSecretField
          label="Discogs personal access token"
          placeholder="Optional - enables Discogs metadata lookup"
          note="Generate a token under Settings → Developers on the Discogs website. Used for CD and album metadata lookup during rip."
          secret={discogs}
        />
      </div>
    </SettingsSectionCard>
  );
}

function CdRippingCard() {
  const cd = useCdSettings();
  const folderId = useId();
  const fileId = useId();
  const artId = useId();
  if (!rippingAllowed()) {
    return (
      <SettingsSectionCard title="CD ripping" description="CD and DVD ripping requires Windows in this version. Convert and metadata settings above still apply.">
        <p className="text-sm text-muted-foreground">Not available on this platform.</p>
      </SettingsSectionCard>
    );
  }
  const { settings } = cd;
  return (
    <SettingsSectionCard title="CD ripping" description="Output naming, cover art, and rip quality defaults. Windows only." onReset={() => cd.reset(settings.discogsToken ? { discogsToken: settings.discogsToken } : {})}>
      <div className="audio-settings-stack">
        <CheckboxField variant="inline" checked={settings.embedArtByDefault} onChange={(e) => cd.setEmbedArtByDefault(e.target.checked)} label="Embed cover art into ripped files" />
        <div className="audio-settings-field flex flex-col gap-1">
          <label htmlFor={folderId} className="text-sm font-medium">
            Default folder template
          </label>
          <Input id={folderId} spellCheck={false} value={settings.defaultFolderTemplate} onChange={(e) => cd.setDefaultFolderTemplate(e.target.value)} />
          <Help>Tokens: {templateTokensHint()}</Help>
        </div>
        <div className="audio-settings-field flex flex-col gap-1">
          <label htmlFor={fileId} className="text-sm font-medium">
            Default file template
          </label>
          <Input id={fileId} spellCheck={false} value={settings.defaultFileTemplate} onChange={(e) => cd.setDefaultFileTemplate(e.target.value)} />
          <Help>
            Tokens: {templateTokensHint()}. <code>{"{track}"}</code> is an alias for <code>{"{trackNumber}"}</code>.
          </Help>
        </div>
        <section className="audio-settings-group">
          <h3 id={artId} className="audio-settings-group__title">
            Preferred cover art size
          </h3>
          <SettingsChoiceGroup<CoverArtSize>
            name="audio-art-size"
            aria-labelledby={artId}
            compact
            inline
            value={settings.preferredArtSize}
            choices={COVER_ART_SIZES.map((size) => ({ value: size, label: size }))}
            onChange={cd.setPreferredArtSize}
          />
        </section>
        <CheckboxField variant="inline" checked={settings.secureRipMode} onChange={(e) => cd.setSecureRipMode(e.target.checked)} label="Use secure rip mode (slower, more error correction)" />
      </div>
    </SettingsSectionCard>
  );
}

export default function AudioSettingsPanel() {
  const convert = useAudioConvertSettings();
  useEffect(() => {
    void moveCleartextSecretsOnce();
  }, []);
  return (
    <div className="route-page route-page--audio audio-settings-panel" style={{ "--module-accent": moduleById("audio")?.accentColor } as CSSProperties}>
      <PageHeader title="Audio settings" subtitle="Defaults for conversion, metadata, CD ripping, and background tools." />
      <ConvertCard />
      <SavedConvertPresetsCard settings={convert.settings} applyPatch={convert.applyPatch} />
      <MetadataCard />
      <CdRippingCard />
      <BackgroundToolsCard />
    </div>
  );
}
