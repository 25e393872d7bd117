// The tools under the tag table: bulk operations, album art and rename from tags. Art and rename act
// on the files at once; the online lookup (lookup-panel.tsx) only stages cell edits for the review.
import { useState, type ReactElement } from "react";
import { Button } from "../../../kit";
import { toUserErrorMessage } from "../../../services/errors";
import type { TranslationKey, Translator } from "../../../services/i18n";
import { useT } from "../../../services/i18n-provider";
import { openPathDialog } from "../../../services/native";
import { TAG_OP_SECTIONS, tagFieldLabel, type TagOpsConfig, type TagOpSection } from "./tag-ops";
import { count, Field } from "./tool-parts";
import type { MetadataEditorFlow, TagRow } from "./use-metadata-flow";

function TagPicker({ columns, chosen, onChange, label }: { columns: readonly string[]; chosen: string[]; onChange: (fields: string[]) => void; label: string }) {
  const t = useT();
  const summary = chosen.length === 0 ? t("audio.tagPicker.choose") : chosen.length <= 3 ? chosen.map((c) => tagFieldLabel(c, t)).join(", ") : t("audio.tagPicker.count", count(chosen.length));
  return (
    <details className="tag-picker">
      <summary aria-label={`${label}: ${summary}`}>{summary}</summary>
      <div className="tag-picker-menu">
        <button type="button" onClick={() => onChange([...columns])}>{t("audio.tagPicker.all")}</button>
        <button type="button" onClick={() => onChange([])}>{t("audio.tagPicker.none")}</button>
        {columns.map((c) => (
          <label key={c}><input type="checkbox" checked={chosen.includes(c)} onChange={(e) => onChange(e.target.checked ? [...chosen, c] : chosen.filter((f) => f !== c))} /> {tagFieldLabel(c, t)}</label>
        ))}
      </div>
      <p className="tag-tool-note">{t("audio.tagPicker.note")}</p>
    </details>
  );
}

/** A section's title or description: the texts `audio.tagOps.<section>.title|description`. */
const sectionText = (t: Translator, section: TagOpSection, part: "title" | "description") => t(`audio.tagOps.${section}.${part}` as TranslationKey);

export function BulkTagOpsPanel({ flow }: { flow: MetadataEditorFlow }) {
  const t = useT();
  const config = flow.opsConfig;
  const update = <K extends TagOpSection>(section: K, patch: Partial<TagOpsConfig[K]>) => flow.setOpsConfig({ ...config, [section]: { ...config[section], ...patch } });
  const picker = (section: Exclude<TagOpSection, "numbering">) => (
    <TagPicker label={t("audio.tagPicker.label", { section: sectionText(t, section, "title") })} columns={flow.columns} chosen={config[section].fields} onChange={(fields) => update(section, { fields } as never)} />
  );
  const controls: Record<TagOpSection, ReactElement> = {
    setOrClear: (
      <>
        {picker("setOrClear")}
        <label className="tag-tool-field"><span>{t("audio.tagOps.action")}</span>
          <select value={config.setOrClear.mode} onChange={(e) => update("setOrClear", { mode: e.target.value as "set" | "clear" })}>
            <option value="set">{t("audio.tagOps.setValue")}</option><option value="clear">{t("audio.tagOps.clearValue")}</option>
          </select>
        </label>
        {config.setOrClear.mode === "set" ? <Field label={t("audio.tagOps.newValue")} value={config.setOrClear.value} onChange={(value) => update("setOrClear", { value })} /> : null}
      </>
    ),
    append: (<>{picker("append")}<Field label={t("audio.tagOps.appendText")} value={config.append.value} onChange={(value) => update("append", { value })} /><Field label={t("audio.tagOps.separator")} value={config.append.separator} onChange={(separator) => update("append", { separator })} /></>),
    findReplace: (
      <>
        {picker("findReplace")}
        <Field label={t("audio.tagOps.find")} value={config.findReplace.pattern} onChange={(pattern) => update("findReplace", { pattern })} />
        <Field label={t("audio.tagOps.replaceWith")} value={config.findReplace.replacement} onChange={(replacement) => update("findReplace", { replacement })} />
        <label><input type="checkbox" checked={config.findReplace.regex} onChange={(e) => update("findReplace", { regex: e.target.checked })} /> {t("audio.tagOps.regex")}</label>
        <label><input type="checkbox" checked={config.findReplace.caseInsensitive} onChange={(e) => update("findReplace", { caseInsensitive: e.target.checked })} /> {t("audio.tagOps.ignoreCase")}</label>
      </>
    ),
    capitalization: (
      <>
        {picker("capitalization")}
        <label className="tag-tool-field"><span>{t("audio.tagOps.capitalization")}</span>
          <select value={config.capitalization.mode} onChange={(e) => update("capitalization", { mode: e.target.value as TagOpsConfig["capitalization"]["mode"] })}>
            <option value="upper">{t("audio.tagOps.case.upper")}</option><option value="lower">{t("audio.tagOps.case.lower")}</option><option value="title">{t("audio.tagOps.case.title")}</option><option value="sentence">{t("audio.tagOps.case.sentence")}</option>
          </select>
        </label>
      </>
    ),
    cleanup: (
      <>
        {picker("cleanup")}
        <label className="tag-tool-field"><span>{t("audio.tagOps.cleanUp")}</span>
          <select value={config.cleanup.mode} onChange={(e) => update("cleanup", { mode: e.target.value as "trim" | "collapse" })}>
            <option value="trim">{t("audio.tagOps.trim")}</option><option value="collapse">{t("audio.tagOps.collapse")}</option>
          </select>
        </label>
      </>
    ),
    numbering: (
      <>
        <label className="tag-tool-field"><span>{t("audio.tagOps.number")}</span>
          <select value={config.numbering.field} onChange={(e) => update("numbering", { field: e.target.value as "track" | "disc" })}><option value="track">{t("audio.tagOps.track")}</option><option value="disc">{t("audio.tagOps.disc")}</option></select>
        </label>
        <Field label={t("audio.tagOps.startAt")} value={String(config.numbering.start)} onChange={(start) => update("numbering", { start })} />
        <Field label={t("audio.tagOps.minDigits")} value={String(config.numbering.padTo)} onChange={(padTo) => update("numbering", { padTo })} />
        <label className="tag-tool-field"><span>{t("audio.tagOps.restart")}</span>
          <select value={config.numbering.groupBy} onChange={(e) => update("numbering", { groupBy: e.target.value as "album" | "none" })}><option value="album">{t("audio.tagOps.perAlbum")}</option><option value="none">{t("audio.tagOps.never")}</option></select>
        </label>
      </>
    ),
    template: (<>{picker("template")}<Field label={t("audio.tagOps.template")} value={config.template.template} placeholder="{artist} - {title}" onChange={(template) => update("template", { template })} /><p className="tag-tool-note">{t("audio.tagOps.templateNote")}</p></>),
  };
  return (
    <div className="tag-ops">
      <p className="tag-tool-note">
        {t("audio.tagOps.summary", { ops: t("audio.hint.opsEnabled", count(flow.enabledOpCount)), selected: t("audio.tags.selectedFiles", count(flow.selectedRowCount)) })}
        {" "}<Button size="sm" variant="outline" onClick={flow.resetPendingOps}>{t("audio.tagOps.reset")}</Button>
      </p>
      <ol className="tag-ops-list">
        {TAG_OP_SECTIONS.map((section, i) => (
          <li key={section} className="tag-op-card">
            <h4>{i + 1}. {sectionText(t, section, "title")}</h4>
            <p className="tag-tool-note">{sectionText(t, section, "description")}</p>
            <label><input type="checkbox" checked={config[section].enabled} onChange={(e) => update(section, { enabled: e.target.checked } as never)} aria-label={t("audio.tagOps.includeLabel", { title: sectionText(t, section, "title") })} /> {t("audio.tagOps.include")}</label>
            <div className="tag-op-controls">{controls[section]}</div>
          </li>
        ))}
      </ol>
    </div>
  );
}

export function MetadataArtworkPanel({ flow }: { flow: MetadataEditorFlow }) {
  const t = useT();
  const [running, setRunning] = useState(false);
  const files = flow.getLoadedSelectedFiles();
  const run = async (kind: "embed" | "extract") => {
    if (files.length === 0) return flow.setError(t("audio.art.selectRows"));
    if (!flow.client) return flow.setError(t("audio.tagTools.desktopOnly"));
    const chosen = kind === "embed"
      ? await openPathDialog({ memoryKey: "audio.metadata.embed-art-file", title: t("audio.art.coverTitle"), filters: [{ name: t("audio.art.imageFilter"), extensions: ["jpg", "jpeg", "png"] }] }).catch(() => null)
      : await openPathDialog({ memoryKey: "audio.metadata.extract-art-folder", title: t("audio.art.folderTitle"), directory: true }).catch(() => null);
    const picked = Array.isArray(chosen) ? chosen[0] : chosen;
    if (!picked) return;
    setRunning(true);
    try {
      if (kind === "embed") {
        const { rows } = await flow.client.embedArt({ files, artFile: picked });
        const ok = rows.filter((r: { status: string }) => r.status === "completed").length;
        flow.setMessage(t("audio.art.embedded", { ok, failed: rows.length - ok }));
      } else {
        const { rows } = await flow.client.extractArt({ files, outputFolder: picked });
        const ok = rows.filter((r: { status: string }) => r.status === "completed").length;
        const kept = rows.filter((r: { keptExisting?: boolean }) => r.keptExisting).length;
        flow.setMessage(t(kept > 0 ? "audio.art.extractedKept" : "audio.art.extracted", { ok, total: rows.length, kept }));
      }
    } catch (error) {
      flow.setError(toUserErrorMessage(error, "metadata-art-embed"));
    } finally {
      setRunning(false);
    }
  };
  return (
    <div className="tag-tool">
      <p>{files.length > 0 ? t("audio.art.filesSelected", count(files.length)) : t("audio.art.selectFirst")}</p>
      <div className="tag-tool-actions">
        <Button variant="outline" disabled={running} onClick={() => void run("embed")}>{t("audio.art.embed")}</Button>
        <Button variant="outline" disabled={running} onClick={() => void run("extract")}>{t("audio.art.extract")}</Button>
      </div>
    </div>
  );
}

export function RenameFromTagsPanel({ flow }: { flow: MetadataEditorFlow }) {
  const t = useT();
  const [template, setTemplate] = useState("{track:02} - {artist} - {title}");
  const [preview, setPreview] = useState(true);
  const [running, setRunning] = useState(false);
  const run = async () => {
    const rows: TagRow[] = flow.getLoadedSelectedRows();
    if (rows.length === 0) return flow.setError(t("audio.rename.selectRow"));
    if (!flow.client) return flow.setError(t("audio.tagTools.desktopOnly"));
    setRunning(true);
    try {
      const answer = await flow.client.renameFromTags({ rows, template, dryRun: preview });
      const list = answer.rows;
      const n = (s: string) => list.filter((r) => r.status === s).length;
      // A name shortened to fit the length limit is said so, in the engine's words.
      const note = list.find((r) => r.note)?.note;
      flow.setMessage(t(preview ? "audio.rename.previewDone" : "audio.rename.done", { ok: n("completed"), skipped: n("skipped"), failed: n("failed") }) + (note ? ` ${note}` : ""));
      // The session already follows the renamed files; edits and selection follow them here.
      if (!preview) flow.followRenames(list.filter((r) => r.status === "completed" && r.outputFile).map((r) => ({ from: r.inputFile, to: r.outputFile as string })));
    } catch (error) {
      flow.setError(toUserErrorMessage(error, "metadata-rename-from-tags"));
    } finally {
      setRunning(false);
    }
  };
  return (
    <div className="tag-tool">
      <Field label={t("audio.rename.template")} value={template} placeholder="{track:02} - {artist} - {title}" onChange={setTemplate} />
      <p className="tag-tool-note">{t("audio.rename.note")}</p>
      <label><input type="checkbox" checked={preview} onChange={(e) => setPreview(e.target.checked)} /> {t("audio.rename.previewOnly")}</label>
      <div className="tag-tool-actions"><Button variant="outline" disabled={running} onClick={() => void run()}>{t(preview ? "audio.rename.preview" : "audio.rename.run")}</Button></div>
    </div>
  );
}
