// The catalog module's settings panel: detector defaults, folder scans, loudness, rename, what happens
// to removed files, and the organize archive. Every change is saved at once.
import { useEffect, useRef, useState } from "react";
import { Button } from "../../kit/button";
import { Badge } from "../../kit/badge";
import { PageHeader, SettingsSectionCard } from "../../kit/page-components";
import { useT } from "../../services/i18n-provider";
import { LoudnessTargetControls } from "./loudness-controls";
import { loadCatalogSettings, saveCatalogSettings, type CatalogSettings, type DestructiveAction } from "./settings";
import { detectPlatform } from "../../services/errors";
import { skipJunkDirectoriesText } from "../../wizard/overrides";
import type { CatalogTextKey } from "./catalog-messages";
import type { ScanCategories } from "./types";
import "./catalog.css";

const DETECTOR_TOGGLES = ["dedupe", "junk", "loudness", "metadata", "rename"] as const satisfies readonly (keyof ScanCategories)[];
const DESTRUCTIVE: { value: DestructiveAction; label: CatalogTextKey }[] = [
  { value: "recycle", label: "catalog.settings.recycleBin" },
  { value: "move", label: "catalog.settings.holding" },
  { value: "delete", label: "catalog.junk.delete" },
];

function TextField({ label, value, placeholder, onChange, note }: { label: string; value: string; placeholder?: string; onChange: (v: string) => void; note?: string }) {
  return (
    <label className="catalog-field">
      <span>{label}</span>
      <input className="catalog-input" value={value} placeholder={placeholder} onChange={(e) => onChange(e.target.value)} />
      {note ? <span className="text-xs text-muted-foreground">{note}</span> : null}
    </label>
  );
}

function Toggle({ label, checked, onChange }: { label: string; checked: boolean; onChange: (v: boolean) => void }) {
  return (
    <label className="catalog-check">
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} /> {label}
    </label>
  );
}

export default function CatalogSettingsPanel() {
  const t = useT();
  const [s, setS] = useState<CatalogSettings>(() => loadCatalogSettings());
  const [saved, setSaved] = useState(false);
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    setSaved(false);
    if (!saveCatalogSettings(s, t)) return;
    const show = setTimeout(() => setSaved(true), 0);
    const hide = setTimeout(() => setSaved(false), 1500);
    return () => {
      clearTimeout(show);
      clearTimeout(hide);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [s]);
  const update = (patch: Partial<CatalogSettings>) => setS((prev) => ({ ...prev, ...patch }));
  const organize = (patch: Partial<CatalogSettings["organize"]>) => setS((prev) => ({ ...prev, organize: { ...prev.organize, ...patch } }));
  const rename = (patch: Partial<CatalogSettings["renameTemplate"]>) => setS((prev) => ({ ...prev, renameTemplate: { ...prev.renameTemplate, ...patch } }));

  return (
    <div className="route-page route-page--cleanup flex flex-col gap-4" style={{ ["--module-accent" as string]: "var(--primary)" }}>
      <PageHeader title={t("catalog.settings.title")} subtitle={t("catalog.settings.subtitle")} status={saved ? <Badge variant="success">{t("catalog.settings.saved")}</Badge> : null} />
      <SettingsSectionCard title={t("catalog.settings.detectors")}>
        <div className="catalog-row">
          {DETECTOR_TOGGLES.map((key) => (
            <Toggle key={key} label={t(`catalog.settings.toggle.${key}`)} checked={s.defaultCategories[key]} onChange={(v) => update({ defaultCategories: { ...s.defaultCategories, [key]: v } })} />
          ))}
        </div>
      </SettingsSectionCard>
      <SettingsSectionCard title={t("catalog.settings.folderScan")}>
        <Toggle label={t("catalog.settings.skipJunk")} checked={s.skipJunkDirectories} onChange={(v) => update({ skipJunkDirectories: v })} />
        <p className="text-sm text-muted-foreground">{detectPlatform().isLinux ? t("catalog.settings.skipJunkHelpFolders", { folders: skipJunkDirectoriesText(t) }) : t("catalog.settings.skipJunkHelp")}</p>
      </SettingsSectionCard>
      <SettingsSectionCard title={t("catalog.tab.loudness")}>
        <div className="catalog-field">
          <span>{t("catalog.settings.defaultTarget")}</span>
          <LoudnessTargetControls id="cleanup-loudness-target" target={s.loudnessTarget} lufs={s.loudnessTargetLufs} onChange={(loudnessTarget, loudnessTargetLufs) => update({ loudnessTarget, loudnessTargetLufs })} />
          <span className="text-xs text-muted-foreground">{t("catalog.settings.targetHelp")}</span>
        </div>
        <div className="catalog-field">
          <span>{t("catalog.settings.preferReplayGain")}</span>
          <Toggle label={t("catalog.settings.enabled")} checked={s.preferReplayGain} onChange={(v) => update({ preferReplayGain: v })} />
          <span className="text-xs text-muted-foreground">{t("catalog.settings.replayGainHelp")}</span>
        </div>
      </SettingsSectionCard>
      <SettingsSectionCard title={t("catalog.settings.renameDefaults")}>
        <TextField label={t("catalog.settings.filenameTemplate")} placeholder="{originalName}.{ext}" value={s.renameTemplate.filenameTemplate} onChange={(v) => rename({ filenameTemplate: v })} />
        <TextField label={t("catalog.settings.folderTemplate")} placeholder={t("catalog.settings.folderTemplateHint")} value={s.renameTemplate.folderTemplate} onChange={(v) => rename({ folderTemplate: v })} />
        <div className="catalog-row">
          <Toggle label={t("catalog.settings.asciiOnly")} checked={s.renameTemplate.asciiOnly} onChange={(v) => rename({ asciiOnly: v })} />
          <Toggle label={t("catalog.settings.underscores")} checked={s.renameTemplate.underscoreSpaces} onChange={(v) => rename({ underscoreSpaces: v })} />
          <Toggle label={t("catalog.settings.lowercase")} checked={s.renameTemplate.lowercase} onChange={(v) => rename({ lowercase: v })} />
        </div>
      </SettingsSectionCard>
      <SettingsSectionCard title={t("catalog.settings.destructive")}>
        <fieldset className="catalog-field">
          <legend>{t("catalog.settings.defaultAction")}</legend>
          {DESTRUCTIVE.map((d) => (
            <label key={d.value} className="catalog-check">
              <input type="radio" name="cleanup-destructive-action" value={d.value} checked={s.destructiveAction === d.value} onChange={() => update({ destructiveAction: d.value })} /> {t(d.label)}
            </label>
          ))}
        </fieldset>
        {s.destructiveAction === "move" ? (
          <TextField label={t("catalog.settings.holdingFolder")} placeholder={t("catalog.settings.holdingFolderHint")} value={s.holdingFolder} onChange={(v) => update({ holdingFolder: v })} />
        ) : null}
        <TextField label={t("catalog.settings.journalDir")} placeholder={t("catalog.settings.journalDirHint")} value={s.undoJournalDir} onChange={(v) => update({ undoJournalDir: v })} />
      </SettingsSectionCard>
      <SettingsSectionCard title={t("catalog.settings.archive")} description={t("catalog.settings.archiveHelp")}>
        <TextField label={t("catalog.settings.archiveRoot")} placeholder={t("catalog.settings.archiveRootHint")} value={s.organize.archiveRoot} onChange={(v) => organize({ archiveRoot: v })} />
        <TextField
          label={t("catalog.settings.archiveTemplate")}
          placeholder="{person}/{mediaKind}/{year}/{name}.{ext}"
          note={`${t("catalog.settings.tokens")} {person}, {mediaKind}, {year}, {name}, {ext}`}
          value={s.organize.archiveTemplate}
          onChange={(v) => organize({ archiveTemplate: v })}
        />
        <TextField label={t("catalog.settings.outlierFolder")} placeholder={t("catalog.settings.outlierFolderHint")} value={s.organize.outlierRoot} onChange={(v) => organize({ outlierRoot: v })} />
        <div className="catalog-field">
          <span>{t("catalog.settings.personMap")}</span>
          <span className="text-xs text-muted-foreground">{t("catalog.settings.personMapHelp")}</span>
          {s.organize.personRoots.map((row, i) => (
            <div key={i} className="catalog-row">
              <input
                className="catalog-input"
                aria-label={t("catalog.settings.rootPath")}
                placeholder={t("catalog.settings.rootPathHint")}
                value={row.rootPath}
                onChange={(e) => organize({ personRoots: s.organize.personRoots.map((r, j) => (j === i ? { ...r, rootPath: e.target.value } : r)) })}
              />
              <input
                className="catalog-input"
                aria-label={t("catalog.settings.personLabel")}
                placeholder={t("catalog.settings.personLabelHint")}
                value={row.personLabel}
                onChange={(e) => organize({ personRoots: s.organize.personRoots.map((r, j) => (j === i ? { ...r, personLabel: e.target.value } : r)) })}
              />
            </div>
          ))}
          <div>
            <Button size="sm" variant="outline" onClick={() => organize({ personRoots: [...s.organize.personRoots, { rootPath: "", personLabel: "" }] })}>
              {t("catalog.settings.addPerson")}
            </Button>
          </div>
        </div>
      </SettingsSectionCard>
    </div>
  );
}
