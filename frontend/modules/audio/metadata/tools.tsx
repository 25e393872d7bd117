// The tools under the tag table: bulk operations, album art, rename from tags and the online lookup.
// Art and rename act on the files at once; lookups only stage cell edits for the review.
import { useEffect, useRef, useState, type ReactElement } from "react";
import { Button } from "../../../kit";
import { useDraftText } from "../../../kit/input";
import { toUserErrorMessage } from "../../../services/errors";
import { translateEn, type TranslationKey, type Translator } from "../../../services/i18n";
import { useT } from "../../../services/i18n-provider";
import { openPathDialog } from "../../../services/native";
import { readAudioSecret, ACOUSTID_KEY } from "../settings/secrets";
import { TAG_OP_SECTIONS, tagFieldLabel, type TagOpsConfig, type TagOpSection } from "./tag-ops";
import type { Identification, ReleaseMatch } from "../answers";
import type { MetadataEditorFlow, TagRow } from "./use-metadata-flow";

/** The values a counted text takes: the plural's count and the count as shown. */
const count = (n: number) => ({ count: n, n: n.toLocaleString("en-US") });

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

/** A tool's text field: its own copy while typing, so a key does not re-render the whole editor. */
function Field({ label, value, onChange, placeholder }: { label: string; value: string; onChange: (v: string) => void; placeholder?: string }) {
  const text = useDraftText(value, onChange);
  return (
    <label className="tag-tool-field">
      <span>{label}</span>
      <input value={text.value} placeholder={placeholder} onChange={(e) => text.onChange(e.target.value)} onBlur={text.flush} />
    </label>
  );
}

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

interface ReleaseSearch { id: string; files: string[]; query: string; matches: ReleaseMatch[]; status: string }

export function identificationNextStep(detail: string | undefined, t: Translator = translateEn): string {
  const d = (detail ?? "").toLowerCase();
  if (d.includes("fpcalc")) return t("audio.lookup.toolMissing");
  if (d.includes("api key")) return t("audio.lookup.keyMissing");
  return detail || "--";
}

/** The search text of a file: its artists and album, else its title, else its cleaned file name. */
export function lookupTerms(row: TagRow): { artist: string; release: string; text: string } {
  const artist = row.tags.albumartist || row.tags.artist || "";
  const release = row.tags.album || "";
  const base = (row.inputFile.split(/[\\/]/).pop() ?? "").replace(/\.[^.]*$/, "");
  const fallback = base.replace(/_+/g, " ").replace(/^\d+[\s._-]+/, "").trim();
  const text = [artist, release].filter((s) => s !== "").join(" ") || row.tags.title || fallback;
  return { artist, release, text };
}

export function MetadataLookupPanel({ flow }: { flow: MetadataEditorFlow }) {
  const t = useT();
  const [query, setQuery] = useState("");
  const [artist, setArtist] = useState("");
  const [release, setRelease] = useState("");
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState("");
  const [searches, setSearches] = useState<ReleaseSearch[]>([]);
  const [ids, setIds] = useState<Identification[]>([]);
  const [choosing, setChoosing] = useState<ReleaseSearch | null>(null);
  const [queued, setQueued] = useState(false);
  const abort = useRef<AbortController | null>(null);
  const key = flow.lookupSelectionKey;
  useEffect(() => {
    abort.current?.abort();
    setSearches([]); setIds([]); setProgress(""); setQueued(false); setChoosing(null); setBusy(false);
  }, [key]);

  const matchStatus = (found: number) => (found > 0 ? t("audio.lookup.matches", count(found)) : t("audio.lookup.noMatches"));
  const begin = () => { const c = new AbortController(); abort.current = c; setBusy(true); return c; };
  const stage = (files: string[], fields: Record<string, string>) => {
    for (const f of files) for (const [field, value] of Object.entries(fields)) flow.setCellValue(f, field, value);
    setQueued(true);
    setChoosing(null);
    flow.setMessage(t("audio.lookup.queued", count(files.length)));
  };

  const searchText = async () => {
    if (busy) return;
    if (!flow.client) return flow.setError(t("audio.tagTools.desktopOnly"));
    const q = query.trim(), a = artist.trim(), r = release.trim();
    if (q === "" && a === "" && r === "") return flow.setError(t("audio.lookup.enterText"));
    const c = begin();
    setSearches([]); setIds([]); setProgress(""); setQueued(false);
    try {
      const rows = flow.selectedRowCount > 0 ? await flow.loadSelectedLookupRows(c.signal) : [];
      const answer = await flow.client.lookupMusicBrainz({ ...(q !== "" ? { query: q } : { artist: a, release: r }), limit: 10, allowOnline: true });
      if (c.signal.aborted) return;
      const matches: ReleaseMatch[] = answer.matches;
      setSearches([{ id: "1", files: rows.map((row) => row.inputFile), query: q || [a, r].filter(Boolean).join(" "), matches, status: matchStatus(matches.length) }]);
      flow.setMessage(t("audio.lookup.found", count(matches.length)));
      setProgress(t("audio.lookup.progress", { done: 1, total: 1, ...count(rows.length) }));
    } catch (error) {
      if (!c.signal.aborted) flow.setError(toUserErrorMessage(error, "metadata-lookup-mb"));
    } finally {
      setBusy(false);
    }
  };

  const lookUpSelected = async () => {
    if (busy) return;
    if (flow.selectedRowCount === 0) return flow.setError(t("audio.lookup.selectToLookUp"));
    if (!flow.client) return flow.setError(t("audio.tagTools.desktopOnly"));
    const c = begin();
    setSearches([]); setIds([]); setProgress(""); setQueued(false);
    try {
      const rows = await flow.loadSelectedLookupRows(c.signal);
      const groups = new Map<string, { artist: string; release: string; text: string; files: string[] }>();
      for (const row of rows) {
        const terms = lookupTerms(row);
        if (terms.text === "") throw new Error(t("audio.lookup.noTerms"));
        const key = terms.text.toLowerCase();
        const group = groups.get(key) ?? { ...terms, files: [] };
        group.files.push(row.inputFile);
        groups.set(key, group);
      }
      const done: ReleaseSearch[] = [];
      let i = 0;
      for (const g of groups.values()) {
        if (c.signal.aborted) return;
        i += 1;
        let search: ReleaseSearch;
        try {
          const payload = g.artist !== "" || g.release !== "" ? { artist: g.artist, release: g.release } : { query: g.text };
          const answer = await flow.client.lookupMusicBrainz({ ...payload, limit: 10, allowOnline: true });
          const matches: ReleaseMatch[] = answer.matches;
          search = { id: String(i), files: g.files, query: g.text, matches, status: matchStatus(matches.length) };
        } catch (error) {
          search = { id: String(i), files: g.files, query: g.text, matches: [], status: toUserErrorMessage(error, "metadata-lookup-mb") };
        }
        if (c.signal.aborted) return;
        done.push(search);
        setSearches([...done]);
        setProgress(t("audio.lookup.progress", { done: i, total: groups.size, ...count(rows.length) }));
      }
    } catch (error) {
      if (!c.signal.aborted) flow.setError(toUserErrorMessage(error, "metadata-lookup-mb"));
    } finally {
      setBusy(false);
    }
  };

  const identify = async () => {
    if (busy) return;
    if (flow.selectedRowCount === 0) return flow.setError(t("audio.lookup.selectToIdentify"));
    if (!flow.client) return flow.setError(t("audio.tagTools.desktopOnly"));
    const c = begin();
    setIds([]); setProgress("");
    try {
      const rows = await flow.loadSelectedLookupRows(c.signal);
      // The key lives in the credential store and goes only with the command that uses it.
      const apiKey = (await readAudioSecret(ACOUSTID_KEY).catch(() => null)) ?? "";
      const got: Identification[] = [];
      for (let i = 0; i < rows.length; i += 25) {
        if (c.signal.aborted) return;
        const batch = rows.slice(i, i + 25).map((r) => r.inputFile);
        const answer = await flow.client.fingerprintAcoustId({ files: batch, apiKey, allowOnline: true });
        if (c.signal.aborted) return;
        for (const r of answer.rows) {
          if (!batch.includes(r.inputFile)) throw new Error(t("audio.lookup.outsideSelection"));
          got.push(r);
        }
        setIds([...got]);
      }
      flow.setMessage(t("audio.lookup.identified", count(got.length)));
    } catch (error) {
      if (!c.signal.aborted) flow.setError(toUserErrorMessage(error, "metadata-lookup-acoustid"));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="tag-tool ph-no-capture">
      <h4>{t("audio.lookup.searchTitle")}</h4>
      <Field label={t("audio.lookup.query")} value={query} placeholder={t("audio.lookup.queryPlaceholder")} onChange={setQuery} />
      <details><summary>{t("audio.lookup.refine")}</summary>
        <Field label={t("audio.rip.artist")} value={artist} onChange={setArtist} />
        <Field label={t("audio.lookup.release")} value={release} onChange={setRelease} />
      </details>
      <p className="tag-tool-note">{t("audio.lookup.searchNote")}</p>
      <div className="tag-tool-actions">
        <Button variant="outline" disabled={busy} onClick={() => void searchText()}>{t("audio.lookup.searchTitle")}</Button>
      </div>
      <h4>{t("audio.lookup.selectedTitle")}</h4>
      <p className="tag-tool-note">{t("audio.lookup.selectedNote", count(flow.selectedRowCount))}</p>
      <div className="tag-tool-actions">
        <Button variant="outline" disabled={busy || flow.selectedRowCount === 0} onClick={() => void lookUpSelected()}>{t("audio.lookup.lookUpButton", { n: flow.selectedRowCount })}</Button>
      </div>
      <details><summary>{t("audio.lookup.identifyTitle")}</summary>
        <p className="tag-tool-note">{t("audio.lookup.identifyNote")}</p>
        <Button variant="outline" disabled={busy || flow.selectedRowCount === 0} onClick={() => void identify()}>{t("audio.lookup.identifyButton", { n: flow.selectedRowCount })}</Button>
      </details>
      <div className="tag-tool-actions">
        {busy ? <Button variant="ghost" onClick={() => { abort.current?.abort(); setBusy(false); setProgress(t("audio.lookup.cancelled")); }}>{t("audio.lookup.cancel")}</Button> : null}
      </div>
      <p role="status">{progress}</p>
      {searches.length > 0 ? (
        <table className="tag-tool-table"><thead><tr><th>{t("audio.lookup.col.search")}</th><th>{t("audio.lookup.col.files")}</th><th>{t("audio.lookup.col.result")}</th><th>{t("audio.lookup.col.matches")}</th></tr></thead>
          <tbody>{searches.map((s) => (
            <tr key={s.id}><td>{s.query}</td><td>{s.files.length}</td><td>{s.status}</td><td><Button size="sm" variant="outline" disabled={busy || s.matches.length === 0} onClick={() => setChoosing(s)}>{t("audio.lookup.review")}</Button></td></tr>
          ))}</tbody></table>
      ) : null}
      {choosing ? (
        <div role="dialog" aria-label={t("audio.lookup.chooseMatch")} className="tag-match-dialog">
          <p>{t("audio.lookup.queueIntro", count(choosing.files.length))}</p>
          {choosing.matches.map((m) => (
            <div key={m.releaseId} className="tag-match">
              <strong>{m.title}</strong> <span>{m.artist} · {m.year ?? t("audio.lookup.yearUnknown")} · {t("audio.lookup.tracks", count(m.trackCount))}</span>
              <Button size="sm" disabled={busy || choosing.files.length === 0} onClick={() => stage(choosing.files, { album: m.title, albumartist: m.albumArtist ?? m.artist, ...(m.year ? { date: m.year } : {}) })}>{t("audio.lookup.queueAlbum", count(choosing.files.length))}</Button>
            </div>
          ))}
          <Button variant="ghost" onClick={() => setChoosing(null)}>{t("audio.tags.cancel")}</Button>
        </div>
      ) : null}
      {ids.length > 0 ? (
        <table className="tag-tool-table"><thead><tr><th>{t("audio.lookup.col.file")}</th><th>{t("audio.lookup.col.identification")}</th><th>{t("audio.rip.title")}</th><th>{t("audio.rip.artist")}</th><th>{t("audio.lookup.col.next")}</th><th>{t("audio.lookup.col.match")}</th></tr></thead>
          <tbody>{ids.map((r) => (
            <tr key={r.inputFile}><td>{r.inputFile}</td><td>{r.status}</td><td>{r.title}</td><td>{r.artist}</td><td>{identificationNextStep(r.detail, t)}</td>
              <td><Button size="sm" variant="outline" disabled={busy || r.status !== "matched"} onClick={() => stage([r.inputFile], { ...(r.title ? { title: r.title } : {}), ...(r.artist ? { artist: r.artist } : {}) })}>{t("audio.lookup.queueOne")}</Button></td></tr>
          ))}</tbody></table>
      ) : null}
      {queued ? <Button onClick={() => void flow.prepareReview()}>{t("audio.lookup.reviewChanges")}</Button> : null}
    </div>
  );
}
