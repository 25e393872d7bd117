// The audio module's page in the application settings, loaded on demand by the settings page: the
// convert defaults, named convert presets, the tag editor's defaults and credentials, the CD ripping
// defaults and the engine's background tools.
import { useEffect, useId, type CSSProperties } from "react";
import { CheckboxField } from "../../kit/checkbox-field";
import { Input } from "../../kit/input";
import { PageHeader, SettingsChoiceGroup, SettingsSectionCard } from "../../kit/page-components";
import { Slider } from "../../kit/slider";
import { detectPlatform, isDesktopRuntime, isWindowsKind } from "../../services/errors";
import { useT } from "../../services/i18n-provider";
import { conflictPolicyChoices, selfConvertPolicyChoices } from "../../wizard/conflicts";
import { skipJunkDirectoriesText } from "../../wizard/overrides";
import { AUDIO_ACCENT } from "./identity";
import { useAudioConvertSettings, useCdSettings, useMetadataEditorSettings } from "./settings/hooks";
import { MaskedSecretField } from "./settings/masked-field";
import { moveLegacyStorageKey } from "../../kit/stored-record";
import { cdSettingsSpec, COVER_ART_SIZES, metadataEditorSettingsSpec, templateTokensHint, type CoverArtSize } from "./settings/stored-records";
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
  const t = useT();
  const s = useAudioConvertSettings();
  const conflictId = useId();
  const selfId = useId();
  const cpuId = useId();
  const { settings } = s;
  return (
    <SettingsSectionCard
      title={t("nav.convert")}
      description={t("audio.settings.convertText")}
      onReset={s.reset}
    >
      <div className="audio-settings-stack">
        <section aria-label={t("audio.settings.batchBehavior")} className="audio-settings-group">
          <h3 className="audio-settings-group__title">{t("audio.settings.batchBehavior")}</h3>
          <CheckboxField variant="inline" checked={settings.dedupeInputs} onChange={(e) => s.setDedupeInputs(e.target.checked)} label={t("audio.settings.skipSiblings")} />
          <Help>
            {t("audio.settings.siblingsHelp")} <code>Wind8.flac</code>, <code>Wind8.aiff</code>, {t("audio.settings.siblingsAnd")}{" "}
            <code>Wind8.mp3</code> {t("audio.settings.siblingsHelpEnd")}
          </Help>
          <CheckboxField variant="inline" checked={settings.skipJunkDirectories} onChange={(e) => s.setSkipJunkDirectories(e.target.checked)} label={t("audio.settings.skipJunk")} />
          <Help>{t("audio.settings.skipJunkHelp", { folders: skipJunkDirectoriesText(t) })}</Help>
          <CheckboxField
            variant="inline"
            checked={settings.savePlayableValidationFailures}
            onChange={(e) => s.setSavePlayableValidationFailures(e.target.checked)}
            label={t("audio.settings.savePlayable")}
          />
          <Help>{t("audio.settings.savePlayableHelp")}</Help>
        </section>
        <section className="audio-settings-group">
          <h3 id={conflictId} className="audio-settings-group__title">
            {t("audio.settings.sameName")}
          </h3>
          <SettingsChoiceGroup name="audio-conflict-policy" aria-labelledby={conflictId} value={settings.defaultConflictPolicy} choices={conflictPolicyChoices("prompt", t)} onChange={s.setDefaultConflictPolicy} />
        </section>
        <section className="audio-settings-group">
          <h3 id={selfId} className="audio-settings-group__title">
            {t("audio.settings.matchesSource")}
          </h3>
          <SettingsChoiceGroup name="audio-self-policy" aria-labelledby={selfId} value={settings.defaultSelfConvertPolicy} choices={selfConvertPolicyChoices("prompt", t)} onChange={s.setDefaultSelfConvertPolicy} />
        </section>
        <section className="audio-settings-group">
          <h3 id={cpuId} className="audio-settings-group__title">
            {t("audio.settings.cpu", { percent: settings.convertWorkerCpuPercent })}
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
            {t("audio.settings.cpuHelp")}
          </Help>
        </section>
      </div>
    </SettingsSectionCard>
  );
}

function MetadataCard() {
  const t = useT();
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
      title={t("nav.metadata")}
      description={t("audio.settings.metadataText")}
      onReset={reset}
    >
      <div className="audio-settings-stack">
        <CheckboxField
          variant="inline"
          checked={m.settings.defaultBackupOnInPlaceWrites}
          onChange={(e) => m.setDefaultBackupOnInPlaceWrites(e.target.checked)}
          label={t("audio.settings.bakCopies")}
        />
        <MaskedSecretField
          label={t("audio.settings.acoustId")}
          placeholder={t("audio.settings.acoustIdPlaceholder")}
          note={t("audio.settings.acoustIdNote")}
          secret={acoustId}
        />
        <div className="audio-settings-field flex flex-col gap-1">
          <label htmlFor={agentId} className="text-sm font-medium">
            {t("audio.settings.userAgent")}
          </label>
          <Input
            id={agentId}
            spellCheck={false}
            value={m.settings.musicBrainzUserAgent ?? ""}
            placeholder="MyTagger/1.0 (me@example.com)"
            onChange={(e) => m.setMusicBrainzUserAgent(e.target.value)}
          />
          <Help>{t("audio.settings.userAgentHelp")}</Help>
        </div>
        <MaskedSecretField
          label={t("audio.settings.discogs")}
          placeholder={t("audio.settings.discogsPlaceholder")}
          note={t("audio.settings.discogsNote")}
          secret={discogs}
        />
      </div>
    </SettingsSectionCard>
  );
}

function CdRippingCard() {
  const t = useT();
  const cd = useCdSettings();
  const folderId = useId();
  const fileId = useId();
  const artId = useId();
  if (!rippingAllowed()) {
    return (
      <SettingsSectionCard title={t("audio.settings.cdRipping")} description={t("audio.settings.cdRippingUnavailable")}>
        <p className="text-sm text-muted-foreground">{t("audio.settings.notOnPlatform")}</p>
      </SettingsSectionCard>
    );
  }
  const { settings } = cd;
  return (
    <SettingsSectionCard title={t("audio.settings.cdRipping")} description={t(detectPlatform().isLinux ? "audio.settings.cdRippingTextLinux" : "audio.settings.cdRippingText")} onReset={() => cd.reset(settings.discogsToken ? { discogsToken: settings.discogsToken } : {})}>
      <div className="audio-settings-stack">
        <CheckboxField variant="inline" checked={settings.embedArtByDefault} onChange={(e) => cd.setEmbedArtByDefault(e.target.checked)} label={t("audio.settings.embedArt")} />
        <div className="audio-settings-field flex flex-col gap-1">
          <label htmlFor={folderId} className="text-sm font-medium">
            {t("audio.settings.folderTemplate")}
          </label>
          <Input id={folderId} spellCheck={false} value={settings.defaultFolderTemplate} onChange={(e) => cd.setDefaultFolderTemplate(e.target.value)} />
          <Help>{t("audio.rip.tokens", { tokens: templateTokensHint() })}</Help>
        </div>
        <div className="audio-settings-field flex flex-col gap-1">
          <label htmlFor={fileId} className="text-sm font-medium">
            {t("audio.settings.fileTemplate")}
          </label>
          <Input id={fileId} spellCheck={false} value={settings.defaultFileTemplate} onChange={(e) => cd.setDefaultFileTemplate(e.target.value)} />
          <Help>
            {t("audio.rip.tokens", { tokens: templateTokensHint() })}. {t("audio.rip.trackAlias", { track: "{track}", trackNumber: "{trackNumber}" })}
          </Help>
        </div>
        <section className="audio-settings-group">
          <h3 id={artId} className="audio-settings-group__title">
            {t("audio.settings.artSize")}
          </h3>
          <SettingsChoiceGroup<CoverArtSize>
            name="audio-art-size"
            aria-labelledby={artId}
            compact
            inline
            value={settings.preferredArtSize}
            choices={COVER_ART_SIZES.map((size) => ({ value: size, label: t(`audio.settings.coverArt.${size}`) }))}
            onChange={cd.setPreferredArtSize}
          />
        </section>
        <CheckboxField variant="inline" checked={settings.secureRipMode} onChange={(e) => cd.setSecureRipMode(e.target.checked)} label={t("audio.settings.secureRip")} />
      </div>
    </SettingsSectionCard>
  );
}

export default function AudioSettingsPanel() {
  const t = useT();
  const convert = useAudioConvertSettings();
  useEffect(() => {
    void moveCleartextSecretsOnce();
  }, []);
  return (
    <div className="route-page route-page--audio audio-settings-panel" style={{ "--module-accent": AUDIO_ACCENT } as CSSProperties}>
      <PageHeader title={t("audio.settings.title")} subtitle={t("audio.settings.subtitle")} />
      <ConvertCard />
      <SavedConvertPresetsCard settings={convert.settings} applyPatch={convert.applyPatch} />
      <MetadataCard />
      <CdRippingCard />
      <BackgroundToolsCard />
    </div>
  );
}
