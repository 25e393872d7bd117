// The catalog module's settings panel: detector defaults, folder scans, loudness, rename, what happens
// to removed files, and the organize archive. Every change is saved at once.
import { useEffect, useRef, useState } from "react";
import { Button } from "../../kit/button";
import { Badge } from "../../kit/badge";
import { PageHeader, SettingsSectionCard } from "../../kit/page-components";
import { LoudnessTargetControls } from "./loudness-controls";
import { loadCatalogSettings, saveCatalogSettings, type CatalogSettings, type DestructiveAction } from "./settings";
import type { ScanCategories } from "./types";
import "./catalog.css";

const DETECTOR_TOGGLES: (keyof ScanCategories)[] = ["dedupe", "junk", "loudness", "metadata", "rename"];
const DESTRUCTIVE: { value: DestructiveAction; label: string }[] = [
  { value: "recycle", label: "Move to recycle bin" },
  { value: "move", label: "Move to a holding folder" },
  { value: "delete", label: "Delete permanently" },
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

export default function CleanupSettingsPanel() {
  const [s, setS] = useState<CatalogSettings>(() => loadCatalogSettings());
  const [saved, setSaved] = useState(false);
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    setSaved(false);
    if (!saveCatalogSettings(s)) return;
    const show = setTimeout(() => setSaved(true), 0);
    const hide = setTimeout(() => setSaved(false), 1500);
    return () => {
      clearTimeout(show);
      clearTimeout(hide);
    };
  }, [s]);
  const update = (patch: Partial<CatalogSettings>) => setS((prev) => ({ ...prev, ...patch }));
  const organize = (patch: Partial<CatalogSettings["organize"]>) => setS((prev) => ({ ...prev, organize: { ...prev.organize, ...patch } }));
  const rename = (patch: Partial<CatalogSettings["renameTemplate"]>) => setS((prev) => ({ ...prev, renameTemplate: { ...prev.renameTemplate, ...patch } }));

  return (
    <div className="route-page route-page--cleanup flex flex-col gap-4" style={{ ["--module-accent" as string]: "var(--primary)" }}>
      <PageHeader title="Organize settings" subtitle="Defaults applied to new scans and apply runs." status={saved ? <Badge variant="success">Saved</Badge> : null} />
      <SettingsSectionCard title="Default detector toggles">
        <div className="catalog-row">
          {DETECTOR_TOGGLES.map((key) => (
            <Toggle key={key} label={key[0].toUpperCase() + key.slice(1)} checked={s.defaultCategories[key]} onChange={(v) => update({ defaultCategories: { ...s.defaultCategories, [key]: v } })} />
          ))}
        </div>
      </SettingsSectionCard>
      <SettingsSectionCard title="Folder scan">
        <Toggle label="Skip common junk folders when scanning" checked={s.skipJunkDirectories} onChange={(v) => update({ skipJunkDirectories: v })} />
        <p className="text-sm text-muted-foreground">
          When enabled, scans do not enter folders such as Recycle Bin, AppData, Program Files, cloud-sync temp folders, node_modules, and other system or dependency caches. Turn off only if you
          deliberately need media inside those trees.
        </p>
      </SettingsSectionCard>
      <SettingsSectionCard title="Loudness">
        <div className="catalog-field">
          <span>Default target</span>
          <LoudnessTargetControls id="cleanup-loudness-target" target={s.loudnessTarget} lufs={s.loudnessTargetLufs} onChange={(loudnessTarget, loudnessTargetLufs) => update({ loudnessTarget, loudnessTargetLufs })} />
          <span className="text-xs text-muted-foreground">Profile sets true-peak and loudness-range defaults. Edit the LUFS number for a custom target (-70 to -5).</span>
        </div>
        <div className="catalog-field">
          <span>Prefer ReplayGain tags</span>
          <Toggle label="Enabled" checked={s.preferReplayGain} onChange={(v) => update({ preferReplayGain: v })} />
          <span className="text-xs text-muted-foreground">When enabled, match volume writes ReplayGain tags using the target LUFS above. When off, apply re-encodes audio to that target instead.</span>
        </div>
      </SettingsSectionCard>
      <SettingsSectionCard title="Rename defaults">
        <TextField label="Filename template" placeholder="{originalName}.{ext}" value={s.renameTemplate.filenameTemplate} onChange={(v) => rename({ filenameTemplate: v })} />
        <TextField label="Folder template" placeholder="(optional) e.g. {parentDir}" value={s.renameTemplate.folderTemplate} onChange={(v) => rename({ folderTemplate: v })} />
        <div className="catalog-row">
          <Toggle label="ASCII-only filenames" checked={s.renameTemplate.asciiOnly} onChange={(v) => rename({ asciiOnly: v })} />
          <Toggle label="Replace spaces with underscores" checked={s.renameTemplate.underscoreSpaces} onChange={(v) => rename({ underscoreSpaces: v })} />
          <Toggle label="Lowercase output" checked={s.renameTemplate.lowercase} onChange={(v) => rename({ lowercase: v })} />
        </div>
      </SettingsSectionCard>
      <SettingsSectionCard title="Destructive actions">
        <fieldset className="catalog-field">
          <legend>Default action for junk + dedupe losers</legend>
          {DESTRUCTIVE.map((d) => (
            <label key={d.value} className="catalog-check">
              <input type="radio" name="cleanup-destructive-action" value={d.value} checked={s.destructiveAction === d.value} onChange={() => update({ destructiveAction: d.value })} /> {d.label}
            </label>
          ))}
        </fieldset>
        {s.destructiveAction === "move" ? <TextField label="Holding folder" placeholder="Folder where removed duplicates and junk are moved" value={s.holdingFolder} onChange={(v) => update({ holdingFolder: v })} /> : null}
        <TextField label="Undo journal directory" placeholder="(empty = OS temp dir)" value={s.undoJournalDir} onChange={(v) => update({ undoJournalDir: v })} />
      </SettingsSectionCard>
      <SettingsSectionCard title="Organize archive" description="Plan tab uses these paths to propose archive destinations for keepers. Outliers with no matching rule go to the outlier folder for manual review.">
        <TextField label="Archive root" placeholder="e.g. D:\Archive" value={s.organize.archiveRoot} onChange={(v) => organize({ archiveRoot: v })} />
        <TextField
          label="Archive template"
          placeholder="{person}/{mediaKind}/{year}/{name}.{ext}"
          note="Tokens: {person}, {mediaKind}, {year}, {name}, {ext}"
          value={s.organize.archiveTemplate}
          onChange={(v) => organize({ archiveTemplate: v })}
        />
        <TextField label="Outlier folder" placeholder="Manual review queue for unmatched files" value={s.organize.outlierRoot} onChange={(v) => organize({ outlierRoot: v })} />
        <div className="catalog-field">
          <span>Person map</span>
          <span className="text-xs text-muted-foreground">Map registered library roots to person labels used in archive paths.</span>
          {s.organize.personRoots.map((row, i) => (
            <div key={i} className="catalog-row">
              <input
                className="catalog-input"
                aria-label="Root path"
                placeholder="Root path e.g. E:\Photos"
                value={row.rootPath}
                onChange={(e) => organize({ personRoots: s.organize.personRoots.map((r, j) => (j === i ? { ...r, rootPath: e.target.value } : r)) })}
              />
              <input
                className="catalog-input"
                aria-label="Person label"
                placeholder="Person label e.g. Grandma"
                value={row.personLabel}
                onChange={(e) => organize({ personRoots: s.organize.personRoots.map((r, j) => (j === i ? { ...r, personLabel: e.target.value } : r)) })}
              />
            </div>
          ))}
          <div>
            <Button size="sm" variant="outline" onClick={() => organize({ personRoots: [...s.organize.personRoots, { rootPath: "", personLabel: "" }] })}>
              Add person mapping
            </Button>
          </div>
        </div>
      </SettingsSectionCard>
    </div>
  );
}
